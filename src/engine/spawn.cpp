// Starting the engine with clone(CLONE_VM | CLONE_VFORK): the child runs in
// the browser's memory on a small stack of its own until execv, so the
// start costs the same whatever the browser's size (fork would copy the
// page tables of the whole browser on its GUI thread). CLONE_PIDFD hands
// back a pidfd of the child without a window in which its pid could be
// reused. Between clone and execv the child shares the browser's memory:
// all signals stay blocked until the browser's handlers are back at their
// defaults, and it calls only async-signal-safe functions.
#include "engine/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/high_descriptor.h"
#include "engine/process.h"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

enum {
    CHILD_STACK_SIZE = 64 * 1024,
    /* Where close_range is missing, a descriptor table up to this size is
       marked slot by slot (about a millisecond); a larger one is walked in
       /proc/self/fd, whose entries cost more each but name only the open
       descriptors. */
    DESCRIPTOR_SLOTS_MARKED = 4096,
    /* Where /proc cannot be read either, descriptors up to this are marked:
       a browser with a huge limit must not stall the start. */
    DESCRIPTOR_SCAN_LIMIT = 65536,
    /* The child's buffers, on its stack: the head of /proc/self/status
       (FDSize is among its first lines) and entries of /proc/self/fd. */
    PROC_STATUS_HEAD_SIZE = 1024,
    DESCRIPTOR_LIST_SIZE = 2048
};

struct SpawnChild {
    const char *path;
    char *const *argv;
    int error_pipe;   /* write end; close-on-exec */
    sigset_t caught;  /* signals the browser handles */
    int scan_limit;   /* descriptors to mark when nothing tells which are open */
};

// The child runs in the browser's memory until execv: what follows makes
// only system calls, into buffers on the child's own stack, and allocates
// nothing.

__attribute__((no_sanitize("address", "undefined"))) static void mark_descriptors_below(int end)
{
    for (int fd = STDERR_FILENO + 1; fd < end; fd++)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The decimal number at text; -1 when none starts there.
__attribute__((no_sanitize("address", "undefined"))) static int number_at(const char *text)
{
    if (*text < '0' || *text > '9')
        return -1;
    int value = 0;
    for (; *text >= '0' && *text <= '9' && value < (1 << 24); text++)
        value = value * 10 + (*text - '0');
    return value;
}

// The size of the child's descriptor table (FDSize in /proc/self/status):
// every descriptor it holds lies below it, one above a lowered limit too.
// 0 when /proc cannot be read.
__attribute__((no_sanitize("address", "undefined"))) static int descriptor_table_size(void)
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char head[PROC_STATUS_HEAD_SIZE];
    ssize_t n = read(fd, head, sizeof head - 1);
    close(fd);
    if (n <= 0)
        return 0;
    head[n] = '\0';
    static const char key[] = "\nFDSize:";
    for (const char *line = head; *line; line++) {
        size_t i = 0;
        while (key[i] && line[i] == key[i])
            i++;
        if (key[i])
            continue;
        const char *value = line + i;
        while (*value == ' ' || *value == '\t')
            value++;
        int size = number_at(value);
        return size > 0 ? size : 0;
    }
    return 0;
}

// One entry of getdents64.
struct DescriptorEntry {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Marks the descriptors /proc/self/fd lists. False when /proc cannot be read.
__attribute__((no_sanitize("address", "undefined"))) static bool mark_listed_descriptors(void)
{
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    alignas(8) char entries[DESCRIPTOR_LIST_SIZE];
    long n;
    while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long offset = 0; offset < n;) {
            const DescriptorEntry *entry = reinterpret_cast<const DescriptorEntry *>(entries + offset);
            int fd = number_at(entry->name); /* -1 for "." and ".." */
            if (fd > STDERR_FILENO && fd != dir)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
            offset += entry->length;
        }
    }
    close(dir);
    return n == 0;
}

// Everything beyond 0, 1 and 2 closes at execv; the error pipe stays open
// until then. Before Linux 5.11 (CLOSE_RANGE_CLOEXEC) the child finds its
// descriptors itself: a browser's table holds a few hundred slots against a
// limit that browsers raise to tens of thousands.
__attribute__((no_sanitize("address", "undefined"))) static void
close_browser_descriptors_at_exec(const SpawnChild *child)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    int slots = descriptor_table_size();
    if (slots > 0 && slots <= DESCRIPTOR_SLOTS_MARKED) {
        mark_descriptors_below(slots);
        return;
    }
    if (mark_listed_descriptors())
        return;
    mark_descriptors_below(slots > 0 ? slots : child->scan_limit);
}

__attribute__((no_sanitize("address", "undefined"))) static int run_child(void *arg)
{
    const SpawnChild *child = static_cast<const SpawnChild *>(arg);

    /* A browser handler would run here in the browser's memory: caught
       signals go back to their defaults before any is let through. Ignored
       ones stay ignored. The engine starts with SIGCHLD ignored, whatever
       the browser does with it (its disposition is the browser's own). */
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&child->caught, sig) == 1)
            sigaction(sig, &default_action, nullptr);
    struct sigaction ignore_action;
    memset(&ignore_action, 0, sizeof ignore_action);
    ignore_action.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore_action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);

    setsid();
    close_browser_descriptors_at_exec(child);
    execv(child->path, child->argv);

    /* The browser reads the error and says what failed, in one line of its
       own: the child writes nothing to the browser's streams. */
    int error = errno ? errno : ENOEXEC;
    ssize_t ignored = write(child->error_pipe, &error, sizeof error);
    (void)ignored;
    _exit(1);
}

static void collect_caught_signals(sigset_t *caught)
{
    sigemptyset(caught);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0)
            continue;
        if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)
            sigaddset(caught, sig);
    }
}

static int descriptor_scan_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > DESCRIPTOR_SCAN_LIMIT)
        return DESCRIPTOR_SCAN_LIMIT;
    return static_cast<int>(limit.rlim_cur);
}

// Waits for the child's word on the error pipe: nothing (end of file) means
// execv succeeded.
static int read_exec_error(int fd)
{
    int error = 0;
    ssize_t n;
    do
        n = read(fd, &error, sizeof error);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof error) ? (error ? error : ENOEXEC) : 0;
}

extern "C" SpawnResult spawn_engine(const char *path, char *const argv[])
{
    SpawnResult result = {-1, -1, 0};
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0)
        return result;
    void *stack = mmap(nullptr, CHILD_STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        close(error_pipe[0]);
        close(error_pipe[1]);
        return result;
    }

    SpawnChild child;
    child.path = path;
    child.argv = argv;
    child.error_pipe = error_pipe[1];
    child.scan_limit = descriptor_scan_limit();
    collect_caught_signals(&child.caught);

    /* The stack grows down on every target the plug-in is built for. */
    char *stack_top = static_cast<char *>(stack) + CHILD_STACK_SIZE;
    /* glibc's sigprocmask sets the mask of the calling thread alone, as
       pthread_sigmask does, and loads with glibc 2.28 (pthread_sigmask's
       symbol of today is from 2.32). */
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    int pidfd = -1;
    pid_t pid = clone(run_child, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &child,
                      &pidfd);
    if (pid < 0 && errno == EINVAL) {
        /* A kernel (or emulator) without CLONE_PIDFD. */
        pidfd = -1;
        pid = clone(run_child, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    }
    /* SIGCHLD stays blocked on this thread until a child that could not
       run is waited for: a handler of the browser that reaps it first would
       free its pid for another process. */
    sigset_t child_blocked = saved;
    sigaddset(&child_blocked, SIGCHLD);
    sigprocmask(SIG_SETMASK, &child_blocked, nullptr);
    close(error_pipe[1]);

    if (pid > 0) {
        result.pid = pid;
        result.exec_error = read_exec_error(error_pipe[0]);
        if (result.exec_error) {
            if (pidfd >= 0)
                close(pidfd);
            pidfd = -1;
            /* It has ended (or is ending): no zombie stays. */
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else if (pidfd < 0) {
            pidfd = open_pidfd(pid);
        } else {
            /* Kept for the engine's life: above the low numbers a host's
               stale input may watch. */
            pidfd = moved_high(pidfd);
        }
        result.pidfd = pidfd;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(error_pipe[0]);
    munmap(stack, CHILD_STACK_SIZE);
    return result;
}
