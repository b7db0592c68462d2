// The files a process leaves (handover/files_left.h).
#include "handover/files_left.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "engine/high_descriptor.h"
#include "engine/process.h"
#include "handover/user_folders.h"
#include "persistence/checksum.h"

static const char tmp_folder[] = "/tmp";

typedef struct EngineFile {
    /* Its own duplicate of the engine's pidfd (-1 when none), or else the
       engine's start time; no stat descriptor. */
    EngineHandle engine;
    char *path;
    uint32_t checksum; /* of the file's bytes */
    /* Made by a process that has ended, taken over from its lock file: it
       goes only once it passes the checks of a file this process did not
       make. */
    int inherited;
    struct EngineFile *next;
} EngineFile;

static EngineFile *engine_files;

static EngineFile *track(int32_t pid, int pidfd, uint64_t start_time, const char *path,
                         uint32_t checksum)
{
    EngineFile *file = static_cast<EngineFile *>(calloc(1, sizeof *file));
    char *kept = strdup(path);
    if (!file || !kept) {
        /* Unknown to the list, the copy stays where the engine reads it. */
        free(file);
        free(kept);
        return nullptr;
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
    return file;
}

extern "C" void engine_file_track(int32_t pid, int pidfd, uint64_t start_time, const char *path,
                                  uint32_t checksum)
{
    track(pid, pidfd, start_time, path, checksum);
}

// --- the folders as files name them -----------------------------------------------

static int open_left_folder(char folder)
{
    char path[FOLDER_PATH_SIZE];
    if (folder == LEFT_FOLDER_HOME)
        return home_folder_open(path);
    return folder == LEFT_FOLDER_TMP ? tmp_folder_open() : -1;
}

// The folder of a left file, in this process's terms.
static bool left_folder_path(char folder, char *path)
{
    if (folder == LEFT_FOLDER_TMP) {
        memcpy(path, tmp_folder, sizeof tmp_folder);
        return true;
    }
    const char *home = getenv("HOME");
    if (folder != LEFT_FOLDER_HOME || !home)
        return false;
    int n = snprintf(path, FOLDER_PATH_SIZE, "%s/.ORXClient", home);
    return n > 0 && n < FOLDER_PATH_SIZE;
}

extern "C" bool left_file_of(const char *path, LeftFile *file)
{
    const char *slash = strrchr(path, '/');
    if (!slash || !left_name_valid(slash + 1))
        return false;
    size_t folder_length = static_cast<size_t>(slash - path);
    static const char folders[] = {LEFT_FOLDER_HOME, LEFT_FOLDER_TMP};
    for (char folder : folders) {
        char named[FOLDER_PATH_SIZE];
        if (left_folder_path(folder, named) && strlen(named) == folder_length &&
            strncmp(named, path, folder_length) == 0) {
            memset(file, 0, sizeof *file);
            file->folder = folder;
            memcpy(file->name, slash + 1, LEFT_FILE_NAME_LENGTH + 1);
            return true;
        }
    }
    return false;
}

// Removes a file that this process did not make, when it is what its
// maker said: checked on the descriptor opened, then its name removed.
static void remove_checked(const LeftFile *file)
{
    int folder = open_left_folder(file->folder);
    if (folder < 0)
        return;
    int fd = private_file_open(folder, file->name, O_RDONLY, nullptr);
    if (fd >= 0) {
        uint32_t found = 0;
        if (!file->checksum_known || (checksum_of_descriptor(fd, &found) && found == file->checksum))
            private_file_remove(folder, file->name, fd);
        close(fd);
    }
    close(folder);
}

// --- the list ---------------------------------------------------------------------

static void forget(EngineFile *file, bool remove)
{
    if (remove) {
        LeftFile left;
        if (!file->inherited)
            unlink(file->path);
        else if (left_file_of(file->path, &left)) {
            left.checksum = file->checksum;
            left.checksum_known = 1;
            remove_checked(&left);
        }
    }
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
        forget(file, true);
    }
}

extern "C" bool engine_files_unheld(bool (*held)(int32_t pid))
{
    for (const EngineFile *file = engine_files; file; file = file->next)
        if (!held(file->engine.pid))
            return true;
    return false;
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
        left->checksum_known = 1;
        count++;
    }
    return count;
}

static bool tracked(const char *path)
{
    for (const EngineFile *file = engine_files; file; file = file->next)
        if (strcmp(file->path, path) == 0)
            return true;
    return false;
}

extern "C" bool left_file_engine_runs(const LeftFile *file)
{
    if (file->pid <= 0)
        return false;
    EngineHandle engine = {file->pid, -1, -1, file->start_time};
    return engine_handle_running(&engine);
}

extern "C" void left_files_settle(const LeftFile *files, int count)
{
    for (int i = 0; i < count; i++) {
        const LeftFile *file = &files[i];
        char folder[FOLDER_PATH_SIZE];
        char path[FOLDER_PATH_SIZE + LEFT_FILE_NAME_LENGTH + 2];
        if (!left_name_valid(file->name) || !left_folder_path(file->folder, folder))
            continue;
        snprintf(path, sizeof path, "%s/%s", folder, file->name);
        if (tracked(path))
            continue;
        if (!left_file_engine_runs(file)) {
            remove_checked(file);
            continue;
        }
        /* A copy whose bytes were never known is no copy of an engine's. */
        if (!file->checksum_known)
            continue;
        EngineFile *kept = track(file->pid, -1, file->start_time, path, file->checksum);
        if (kept)
            kept->inherited = 1;
    }
}

extern "C" void engine_files_let_go(void)
{
    while (EngineFile *file = engine_files) {
        engine_files = file->next;
        forget(file, false);
    }
}
