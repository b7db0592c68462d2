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

#include <sys/stat.h>

#include "browser/browser_calls.h"
#include "engine/file_status.h"
#include "engine/high_descriptor.h"
#include "engine/process.h"
#include "persistence/checksum.h"
#include "session/area.h"

static const char copy_name_template[] = "XXXXXX";
static const char home_folder_format[] = "%s/.ORXClient";
static const char home_template[] = "%s/.ORXClient/XXXXXX";
static const char fallback_folder[] = "/tmp";
static const char fallback_template[] = "/tmp/XXXXXX";
enum { COPY_BLOCK_SIZE = 4096 };

typedef struct EngineFile {
    /* Its own duplicate of the instance's pidfd (-1 when none), or else
       the engine's start time; no stat descriptor. */
    EngineHandle engine;
    char *path;
    uint32_t checksum; /* of the file's bytes */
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
    /* A folder that refused an earlier file takes this one: the area no
       longer says otherwise. */
    if (inst->start_failure == START_FAILURE_NOT_SAVED) {
        inst->start_failure = START_FAILURE_NONE;
        paint_status(inst);
    }
    /* Open across the browser's calls while the download lasts, and a
       regular file always reads as ready: above the low numbers that a
       host's stale input may watch. */
    inst->temp_fd = moved_high(inst->temp_fd);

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

extern "C" void engine_file_track(int32_t pid, int pidfd, uint64_t start_time, const char *path,
                                  uint32_t checksum)
{
    EngineFile *file = static_cast<EngineFile *>(calloc(1, sizeof *file));
    char *kept = strdup(path);
    if (!file || !kept) {
        /* Unknown to the list, the copy stays where the engine reads it. */
        free(file);
        free(kept);
        return;
    }
    /* Kept for the engine's life: above the low numbers a host's stale
       input may watch (a pidfd reads as ready once its process ends). */
    int own_pidfd = pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, HIGH_DESCRIPTOR_LOWEST) : -1;
    if (pidfd >= 0 && own_pidfd < 0)
        own_pidfd = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    /* Without a pidfd of its own (none held, or no descriptor left for a
       duplicate) the process is told by its start time. */
    file->engine = EngineHandle{pid, own_pidfd, -1,
                                own_pidfd >= 0 || start_time ? start_time : process_start_time(pid)};
    file->path = kept;
    file->checksum = checksum;
    file->next = engine_files;
    engine_files = file;
}

extern "C" void engine_file_keep(PluginInstance *inst, const char *file)
{
    engine_file_track(inst->engine_pid, inst->engine_pidfd, inst->engine_start_time, file,
                      inst->checksum);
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

extern "C" bool engine_files_unheld(bool (*held)(int32_t pid))
{
    for (const EngineFile *file = engine_files; file; file = file->next)
        if (!held(file->engine.pid))
            return true;
    return false;
}

// --- the files as a process names them for the next ------------------------------

static bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static bool left_name_valid(const char *name)
{
    for (int i = 0; i < LEFT_FILE_NAME_LENGTH; i++)
        if (!name_char(name[i]))
            return false;
    return name[LEFT_FILE_NAME_LENGTH] == '\0';
}

// The folder of a left file, in this process's terms.
static bool left_folder_path(char folder, char *path)
{
    if (folder == LEFT_FOLDER_TMP) {
        memcpy(path, fallback_folder, sizeof fallback_folder);
        return true;
    }
    const char *home = getenv("HOME");
    if (folder != LEFT_FOLDER_HOME || !home)
        return false;
    int n = snprintf(path, TEMP_PATH_BUFFER_SIZE, home_folder_format, home);
    return n > 0 && n < TEMP_PATH_BUFFER_SIZE;
}

extern "C" bool left_file_of(const char *path, LeftFile *file)
{
    const char *slash = strrchr(path, '/');
    if (!slash || strlen(slash + 1) != LEFT_FILE_NAME_LENGTH || !left_name_valid(slash + 1))
        return false;
    size_t folder_length = static_cast<size_t>(slash - path);
    static const char folders[] = {LEFT_FOLDER_HOME, LEFT_FOLDER_TMP};
    for (char folder : folders) {
        char named[TEMP_PATH_BUFFER_SIZE];
        if (left_folder_path(folder, named) && strlen(named) == folder_length &&
            strncmp(named, path, folder_length) == 0) {
            file->folder = folder;
            memcpy(file->name, slash + 1, LEFT_FILE_NAME_LENGTH + 1);
            return true;
        }
    }
    return false;
}

static bool left_file_path(const LeftFile *file, char *path)
{
    char folder[TEMP_PATH_BUFFER_SIZE];
    if (!left_name_valid(file->name) || !left_folder_path(file->folder, folder))
        return false;
    int n = snprintf(path, TEMP_PATH_BUFFER_SIZE, "%s/%s", folder, file->name);
    return n > 0 && n < TEMP_PATH_BUFFER_SIZE;
}

extern "C" int engine_files_left(LeftFile *files, int max)
{
    int count = 0;
    for (EngineFile *file = engine_files; file && count < max; file = file->next) {
        LeftFile *left = &files[count];
        if (!left_file_of(file->path, left))
            continue;
        left->pid = file->engine.pid;
        left->start_time = file->engine.start_time;
        left->checksum = file->checksum;
        count++;
    }
    return count;
}

// The file at path is what the ended process said: this user's regular
// file with one link and the bytes of the checksum.
static bool is_left_file(const char *path, uint32_t checksum)
{
    struct stat named, opened;
    if (link_status(path, &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != getuid() ||
        named.st_nlink != 1)
        return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint32_t found = 0;
    bool same = descriptor_status(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
                opened.st_ino == named.st_ino && checksum_of_descriptor(fd, &found) &&
                found == checksum;
    close(fd);
    return same;
}

static bool tracked(const char *path)
{
    for (const EngineFile *file = engine_files; file; file = file->next)
        if (strcmp(file->path, path) == 0)
            return true;
    return false;
}

extern "C" void left_files_settle(const LeftFile *files, int count)
{
    for (int i = 0; i < count; i++) {
        const LeftFile *file = &files[i];
        char path[TEMP_PATH_BUFFER_SIZE];
        if (file->pid < 0 || !left_file_path(file, path) || tracked(path) ||
            !is_left_file(path, file->checksum))
            continue;
        EngineHandle engine = {file->pid, -1, -1, file->start_time};
        if (file->pid > 0 && engine_handle_running(&engine))
            engine_file_track(file->pid, -1, file->start_time, path, file->checksum);
        else
            unlink(path);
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
