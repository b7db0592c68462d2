// The instance's own file (made at a stream's start, removed with the
// stream or the instance) and the engines' copies of it.
//
// A copy, not a second link to the instance's file: an engine may rewrite
// or truncate the file it was given, and a link would carry that into the
// instance's file and so into every later start. The files are small.
#include "session/copies.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "browser/browser_calls.h"
#include "handover/files_left.h"
#include "handover/user_folders.h"
#include "session/area.h"

static const char fallback_folder[] = "/tmp";
static const char home_folder_format[] = "%s/.ORXClient";
enum { COPY_BLOCK_SIZE = 4096 };

// --- the instance's own file ------------------------------------------------------

// A new private file in the folder at folder_path (open at folder), its path
// into path; -1 when none could be made.
static int create_in(int folder, const char *folder_path, char *path)
{
    if (folder < 0)
        return -1;
    char name[FILE_NAME_RANDOM_LENGTH + 1];
    int fd = -1;
    if (strlen(folder_path) + 1 + sizeof name <= TEMP_PATH_BUFFER_SIZE)
        fd = private_file_create(folder, "", name);
    if (fd >= 0)
        snprintf(path, TEMP_PATH_BUFFER_SIZE, "%s/%s", folder_path, name);
    close(folder);
    return fd;
}

// The home folder when it is the user's own, else /tmp.
static int create_private_file(char *path)
{
    char home[FOLDER_PATH_SIZE];
    int fd = create_in(home_folder_open(home), home, path);
    if (fd < 0)
        fd = create_in(tmp_folder_open(), fallback_folder, path);
    return fd;
}

extern "C" void instance_file_folders(char *buffer, size_t size)
{
    if (size == 0)
        return;
    buffer[0] = '\0';
    const char *home = getenv("HOME");
    if (home)
        snprintf(buffer, size, home_folder_format, home);
    size_t used = strlen(buffer);
    snprintf(buffer + used, size - used, "%s%s", used ? ", " : "", fallback_folder);
}

extern "C" void release_stream_file(PluginInstance *inst)
{
    if (inst->temp_fd >= 0) {
        close(inst->temp_fd);
        inst->temp_fd = -1;
    }
    /* No engine reads this file (each got a copy of its own), and a
       connection file may hold credentials: it goes with the instance or
       with the stream it came from. */
    if (inst->temp_path) {
        unlink(inst->temp_path);
        NPN_MemFree(inst->temp_path);
        inst->temp_path = nullptr;
    }
    inst->stream = nullptr;
    inst->file_complete = 0;
    inst->file_length = 0;
}

extern "C" NPError instance_file_create(PluginInstance *inst)
{
    char path[TEMP_PATH_BUFFER_SIZE];
    inst->temp_fd = create_private_file(path);
    if (inst->temp_fd < 0)
        return NPERR_FILE_NOT_FOUND;
    inst->file_length = 0;
    /* A folder that refused an earlier file takes this one: the area no
       longer says otherwise. */
    if (inst->start_failure == START_FAILURE_NOT_SAVED) {
        inst->start_failure = START_FAILURE_NONE;
        paint_status(inst);
    }

    size_t length = strlen(path);
    inst->temp_path = static_cast<char *>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
    if (!inst->temp_path) {
        /* Without its name the file could never be removed again. */
        close(inst->temp_fd);
        inst->temp_fd = -1;
        unlink(path);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    memcpy(inst->temp_path, path, length + 1);
    return NPERR_NO_ERROR;
}

// --- the engines' copies ------------------------------------------------------------

static bool write_all(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The first length bytes of the file open at from, into to.
static bool copy_contents(int from, int64_t length, int to)
{
    char block[COPY_BLOCK_SIZE];
    for (int64_t at = 0; at < length;) {
        int64_t left = length - at;
        size_t want = left < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
        ssize_t n = pread(from, block, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        /* Shorter than what the stream delivered: not the whole file. */
        if (n <= 0)
            return false;
        if (!write_all(to, block, static_cast<size_t>(n)))
            return false;
        at += n;
    }
    return true;
}

// The folder of the instance's file, opened as it was chosen: the home
// folder only while it is still the user's own, else /tmp; its path into
// folder_path.
static int open_folder_of(const char *file, char *folder_path)
{
    const char *slash = strrchr(file, '/');
    size_t length = slash ? static_cast<size_t>(slash - file) : 0;
    char home[FOLDER_PATH_SIZE];
    int folder = home_folder_open(home);
    if (folder >= 0 && strlen(home) == length && strncmp(home, file, length) == 0) {
        memcpy(folder_path, home, length + 1);
        return folder;
    }
    if (folder >= 0)
        close(folder);
    memcpy(folder_path, fallback_folder, sizeof fallback_folder);
    return tmp_folder_open();
}

extern "C" bool engine_file_make(const PluginInstance *inst, char *copy)
{
    if (inst->temp_fd < 0 || !inst->temp_path)
        return false;
    char folder_path[FOLDER_PATH_SIZE];
    int folder = open_folder_of(inst->temp_path, folder_path);
    /* Close-on-exec: no engine started meanwhile may inherit it. */
    int to = create_in(folder, folder_path, copy);
    if (to < 0)
        return false;
    bool whole = copy_contents(inst->temp_fd, inst->file_length, to);
    if (close(to) != 0)
        whole = false;
    if (!whole)
        unlink(copy);
    return whole;
}

extern "C" void engine_file_keep(PluginInstance *inst, const char *file)
{
    engine_file_track(inst->engine_pid, inst->engine_pidfd, inst->engine_start_time, file,
                      inst->checksum);
    free(inst->engine_file);
    inst->engine_file = strdup(file);
}
