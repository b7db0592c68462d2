// The instance's own file (made at a stream's start, removed with the
// stream or the instance), the engines' copies of it, and the list of the
// copies that still exist, kept for the module's life: an engine may
// outlive the instance that started it, and its copy must stay while it may
// read it.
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
#include "engine/process.h"

static const char copy_name_template[] = "XXXXXX";
static const char home_template[] = "%s/.ORXClient/XXXXXX";
static const char fallback_template[] = "/tmp/XXXXXX";
enum { COPY_BLOCK_SIZE = 4096 };

typedef struct EngineFile {
    /* Its own duplicate of the instance's pidfd (-1 when none), or else
       the engine's start time; no stat descriptor. */
    EngineHandle engine;
    char *path;
    struct EngineFile *next;
} EngineFile;

static EngineFile *engine_files;

// --- the instance's own file ------------------------------------------------------

// Creates the temporary file from the template in path (completed in place).
// Close-on-exec: long-lived engines must not inherit the descriptor.
static int create_temp_file(char *path) { return mkostemp(path, O_CLOEXEC); }

static int create_in_home(char *path)
{
    const char *home = getenv("HOME");
    if (!home)
        return -1;
    int n = snprintf(path, TEMP_PATH_BUFFER_SIZE, home_template, home);
    if (n < 0 || n >= TEMP_PATH_BUFFER_SIZE)
        return -1;
    return create_temp_file(path);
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
}

extern "C" NPError instance_file_create(PluginInstance *inst)
{
    char path[TEMP_PATH_BUFFER_SIZE];
    inst->temp_fd = create_in_home(path);
    if (inst->temp_fd < 0) {
        memcpy(path, fallback_template, sizeof fallback_template);
        inst->temp_fd = create_temp_file(path);
        if (inst->temp_fd < 0)
            return NPERR_FILE_NOT_FOUND;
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

static bool copy_contents(int from, int to)
{
    char block[COPY_BLOCK_SIZE];
    for (;;) {
        ssize_t n = read(from, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_all(to, block, static_cast<size_t>(n)))
            return false;
    }
}

extern "C" bool engine_file_make(const char *source, char *copy)
{
    const char *slash = strrchr(source, '/');
    size_t folder = slash ? static_cast<size_t>(slash - source) + 1 : 0;
    if (folder + sizeof copy_name_template > TEMP_PATH_BUFFER_SIZE)
        return false;
    memcpy(copy, source, folder);
    memcpy(copy + folder, copy_name_template, sizeof copy_name_template);

    int from = open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (from < 0)
        return false;
    /* Close-on-exec: no engine started meanwhile may inherit it. */
    int to = mkostemp(copy, O_CLOEXEC);
    if (to < 0) {
        close(from);
        return false;
    }
    bool whole = copy_contents(from, to);
    close(from);
    if (close(to) != 0)
        whole = false;
    if (!whole)
        unlink(copy);
    return whole;
}

extern "C" void engine_file_track(int32_t pid, int pidfd, uint64_t start_time, const char *path)
{
    EngineFile *file = static_cast<EngineFile *>(calloc(1, sizeof *file));
    char *kept = strdup(path);
    if (!file || !kept) {
        /* Unknown to the list, the copy stays where the engine reads it. */
        free(file);
        free(kept);
        return;
    }
    int own_pidfd = pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    /* Without a pidfd of its own (none held, or no descriptor left for a
       duplicate) the process is told by its start time. */
    file->engine = EngineHandle{pid, own_pidfd, -1,
                                own_pidfd >= 0 || start_time ? start_time : process_start_time(pid)};
    file->path = kept;
    file->next = engine_files;
    engine_files = file;
}

extern "C" void engine_file_keep(PluginInstance *inst, const char *file)
{
    engine_file_track(inst->engine_pid, inst->engine_pidfd, inst->engine_start_time, file);
    free(inst->engine_file);
    inst->engine_file = strdup(file);
}

static void forget_copy(EngineFile *file, bool remove_copy)
{
    if (remove_copy)
        unlink(file->path);
    if (file->engine.pidfd >= 0)
        close(file->engine.pidfd);
    free(file->path);
    free(file);
}

extern "C" void engine_files_sweep(void)
{
    EngineFile **link = &engine_files;
    while (*link) {
        EngineFile *file = *link;
        /* An ended engine no longer reads its copy; a zombie counts as
           ended. */
        if (engine_handle_running(&file->engine)) {
            link = &file->next;
            continue;
        }
        *link = file->next;
        forget_copy(file, true);
    }
}

// At unload the copies of ended engines go; those of engines that still
// run stay with them, and the list's memory and descriptors are let go.
__attribute__((destructor)) static void release_engine_files(void)
{
    engine_files_sweep();
    while (EngineFile *file = engine_files) {
        engine_files = file->next;
        forget_copy(file, false);
    }
}
