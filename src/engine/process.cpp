// The identity of engine processes, read from /proc.
#include "engine/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "engine/file_status.h"
#include "engine/high_descriptor.h"
#include "engine/locate.h"
#include "instance/records.h"

enum {
    PROC_PATH_SIZE = 64,
    PROC_STAT_SIZE = 1024,
    /* The status file's "Uid:" and "Gid:" lines come within its first
       few hundred bytes, before the list of groups. */
    PROC_STATUS_SIZE = 1024,
    PROCESS_ID_KINDS = 3, /* real, effective, saved */
    STATE_FIELD = 3,
    PARENT_FIELD = 4,
    START_TIME_FIELD = 22,
    /* The first room for engines of this process that no instance holds any
       more; the table grows as they come. */
    LOOSE_CHILDREN_FIRST_ROOM = 16,
    COMMAND_LINE_SIZE = 8192
};

static const char browser_lock_option[] = "-browserLock";

/* waitid's id type for a pidfd, which the C library may not name yet. */
static const idtype_t ID_TYPE_PIDFD = static_cast<idtype_t>(3);

static const char deleted_suffix[] = " (deleted)";

static void proc_path(char *buffer, int32_t pid, const char *leaf)
{
    snprintf(buffer, PROC_PATH_SIZE, "/proc/%d/%s", static_cast<int>(pid), leaf);
}

// Reads up to size - 1 bytes of the file at path (relative to the folder
// dir) and terminates them; the length read, or -1.
static ssize_t read_file_at(int dir, const char *path, char *buffer, size_t size)
{
    int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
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

// The same for a /proc file of the process.
static ssize_t read_proc_file(int32_t pid, const char *leaf, char *buffer, size_t size)
{
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, leaf);
    return read_file_at(AT_FDCWD, path, buffer, size);
}

// What /proc/PID/stat says of a process: its state letter, parent and start
// time.
struct ProcessStat {
    char state;
    int32_t parent;
    uint64_t start_time;
};

// Reads the fields after the command name (field 2), which may hold spaces
// and parentheses: they are counted from its last ')'.
static bool parse_process_stat(const char *stat, ProcessStat *out)
{
    const char *p = strrchr(stat, ')');
    if (!p)
        return false;
    *out = ProcessStat{0, 0, 0};
    int field = 2;
    while (*p && field < START_TIME_FIELD) {
        if (*p == ' ') {
            field++;
            if (field == STATE_FIELD)
                out->state = p[1];
            else if (field == PARENT_FIELD)
                out->parent = static_cast<int32_t>(strtol(p + 1, nullptr, 10));
        }
        p++;
    }
    if (field != START_TIME_FIELD)
        return false;
    char *end = nullptr;
    unsigned long long ticks = strtoull(p, &end, 10);
    out->start_time = end != p ? static_cast<uint64_t>(ticks) : 0;
    return out->start_time != 0;
}

static bool read_process_stat(int32_t pid, ProcessStat *out)
{
    if (pid <= 0)
        return false;
    char stat[PROC_STAT_SIZE];
    if (read_proc_file(pid, "stat", stat, sizeof stat) <= 0)
        return false;
    return parse_process_stat(stat, out);
}

// The same through a held descriptor of the file, read again from its
// start; fails once the process it was opened for is gone.
static bool read_held_stat(int fd, ProcessStat *out)
{
    char stat[PROC_STAT_SIZE];
    size_t total = 0;
    while (total + 1 < sizeof stat) {
        ssize_t n = pread(fd, stat + total, sizeof stat - 1 - total, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    if (total == 0)
        return false;
    stat[total] = '\0';
    return parse_process_stat(stat, out);
}

static bool holds_stat_fd(int fd) { return fd > STDERR_FILENO; }

// A descriptor of /proc/PID/stat, or -1. It always reads as ready, so it is
// kept high; never on a standard stream's number, which a record zeroed by
// its caller names for none.
static int open_stat_fd(int32_t pid)
{
    if (pid <= 0)
        return -1;
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, "stat");
    int fd = moved_high(open(path, O_RDONLY | O_CLOEXEC));
    if (fd >= 0 && !holds_stat_fd(fd)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A zombie still answers kill(pid, 0) and keeps its start time, but has
// ended.
static bool has_ended(char state)
{
    return state == 'Z' || state == 'X';
}

extern "C" uint64_t process_start_time(int32_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, &stat) ? stat.start_time : 0;
}

extern "C" uint64_t running_process_start_time(int32_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, &stat) && !has_ended(stat.state) ? stat.start_time : 0;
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

// --- whether a process is this user's engine ---------------------------------------

// Real, effective and saved ids, the first three numbers of a "Uid:" or
// "Gid:" line of a status file (the fourth is the file-system id); false
// when the line is not there whole. The file's "Name:" line above them
// shows a newline of the process's name escaped, so no name forges them.
static bool status_ids(const char *status, const char *field, unsigned long ids[PROCESS_ID_KINDS])
{
    const char *line = strstr(status, field);
    if (!line || !strchr(line + 1, '\n'))
        return false;
    const char *p = line + strlen(field);
    for (int i = 0; i < PROCESS_ID_KINDS; i++) {
        char *end = nullptr;
        errno = 0;
        ids[i] = strtoul(p, &end, 10);
        if (end == p || errno != 0)
            return false;
        p = end;
    }
    return true;
}

// The process runs with the browser's user ids alone: real, effective and
// saved, each the browser's real and effective user id; and its group ids
// agree. A program set-user-id to this user (or to root, for a root
// browser) that another user started keeps that user's real id, and a
// set-group-id program keeps its caller's real group.
static bool runs_as_browser(int dir)
{
    char status[PROC_STATUS_SIZE];
    unsigned long uids[PROCESS_ID_KINDS], gids[PROCESS_ID_KINDS];
    if (read_file_at(dir, "status", status, sizeof status) <= 0 || !status_ids(status, "\nUid:", uids) ||
        !status_ids(status, "\nGid:", gids))
        return false;
    const unsigned long user = getuid(), effective = geteuid();
    for (int i = 0; i < PROCESS_ID_KINDS; i++)
        if (uids[i] != user || uids[i] != effective || gids[i] != gids[0])
            return false;
    return true;
}

// The process's executable has neither the set-user-id nor the
// set-group-id bit: whoever started it, it runs as its caller. A set-id
// program, which may have taken all of the ids it was set to, counts as
// another user's, and so does an executable that cannot be looked at.
static bool runs_plain_program(int dir)
{
    struct statx program;
    if (statx(dir, "exe", AT_NO_AUTOMOUNT, STATX_MODE, &program) != 0 || !(program.stx_mask & STATX_MODE))
        return false;
    return (program.stx_mode & (S_ISUID | S_ISGID)) == 0;
}

// The executable the process runs, without the mark of a replaced file.
static bool process_executable(int dir, char *buffer, size_t size)
{
    ssize_t n = readlinkat(dir, "exe", buffer, size - 1);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    size_t suffix = sizeof deleted_suffix - 1;
    if (static_cast<size_t>(n) > suffix && strcmp(buffer + n - suffix, deleted_suffix) == 0)
        buffer[n - suffix] = '\0';
    return true;
}

static bool runs_engine(int dir)
{
    char executable[PATH_MAX];
    if (process_executable(dir, executable, sizeof executable) && names_engine(executable))
        return true;
    /* Under an interpreter or an emulator the executable is that program,
       a plain one by now: the first word of the command line names the
       engine then. */
    char command[PATH_MAX];
    return read_file_at(dir, "cmdline", command, sizeof command) > 0 && names_engine(command);
}

extern "C" bool pid_is_engine(int32_t pid)
{
    if (pid <= 0)
        return false;
    /* Every look goes through the process's folder held open: should the
       pid pass to another process meanwhile, the looks fail instead of
       telling of two processes. */
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, "");
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    bool engine = runs_as_browser(dir) && runs_plain_program(dir) && runs_engine(dir);
    close(dir);
    return engine;
}

// --- an engine held by its pid, pidfd and start time ---------------------------------------------------

extern "C" int open_pidfd(int32_t pid)
{
#ifdef SYS_pidfd_open
    /* Kept for the engine's life: above the low numbers, where a host's
       stale input could find it (a pidfd reads as ready once the engine
       ends). */
    return moved_high(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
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

// --- waiting for ended engines -------------------------------------------------
// The browser's SIGCHLD disposition is its own, so an engine this process
// started stays a zombie after its end until it is waited for. Only a child
// known to be that engine is ever waited for, never another child of the
// browser: through its pidfd, or else when /proc shows an ended child of
// this process with the engine's start time (a zombie keeps its pid, so the
// pid cannot have passed to another process).

struct LooseChild {
    int32_t pid;
    uint64_t start_time;
};

/* Running engines of this process that no instance holds any more (a page
   that went, a replaced engine): waited for once they end. */
static LooseChild *loose_children;
static int loose_child_count;
static int loose_child_room;

// True when nothing is left to wait for: the engine was reaped now, was
// reaped by someone else (a SIGCHLD handler of the browser), or is no child
// of this process. False while it runs.
// When it waits for the engine now, *end (if given) says how it ended.
static bool reap_if_ended(int32_t pid, uint64_t start_time, int pidfd, siginfo_t *end = nullptr)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (pidfd >= 0) {
        if (waitid(ID_TYPE_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
            if (end)
                *end = info;
            return info.si_pid != 0;
        }
        if (errno == ECHILD)
            return true;
        /* A kernel that waits on no pidfd: as without one. */
    }
    if (pid <= 0 || !start_time)
        return true;
    /* A SIGCHLD handler of the browser run on this thread between the look
       and the wait could reap the zombie and free its pid. (glibc's
       sigprocmask masks this thread alone, as pthread_sigmask does.) */
    sigset_t child_signal, saved;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, &saved);
    bool done = true;
    ProcessStat stat;
    if (read_process_stat(pid, &stat) && stat.start_time == start_time &&
        stat.parent == static_cast<int32_t>(getpid())) {
        if (has_ended(stat.state)) {
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && end)
                *end = info;
        } else
            done = false;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return done;
}

static void reap_loose_children(void)
{
    int kept = 0;
    for (int i = 0; i < loose_child_count; i++)
        if (!reap_if_ended(loose_children[i].pid, loose_children[i].start_time, -1))
            loose_children[kept++] = loose_children[i];
    loose_child_count = kept;
    if (loose_child_count == 0) {
        free(loose_children);
        loose_children = nullptr;
        loose_child_room = 0;
    }
}

static void keep_loose_child(int32_t pid, uint64_t start_time)
{
    for (int i = 0; i < loose_child_count; i++)
        if (loose_children[i].pid == pid && loose_children[i].start_time == start_time)
            return;
    if (loose_child_count == loose_child_room) {
        int room = loose_child_room ? loose_child_room * 2 : LOOSE_CHILDREN_FIRST_ROOM;
        void *grown = realloc(loose_children, static_cast<size_t>(room) * sizeof *loose_children);
        /* Without memory the zombie waits for the browser's own end. */
        if (!grown)
            return;
        loose_children = static_cast<LooseChild *>(grown);
        loose_child_room = room;
    }
    loose_children[loose_child_count++] = LooseChild{pid, start_time};
}

extern "C" bool engine_handle_running(const EngineHandle *e)
{
    if (e->pid <= 0)
        return false;
    if (e->pidfd >= 0)
        return !pidfd_reports_end(e->pidfd);
    if (holds_stat_fd(e->stat_fd)) {
        /* One read, no path looked up: the watch's look once a second. */
        ProcessStat stat;
        return read_held_stat(e->stat_fd, &stat) && !has_ended(stat.state) &&
               stat.start_time == e->start_time;
    }
    if (e->start_time) {
        /* The pid and its start time, for a child of this process too: a
           SIGCHLD handler of the browser may have waited for the engine, and
           the pid may since name another child of the browser, which
           waitid would report as running. */
        ProcessStat stat;
        return kill(e->pid, 0) == 0 && read_process_stat(e->pid, &stat) &&
               !has_ended(stat.state) && stat.start_time == e->start_time;
    }
    return pid_is_engine(e->pid);
}

extern "C" bool engine_handle_alive(const EngineHandle *e) { return engine_handle_alive_end(e, nullptr); }

extern "C" bool engine_handle_alive_end(const EngineHandle *e, siginfo_t *end)
{
    if (end)
        memset(end, 0, sizeof *end);
    if (e->pid <= 0)
        return false;
    if (engine_handle_running(e))
        return true;
    /* Seen to have ended: a child of this process is waited for now. */
    reap_if_ended(e->pid, e->start_time, e->pidfd, end);
    return false;
}

extern "C" void engine_handle_signal(const EngineHandle *e, int sig)
{
    if (!engine_handle_alive(e))
        return;
#ifdef SYS_pidfd_send_signal
    if (e->pidfd >= 0 && syscall(SYS_pidfd_send_signal, e->pidfd, sig, nullptr, 0) == 0)
        return;
    if (e->pidfd >= 0 && errno != ENOSYS)
        return;
#endif
    /* No pidfd to send through: the liveness test above has just matched
       the pid with the engine's start time or identity. */
    kill(e->pid, sig);
}

extern "C" void engine_handle_let_go(const EngineHandle *e)
{
    if (e->pid > 0 && !reap_if_ended(e->pid, e->start_time, e->pidfd))
        keep_loose_child(e->pid, e->start_time);
    reap_loose_children();
    if (e->pidfd >= 0)
        close(e->pidfd);
    if (holds_stat_fd(e->stat_fd))
        close(e->stat_fd);
}

// Where no pidfd is held, the process's stat file is opened to stand in for
// one; the start time is read through it, or else by the path.
static EngineHandle handle_of(int32_t pid, int pidfd)
{
    EngineHandle engine{pid, pidfd, pidfd < 0 ? open_stat_fd(pid) : -1, 0};
    ProcessStat stat;
    if (!holds_stat_fd(engine.stat_fd))
        engine.start_time = process_start_time(pid);
    else if (read_held_stat(engine.stat_fd, &stat))
        engine.start_time = stat.start_time;
    return engine;
}

// True while what the handle pins is the process of its start time: its
// pidfd, or its stat descriptor, or else the pid with that start time.
static bool handle_still_pins(const EngineHandle *e)
{
    if (e->pidfd >= 0)
        return true;
    if (!holds_stat_fd(e->stat_fd))
        return process_start_time(e->pid) == e->start_time;
    ProcessStat stat;
    return read_held_stat(e->stat_fd, &stat) && stat.start_time == e->start_time;
}

extern "C" EngineHandle engine_handle_of_child(int32_t pid, int pidfd)
{
    /* A child keeps its pid until it is waited for: the start time read now
       is this engine's, also when it has ended already. */
    return handle_of(pid, pidfd);
}

extern "C" bool engine_handle_adopt(int32_t pid, EngineHandle *out)
{
    if (!pid_is_engine(pid))
        return false;
    EngineHandle engine = handle_of(pid, open_pidfd(pid));
    /* The pid could have changed hands between the check and the pidfd:
       what the handle pins must be the engine too. A held process that
       still runs keeps the pid, so the second check looks at that process. */
    if (!handle_still_pins(&engine) || !pid_is_engine(pid)) {
        engine.pid = 0; /* nothing to wait for: only the descriptors go */
        engine_handle_let_go(&engine);
        return false;
    }
    *out = engine;
    return true;
}

extern "C" void engine_reap_loose(void) { reap_loose_children(); }

extern "C" bool engine_loose_pending(void) { return loose_child_count > 0; }

// At unload the table goes with the library; the engines it named run on
// (their zombies, should they end, are the browser's to wait for then).
__attribute__((destructor)) static void release_loose_children(void)
{
    free(loose_children);
    loose_children = nullptr;
    loose_child_count = 0;
    loose_child_room = 0;
}

// --- the lock files engines name ------------------------------------------------

// The path after "-browserLock" in a command line of NUL-separated words.
static bool lock_in_command_line(const char *words, size_t length, char *path)
{
    path[0] = '\0';
    const char *end = words + length;
    for (const char *word = words; word < end; word += strlen(word) + 1) {
        if (strcmp(word, browser_lock_option) != 0)
            continue;
        const char *value = word + strlen(word) + 1;
        if (value >= end || strlen(value) >= LOCK_PATH_SIZE)
            return false;
        memcpy(path, value, strlen(value) + 1);
        return true;
    }
    return false;
}

static bool command_line_lock(int32_t pid, char *path)
{
    static char words[COMMAND_LINE_SIZE];
    ssize_t n = read_proc_file(pid, "cmdline", words, sizeof words);
    return n > 0 && lock_in_command_line(words, static_cast<size_t>(n), path);
}

extern "C" bool engine_lock_path(int32_t pid, char *path)
{
    path[0] = '\0';
    if (!pid_is_engine(pid))
        return false;
    return command_line_lock(pid, path);
}

extern "C" bool engine_lock_path_of_engine(int32_t pid, char *path)
{
    path[0] = '\0';
    return command_line_lock(pid, path);
}
