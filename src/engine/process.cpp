// The identity of engine processes, read from /proc.
#include "engine/process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/locate.h"
#include "plugin/plugin.h"

enum { PROC_PATH_SIZE = 64, PROC_STAT_SIZE = 1024, START_TIME_FIELD = 22 };

static const char deleted_suffix[] = " (deleted)";

static void proc_path(char *buffer, int32_t pid, const char *leaf)
{
    snprintf(buffer, PROC_PATH_SIZE, "/proc/%d/%s", static_cast<int>(pid), leaf);
}

// Reads up to size - 1 bytes of a /proc file and terminates them; the
// length read, or -1.
static ssize_t read_proc_file(int32_t pid, const char *leaf, char *buffer, size_t size)
{
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, leaf);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total + 1 < size) {
        ssize_t n = read(fd, buffer + total, size - 1 - total);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    buffer[total] = '\0';
    return static_cast<ssize_t>(total);
}

extern "C" uint64_t process_start_time(int32_t pid)
{
    if (pid <= 0)
        return 0;
    char stat[PROC_STAT_SIZE];
    if (read_proc_file(pid, "stat", stat, sizeof stat) <= 0)
        return 0;
    /* The command name in field 2 may hold spaces and parentheses: the
       fields after it are counted from its last ')'. */
    const char *p = strrchr(stat, ')');
    if (!p)
        return 0;
    int field = 2;
    while (*p && field < START_TIME_FIELD) {
        if (*p == ' ')
            field++;
        p++;
    }
    if (field != START_TIME_FIELD)
        return 0;
    char *end = nullptr;
    unsigned long long ticks = strtoull(p, &end, 10);
    return end != p ? static_cast<uint64_t>(ticks) : 0;
}

static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static bool names_engine(const char *path)
{
    if (strcmp(base_name(path), ENGINE_NAME) == 0)
        return true;
    /* An engine given through ORX_PLUGIN may have any name: the one found
       for this installation counts too. */
    char engine[PATH_BUFFER_SIZE];
    find_engine_path(engine);
    char resolved[PATH_MAX];
    if (!realpath(engine, resolved))
        return false;
    return strcmp(path, resolved) == 0 || strcmp(path, engine) == 0;
}

// The executable the process runs, without the mark of a replaced file.
static bool process_executable(int32_t pid, char *buffer, size_t size)
{
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, "exe");
    ssize_t n = readlink(path, buffer, size - 1);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    size_t suffix = sizeof deleted_suffix - 1;
    if (static_cast<size_t>(n) > suffix && strcmp(buffer + n - suffix, deleted_suffix) == 0)
        buffer[n - suffix] = '\0';
    return true;
}

extern "C" bool pid_is_engine(int32_t pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, "");
    struct stat info;
    if (stat(path, &info) != 0 || info.st_uid != getuid())
        return false;

    char executable[PATH_MAX];
    if (process_executable(pid, executable, sizeof executable) && names_engine(executable))
        return true;
    /* Under an interpreter or an emulator the executable is that program:
       the first word of the command line names the engine then. */
    char command[PATH_MAX];
    if (read_proc_file(pid, "cmdline", command, sizeof command) <= 0)
        return false;
    return names_engine(command);
}

extern "C" bool engine_adopt(PluginInstance *inst, int32_t pid)
{
    if (!pid_is_engine(pid))
        return false;
    inst->engine_pid = pid;
    return true;
}
