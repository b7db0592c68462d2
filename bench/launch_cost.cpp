// GUI-thread cost of one engine start as the browser's size grows.
//
// The process touches 100 MB, 1 GB and 4 GB of memory (less on a 32-bit
// target) and then, at each size:
//   - fork: the anchor, timed from the call until fork returns in the
//     parent (the child exits at once);
//   - launch_engine: the plug-in's start of the stand-in engine, timed from
//     the call to its return, less the time the call spent in the fixed
//     100 ms wait.
// The wait is taken out exactly: this program defines the sleeping calls
// (select, pselect, poll, ppoll, nanosleep, clock_nanosleep, usleep; see
// wait_timer.h) and adds up the time spent in them while launch_engine
// runs, then forwards to the C library's own. The plug-in is linked in
// statically, so its calls reach these definitions; whatever else the start
// does (making the child, waiting for it to execute the engine, the status
// update) stays in the figure. The process holds no X connection, so no
// other wait is caught.
//
// The process is set up as a browser's: its descriptor limit raised to the
// hard limit (browsers raise theirs; as root to at least 65536, the limit
// under systemd), and a few hundred descriptors open. Run under
// nporx-old-kernel (scripts/perf.sh does both), the start has no pidfd, no
// clone3 and no close_range, as on Linux 4.19: the rows then say so, and
// the browser's descriptors are found without close_range.
//
// The engine runs full page on $DISPLAY; each one is ended before the next
// start. Goal: at most 1 ms at every size (x86-64).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#define BENCH_WAIT_TIMER_POLL 1
#include "bench_figures.h"
#include "wait_timer.h"
#include "handover/lock_files.h"
#include "engine/process.h"
#include "session/launch.h"
#include "instance/instance_guard.h"
#include "instance/records.h"

#ifndef NPORX_BENCH_ENGINE
#define NPORX_BENCH_ENGINE "orxeng"
#endif

static const int repetitions = 9;
static const double goal_ms = 1.0;
static const double nominal_wait_ms = 100.0;
static const rlim_t browser_descriptor_limit = 65536;
static const int browser_open_descriptors = 256;

// --- the browser's descriptors -----------------------------------------------------

// The soft limit raised to the hard one, which root raises first; the limit
// now in force.
static rlim_t raise_descriptor_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < browser_descriptor_limit) {
        struct rlimit raised = {browser_descriptor_limit, browser_descriptor_limit};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Descriptors a browser holds (files, sockets, pipes); most are
// close-on-exec, some not.
static int open_browser_descriptors()
{
    int opened = 0;
    while (opened < browser_open_descriptors &&
           open("/dev/null", O_RDONLY | (opened % 4 ? O_CLOEXEC : 0)) >= 0)
        opened++;
    return opened;
}

// Whether this process runs without pidfds (an old kernel, or under
// nporx-old-kernel).
static bool without_pidfds()
{
    int pidfd = open_pidfd(getpid());
    if (pidfd >= 0) {
        close(pidfd);
        return false;
    }
    return errno == ENOSYS;
}

// --- the process's size ----------------------------------------------------------

// Maps and touches every page, in small pages as a browser's heap mostly is
// (no transparent huge pages, which would make fork cheaper than it is).
static void *hold_memory(size_t bytes)
{
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
#ifdef MADV_NOHUGEPAGE
    madvise(block, bytes, MADV_NOHUGEPAGE);
#endif
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    volatile char *bytes_of = static_cast<char *>(block);
    for (size_t offset = 0; offset < bytes; offset += page)
        bytes_of[offset] = 1;
    return block;
}

static void wait_until_gone(pid_t pid)
{
    for (int i = 0; i < 2000 && kill(pid, 0) == 0; i++) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// --- the two ways of starting -------------------------------------------------------

static double fork_ms()
{
    double start = bench_now_ms();
    pid_t pid = fork();
    double elapsed = bench_now_ms() - start;
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        wait_until_gone(pid); /* SIGCHLD is ignored: the system reaps it */
    return pid > 0 ? elapsed : -1;
}

struct LaunchTiming {
    bool started;
    double total_ms;
    double waited_ms;
};

static LaunchTiming launch_ms(PluginInstance *inst)
{
    wait_timer_begin();
    double start = bench_now_ms();
    bool started = launch_engine(inst);
    double total = bench_now_ms() - start;
    LaunchTiming timing = {started, total, wait_timer_end()};
    if (inst->engine_pid > 0) {
        kill(inst->engine_pid, SIGTERM);
        wait_until_gone(inst->engine_pid);
    }
    inst->engine_pid = 0;
    inst->launch_state = LAUNCH_START;
    return timing;
}

static std::string engine_path()
{
    const char *from_env = getenv("NPORX_ENGINE_PATH");
    return from_env && *from_env ? from_env : NPORX_BENCH_ENGINE;
}

static bool write_connection_file(char *path)
{
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    static const char text[] = "[connection]\nhost=bench.invalid\n";
    bool ok = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    return ok;
}

int main()
{
    std::string engine = engine_path();
    setenv("ORX_PLUGIN", engine.c_str(), 1);
    if (!getenv("DISPLAY"))
        fprintf(stderr, "launch_cost: no DISPLAY; the engine cannot stay up and every start fails\n");

    char file[] = "/tmp/nporx-bench-XXXXXX";
    if (!write_connection_file(file)) {
        fprintf(stderr, "launch_cost: cannot write a connection file\n");
        return 2;
    }
    /* Ended children go at once, the anchor's and the engines' alike: the
       anchor waits for its child's end by its pid, which must not linger. */
    signal(SIGCHLD, SIG_IGN);
    const rlim_t descriptor_limit = raise_descriptor_limit();
    const int descriptors = open_browser_descriptors();
    const bool old_kernel = without_pidfds();

    PluginInstance inst;
    memset(&inst, 0, sizeof inst);
    inst.mode = NP_FULL;
    inst.temp_fd = -1;
    inst.temp_path = file;
    inst.file_complete = 1;
    /* The plug-in works only on records it knows, as NPP_New makes them. */
    instance_register(&inst);

    const bool wide = sizeof(void *) >= 8;
    const size_t mb = 1024 * 1024;
    const std::vector<size_t> sizes_mb = wide ? std::vector<size_t>{100, 1024, 4096}
                                              : std::vector<size_t>{64, 256, 768};

    printf("GUI-thread cost of one engine start against fork in the same process\n");
    printf("engine: %s (full page on %s); best and median of %d at each size\n", engine.c_str(),
           getenv("DISPLAY") ? getenv("DISPLAY") : "(none)", repetitions);
    printf("kernel: %s\n", old_kernel ? "no pidfds, clone3 or close_range (as Linux 4.19)"
                                       : "pidfds and close_range");
    printf("descriptors: limit %lu, %d of the browser's open\n",
           static_cast<unsigned long>(descriptor_limit), descriptors);
    printf("start cost = time from the call of launch_engine to its return, less the time it\n"
           "spent in sleeping calls (the fixed wait; its measured length is shown)\n\n");
    printf("%9s %10s %10s %13s %13s %10s %7s %8s\n", "touched", "fork best", "fork med",
           "start best", "start median", "wait ms", "ratio", "starts");

    /* One start first, unmeasured: the lock file, the engine's path and
       the program's pages in the cache are a first start's alone. */
    launch_ms(&inst);

    std::vector<FigureRow> rows;
    void *held = nullptr;
    size_t held_mb = 0;
    bool failed = false;
    for (size_t size : sizes_mb) {
        void *more = hold_memory((size - held_mb) * mb);
        if (!more) {
            printf("%7zuMB  cannot map that much in this process: skipped\n", size);
            continue;
        }
        held = held ? held : more;
        held_mb = size;

        std::vector<double> forks, starts, waits;
        int ok = 0;
        for (int i = 0; i < repetitions; i++) {
            double f = fork_ms();
            if (f >= 0)
                forks.push_back(f);
            LaunchTiming t = launch_ms(&inst);
            ok += t.started;
            starts.push_back(t.total_ms - t.waited_ms);
            waits.push_back(t.waited_ms);
        }
        double fork_best = bench_best(forks), start_best = bench_best(starts);
        double ratio = fork_best > 0 ? start_best / fork_best : -1;
        printf("%7zuMB %10.3f %10.3f %13.3f %13.3f %10.2f %7.2f %5d/%d\n", size, fork_best,
               bench_median(forks), start_best, bench_median(starts), bench_median(waits), ratio,
               ok, repetitions);
        if (ok < repetitions)
            failed = true;

        FigureRow row;
        row.figure = "engine start, " + std::to_string(size) + " MB touched";
        if (old_kernel)
            row.figure += ", Linux 4.19 calls, descriptor limit " +
                          std::to_string(static_cast<unsigned long>(descriptor_limit));
        row.figure += " (less the wait)";
        row.measured = bench_format("%.3f ms", start_best);
        row.anchor = "fork " + bench_format("%.3f ms", fork_best);
        row.ratio = ratio;
        row.goal = "<= 1 ms";
        row.kind = GOAL_TIME;
        row.met = start_best <= goal_ms && ok == repetitions;
        rows.push_back(row);
        if (bench_median(waits) < nominal_wait_ms * 0.99)
            printf("          note: the wait took %.2f ms, less than the fixed %.0f ms\n",
                   bench_median(waits), nominal_wait_ms);
    }
    if (bench_emulated())
        printf("\nunder qemu-user the start's clone(CLONE_VM | CLONE_VFORK) runs as a fork of the\n"
               "whole emulator (strace shows a plain clone with SIGCHLD), and the wait for the\n"
               "child's exec then includes tearing that copy down: the figure is the emulator's,\n"
               "not an ARM kernel's\n");
    if (failed)
        printf("\nsome starts failed (launch_engine returned false): is the engine runnable and "
               "DISPLAY set?\n");
    printf("\n");
    for (const FigureRow &row : rows)
        print_figure(row);

    unlink(file);
    if (lockfile >= 0) {
        close(lockfile);
        unlink(tempfile);
    }
    (void)held;
    return 0;
}
