// The identity of engine processes, read from /proc.
#include "engine/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "engine/locate.h"
#include "engine/status.h"
#include "plugin/instance_guard.h"
#include "plugin/plugin.h"

enum {
    PROC_PATH_SIZE = 64,
    PROC_STAT_SIZE = 1024,
    START_TIME_FIELD = 22,
    /* Where pidfds are missing, how often a watched engine is looked at. */
    ENGINE_POLL_MS = 1000
};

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

// --- the instance's engine ---------------------------------------------------

extern "C" int open_pidfd(int32_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// A pidfd turns readable when its process ends.
static bool pidfd_reports_end(int pidfd)
{
    struct pollfd ready = {pidfd, POLLIN, 0};
    int n;
    do
        n = poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    return n != 0;
}

extern "C" bool engine_alive(PluginInstance *inst)
{
    if (inst->engine_pid <= 0)
        return false;
    if (inst->engine_pidfd >= 0)
        return !pidfd_reports_end(inst->engine_pidfd);
    if (inst->engine_start_time)
        return kill(inst->engine_pid, 0) == 0 &&
               process_start_time(inst->engine_pid) == inst->engine_start_time;
    return pid_is_engine(inst->engine_pid);
}

extern "C" void engine_signal(PluginInstance *inst, int sig)
{
    if (!engine_alive(inst))
        return;
#ifdef SYS_pidfd_send_signal
    if (inst->engine_pidfd >= 0 &&
        syscall(SYS_pidfd_send_signal, inst->engine_pidfd, sig, nullptr, 0) == 0)
        return;
    if (inst->engine_pidfd >= 0 && errno != ENOSYS)
        return;
#endif
    /* No pidfd to send through: the liveness test above has just matched
       the pid with the engine's start time or identity. */
    kill(inst->engine_pid, sig);
}

static void remove_watch(PluginInstance *inst)
{
    if (inst->engine_watch) {
        XtRemoveInput(inst->engine_watch);
        inst->engine_watch = 0;
    }
    if (inst->engine_poll) {
        XtRemoveTimeOut(inst->engine_poll);
        inst->engine_poll = 0;
    }
}

extern "C" void engine_release(PluginInstance *inst)
{
    remove_watch(inst);
    if (inst->engine_pidfd >= 0) {
        close(inst->engine_pidfd);
        inst->engine_pidfd = -1;
    }
    inst->engine_start_time = 0;
}

extern "C" void engine_hold(PluginInstance *inst, int32_t pid, int pidfd)
{
    engine_release(inst);
    inst->engine_pid = pid;
    inst->engine_pidfd = pidfd;
    if (pidfd < 0)
        inst->engine_start_time = process_start_time(pid);
    engine_watch_end(inst);
}

static void engine_ended(XtPointer client_data, int *, XtInputId *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    /* A pidfd stays readable: the input goes before anything else. */
    remove_watch(inst);
    update_engine_status(inst);
}

static void poll_engine(XtPointer client_data, XtIntervalId *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    inst->engine_poll = 0;
    if (engine_alive(inst)) {
        engine_watch_end(inst);
        return;
    }
    update_engine_status(inst);
}

extern "C" void engine_watch_end(PluginInstance *inst)
{
    if (inst->engine_watch || inst->engine_poll || inst->engine_pid <= 0 || !inst->app_context)
        return;
    instance_note_xt(inst, inst->app_context);
    if (inst->engine_pidfd >= 0)
        inst->engine_watch = XtAppAddInput(inst->app_context, inst->engine_pidfd,
                                           reinterpret_cast<XtPointer>(XtInputReadMask),
                                           engine_ended, inst);
    else
        inst->engine_poll =
            XtAppAddTimeOut(inst->app_context, ENGINE_POLL_MS, poll_engine, inst);
}

extern "C" bool engine_adopt(PluginInstance *inst, int32_t pid)
{
    if (pid == inst->engine_pid && engine_alive(inst)) {
        engine_watch_end(inst);
        return true;
    }
    if (!pid_is_engine(pid))
        return false;
    int pidfd = open_pidfd(pid);
    uint64_t start_time = pidfd < 0 ? process_start_time(pid) : 0;
    /* The pid could have changed hands between the check and the pidfd:
       what the pidfd (or the start time) pins must be the engine too. */
    if (!pid_is_engine(pid) || (pidfd < 0 && process_start_time(pid) != start_time)) {
        if (pidfd >= 0)
            close(pidfd);
        return false;
    }
    engine_release(inst);
    inst->engine_pid = pid;
    inst->engine_pidfd = pidfd;
    inst->engine_start_time = start_time;
    engine_watch_end(inst);
    return true;
}
