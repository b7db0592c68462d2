// What watching for the engine's end costs the browser's GUI thread: the
// plug-in's Xt timer that looks at a running engine once a second (its
// pidfd, or /proc where the kernel has no pidfds), and nothing at all once
// no engine runs.
//
// One embedded instance on an Xt page (bench_page.h) starts the stand-in
// engine and waits for its window. Then the page's loop runs for a few
// seconds as a browser's would, and every dispatch of the instance's watch
// timer (the timer id it holds changes when it fires) is measured: the
// thread's CPU time in that dispatch (CLOCK_THREAD_CPUTIME_ID, Xt's own
// timer handling included) and the X requests it issued (the connection's
// request number after less before). The same again with the pidfd put
// aside, as without pidfds (the engine's /proc stat file, held open, says
// whether it still runs). Then the engine is ended from outside: the time until the instance is back in
// LAUNCH_START, and the watch's dispatches in the seconds after (none).
//
// Last, the instance takes over an engine that is no child of this process
// (as one named by the registry or the saved record), whose pidfd is put
// aside too: the watch then reads that process's stat file in the same way.
//
// The anchor of the cost is the second it is spread over: the ratio is the
// share of the GUI thread.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench_figures.h"
#include "bench_page.h"
#include "session/launch.h"
#include "engine/process.h"
#include "session/held_engine.h"
#include "session/status.h"

static const double run_ms = 5000;
static const double quiet_ms = 3000;
static const double watch_goal_ms_per_s = 0.1;
static const double end_seen_goal_ms = 1100;

static double thread_cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

struct WatchFigures {
    int firings = 0;
    double cpu_ms = 0;
    unsigned long requests = 0;
    double seconds = 0;
};

// Runs the page's loop for duration_ms; dispatches of the instance's watch
// timer are measured.
static WatchFigures run_page(BenchPage *page, PluginInstance *inst, double duration_ms)
{
    WatchFigures figures;
    double start = bench_now_ms();
    while (bench_now_ms() - start < duration_ms) {
        XFlush(page->display);
        XtInputMask mask = XtAppPending(page->app);
        if (!mask) {
            struct pollfd p = {ConnectionNumber(page->display), POLLIN, 0};
            poll(&p, 1, 5);
            continue;
        }
        XtIntervalId before = inst->engine_poll;
        unsigned long first_request = NextRequest(page->display);
        double cpu_before = thread_cpu_ms();
        XtAppProcessEvent(page->app, mask & XtIMTimer ? XtIMTimer : mask);
        double cpu_after = thread_cpu_ms();
        if (before && inst->engine_poll != before) {
            figures.firings++;
            figures.cpu_ms += cpu_after - cpu_before;
            figures.requests += NextRequest(page->display) - first_request;
        }
    }
    figures.seconds = (bench_now_ms() - start) / 1e3;
    return figures;
}

static void print_watch_row(const char *figure, const WatchFigures &f)
{
    double per_second = f.seconds > 0 ? f.cpu_ms / f.seconds : 0;
    printf("%-48s %8d %12.4f %12.4f %10lu\n", figure, f.firings, f.cpu_ms, per_second, f.requests);
    FigureRow row;
    row.figure = figure;
    row.measured = bench_format("%.4f ms/s", per_second) + ", " +
                   std::to_string(f.requests) + " requests in " + std::to_string(f.firings) +
                   " looks";
    row.anchor = "1000 ms/s";
    row.ratio = per_second / 1000;
    row.goal = bench_format("<= %.1f ms/s", watch_goal_ms_per_s) + ", 0 requests";
    row.kind = GOAL_TIME;
    row.met = per_second <= watch_goal_ms_per_s && f.requests == 0 && f.firings > 0;
    if (bench_emulated() && f.requests != 0) {
        row.kind = GOAL_COUNT; /* the requests are judged anywhere */
        row.met = false;
    }
    print_figure(row);
}

// An engine that is no child of this process: started by a child that
// ends at once, so that it belongs to init (or the nearest subreaper).
static pid_t start_outside_engine(const char *file)
{
    std::string engine = bench_engine_path();
    int link[2];
    if (pipe(link) != 0)
        return -1;
    pid_t middle = fork();
    if (middle == 0) {
        pid_t engine_pid = fork();
        if (engine_pid == 0) {
            close(link[0]);
            close(link[1]);
            setsid();
            execl(engine.c_str(), engine.c_str(), "-file", file, static_cast<char *>(nullptr));
            _exit(127);
        }
        ssize_t ignored = write(link[1], &engine_pid, sizeof engine_pid);
        (void)ignored;
        _exit(0);
    }
    close(link[1]);
    pid_t engine_pid = -1;
    if (middle < 0 || read(link[0], &engine_pid, sizeof engine_pid) != sizeof engine_pid)
        engine_pid = -1;
    close(link[0]);
    if (middle > 0)
        waitpid(middle, nullptr, 0);
    /* Adoptable once it runs the engine program. */
    for (int i = 0; i < 2000 && engine_pid > 0 && !pid_is_engine(engine_pid); i++)
        usleep(1000);
    return engine_pid;
}

// The engine held as where the kernel gives no pidfds: its /proc stat
// file, held open, in place of the pidfd.
static void watch_as_without_pidfds(PluginInstance *inst)
{
    close(inst->engine_pidfd);
    inst->engine_pidfd = -1;
    EngineHandle without = engine_handle_of_child(inst->engine_pid, -1);
    inst->engine_stat_fd = without.stat_fd;
}

int main()
{
    const char *direct = getenv("DISPLAY");
    if (!direct || !*direct) {
        fprintf(stderr, "engine_watch: DISPLAY is not set\n");
        return 2;
    }
    bench_use_engine_folder();
    setenv("ORXENG_LOG", "/dev/null", 1);

    BenchPage page;
    if (!bench_page_open(&page, direct, 400, 300)) {
        fprintf(stderr, "engine_watch: cannot open the display %s\n", direct);
        return 2;
    }
    BenchBrowser browser;
    if (!bench_browser_start(&browser, &page)) {
        fprintf(stderr, "engine_watch: NP_Initialize failed\n");
        return 1;
    }
    NPP_t npp{};
    NPStream stream{};
    browser.funcs.newp(const_cast<char *>("application/x-orx"), &npp, NP_EMBED, 0, nullptr,
                       nullptr, nullptr);
    PluginInstance *inst = bench_record(&npp);
    if (!inst) {
        fprintf(stderr, "engine_watch: NPP_New failed\n");
        return 1;
    }
    browser.funcs.setwindow(&npp, &page.np_window);
    bench_stream_file(&browser, &npp, &stream, 4096);
    bench_page_settle(&page, 30);
    if (!launch_engine(inst)) {
        fprintf(stderr, "engine_watch: the engine did not start\n");
        return 1;
    }
    bench_page_pump_until(&page, [&] { return inst->launch_state == LAUNCH_LAUNCHED; }, 5000);
    if (inst->launch_state != LAUNCH_LAUNCHED) {
        fprintf(stderr, "engine_watch: the engine's window never came\n");
        return 1;
    }
    bench_page_settle(&page, 50);
    bool had_pidfd = inst->engine_pidfd >= 0;

    printf("%-48s %8s %12s %12s %10s\n", "", "looks", "cpu ms", "cpu ms/s", "requests");
    WatchFigures with_pidfd = run_page(&page, inst, run_ms);
    if (had_pidfd)
        watch_as_without_pidfds(inst);
    WatchFigures child_no_pidfd = run_page(&page, inst, run_ms);

    pid_t engine = inst->engine_pid;
    double ended_at = bench_now_ms();
    kill(engine, SIGTERM);
    bench_page_pump_until(&page, [&] { return inst->launch_state == LAUNCH_START; }, 5000);
    double end_seen_ms = bench_now_ms() - ended_at;
    bool end_seen = inst->launch_state == LAUNCH_START;
    WatchFigures none = run_page(&page, inst, quiet_ms);
    bool reaped = kill(engine, 0) != 0;

    WatchFigures from_proc;
    pid_t outside = start_outside_engine(inst->temp_path);
    bool adopted = outside > 0 && engine_adopt(inst, outside);
    if (adopted) {
        if (inst->engine_pidfd >= 0)
            watch_as_without_pidfds(inst);
        from_proc = run_page(&page, inst, run_ms);
    } else {
        fprintf(stderr, "engine_watch: could not take over an engine started elsewhere\n");
    }
    if (outside > 0)
        bench_end_engine(outside);

    if (had_pidfd)
        print_watch_row("engine watch, engine runs (pidfd)", with_pidfd);
    print_watch_row("engine watch, engine runs (no pidfd, child)", child_no_pidfd);
    if (adopted)
        print_watch_row("engine watch, adopted engine (no pidfd, /proc)", from_proc);
    printf("%-48s %8d %12.4f %12s %10lu\n", "engine watch, no engine", none.firings, none.cpu_ms,
           "-", none.requests);
    printf("end seen %.1f ms after SIGTERM%s; the engine was %swaited for\n", end_seen_ms,
           end_seen ? "" : " (NOT seen)", reaped ? "" : "NOT ");

    FigureRow quiet;
    quiet.figure = "engine watch, no engine running";
    quiet.measured = std::to_string(none.firings) + " looks, " + std::to_string(none.requests) +
                     " requests in " + bench_format("%.0f s", none.seconds);
    quiet.goal = "0 looks";
    quiet.kind = GOAL_COUNT;
    quiet.met = none.firings == 0 && none.requests == 0;
    print_figure(quiet);

    FigureRow seen;
    seen.figure = "end of an engine seen after SIGTERM";
    seen.measured = end_seen ? bench_format("%.1f ms", end_seen_ms) : "not seen";
    seen.anchor = "watch period 1000 ms";
    seen.ratio = end_seen ? end_seen_ms / 1000 : -1;
    seen.goal = bench_format("<= %.0f ms", end_seen_goal_ms) + ", no zombie";
    seen.kind = GOAL_TIME;
    seen.met = end_seen && end_seen_ms <= end_seen_goal_ms && reaped;
    print_figure(seen);

    NPSavedData *saved = nullptr;
    browser.funcs.destroy(&npp, &saved);
    browser_free_saved(saved);
    NP_Shutdown();
    bench_module_unload();
    bench_page_close(&page);
    return end_seen && adopted && child_no_pidfd.firings > 0 ? 0 : 1;
}
