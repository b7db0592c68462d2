// Click to engine embedded: from the button press on a plug-in area to the
// instance's LAUNCH_LAUNCHED, against the stand-in engine's own time to
// create its window plus the fixed 100 ms wait.
//
// The page (an Xt page on the idle local server) holds an embedded
// instance with a streamed connection file. Another client sends the
// button press to the area; the page's loop dispatches it and runs on until
// the instance is launched. The engine logs every line with its
// CLOCK_MONOTONIC time (ORXENG_LOG_TIMES=1), the same clock as this
// program's: its "start" line is written first thing in main, its "window"
// line once the server has its windows.
//
//   measured      press sent -> LAUNCH_LAUNCHED seen after the handler
//   engine's own  engine "start" line -> "window" line
//   anchor        engine's own + 100 ms
//   plug-in adds  measured - anchor; goal at most 5 ms
//
// Two engines: one that makes its windows at once (found by the status
// update at the end of the wait), and one that makes them 150 ms after its
// start, after the wait (found through the SubstructureNotify events);
// for that one the plug-in's share is the time from the window's creation
// to LAUNCH_LAUNCHED. Medians of the repetitions; the figure is the median
// click by what the plug-in added.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_page.h"

static const int repetitions = 7;
static const double fixed_wait_ms = 100.0;
static const double goal_ms = 5.0;

struct ClickTiming {
    bool ok = false;
    double launched_ms = 0;     // press -> LAUNCH_LAUNCHED
    double engine_start_ms = 0; // press -> engine's start line
    double engine_own_ms = 0;   // engine's start line -> window line
    double window_ms = 0;       // press -> engine's window line
};

// The time stamp " @<s>.<us>" at the end of pid's first line of the event,
// in ms; negative when there is none.
static double logged_at(const std::string &log, pid_t pid, const std::string &event)
{
    std::ifstream in(log);
    std::string prefix = std::to_string(pid) + " " + event;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string::size_type at = line.rfind(" @");
        if (at == std::string::npos)
            return -1;
        return atof(line.c_str() + at + 2) * 1e3;
    }
    return -1;
}

static ClickTiming one_click(BenchPage *page, BenchBrowser *browser, Display *sender,
                             const std::string &log)
{
    ClickTiming timing;
    NPP_t npp{};
    NPStream stream{};
    browser->funcs.newp(const_cast<char *>("application/x-orx"), &npp, NP_EMBED, 0, nullptr,
                        nullptr, nullptr);
    PluginInstance *inst = bench_record(&npp);
    if (!inst)
        return timing;
    browser->funcs.setwindow(&npp, &page->np_window);
    bench_stream_file(browser, &npp, &stream, 4096);
    bench_page_settle(page, 30);

    XEvent press;
    memset(&press, 0, sizeof press);
    press.xbutton.type = ButtonPress;
    press.xbutton.window = page->window;
    press.xbutton.root = DefaultRootWindow(sender);
    press.xbutton.x = 20;
    press.xbutton.y = 20;
    press.xbutton.button = Button1;
    press.xbutton.same_screen = True;

    double launched_at = -1;
    double pressed_at = bench_now_ms();
    XSendEvent(sender, page->window, False, ButtonPressMask, &press);
    XFlush(sender);
    bench_page_pump_until(page, [&] {
        if (inst->launch_state != LAUNCH_LAUNCHED)
            return false;
        launched_at = bench_now_ms();
        return true;
    }, 5000);

    /* The plug-in may see the windows before the engine, which logs them
       after its XSync, has written its line. */
    pid_t engine = inst->engine_pid;
    double window_line = -1;
    for (int i = 0; i < 500 && window_line < 0 && engine > 0; i++) {
        window_line = logged_at(log, engine, "window ");
        if (window_line < 0)
            usleep(2000);
    }
    double start_line = logged_at(log, engine, "start");
    if (launched_at >= 0 && start_line >= 0 && window_line >= 0) {
        timing.ok = true;
        timing.launched_ms = launched_at - pressed_at;
        timing.engine_start_ms = start_line - pressed_at;
        timing.engine_own_ms = window_line - start_line;
        timing.window_ms = window_line - pressed_at;
    } else {
        fprintf(stderr, "click_to_embed: engine %d: %s\n", static_cast<int>(engine),
                launched_at < 0 ? "the instance never reached LAUNCH_LAUNCHED"
                                : "its log lacks the start or window line");
    }

    NPSavedData *saved = nullptr;
    browser->funcs.destroy(&npp, &saved);
    browser_free_saved(saved);
    bench_end_engine(engine);
    bench_page_settle(page, 20);
    return timing;
}

struct CaseFigures {
    std::vector<double> launched, engine_start, engine_own, window, adds;
    int failed = 0;
};

static CaseFigures run_case(BenchPage *page, BenchBrowser *browser, Display *sender,
                            const std::string &log, const char *window_delay, bool after_wait)
{
    CaseFigures figures;
    if (window_delay)
        setenv("ORXENG_WINDOW_DELAY_MS", window_delay, 1);
    else
        unsetenv("ORXENG_WINDOW_DELAY_MS");
    for (int i = 0; i < repetitions; i++) {
        ClickTiming t = one_click(page, browser, sender, log);
        if (!t.ok) {
            figures.failed++;
            continue;
        }
        figures.launched.push_back(t.launched_ms);
        figures.engine_start.push_back(t.engine_start_ms);
        figures.engine_own.push_back(t.engine_own_ms);
        figures.window.push_back(t.window_ms);
        figures.adds.push_back(after_wait ? t.launched_ms - t.window_ms
                                          : t.launched_ms - (t.engine_own_ms + fixed_wait_ms));
    }
    unsetenv("ORXENG_WINDOW_DELAY_MS");
    return figures;
}

// The median click by what the plug-in added. Not the best: the engine
// stamps a line a little after the event (its window exists on the server
// before its XSync returns and the line is written), so the least figure is
// the one the engine stamped latest, not the plug-in's fastest.
static size_t median_click(const CaseFigures &f)
{
    std::vector<size_t> order(f.adds.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return f.adds[x] < f.adds[y]; });
    return order[order.size() / 2];
}

static void print_case(const char *title, const CaseFigures &f)
{
    printf("%-40s %10.2f %12.2f %12.2f %12.2f %10.2f %5d\n", title, bench_median(f.launched),
           bench_median(f.engine_start), bench_median(f.engine_own), bench_median(f.window),
           bench_median(f.adds), f.failed);
}

int main()
{
    const char *direct = getenv("DISPLAY");
    if (!direct || !*direct) {
        fprintf(stderr, "click_to_embed: DISPLAY is not set\n");
        return 2;
    }
    bench_use_engine_folder();
    char log[] = "/tmp/nporx-bench-clicks-XXXXXX";
    int fd = mkstemp(log);
    if (fd < 0)
        return 2;
    close(fd);
    setenv("ORXENG_LOG", log, 1);
    setenv("ORXENG_LOG_TIMES", "1", 1);

    BenchPage page;
    Display *sender = XOpenDisplay(direct);
    if (!sender || !bench_page_open(&page, direct, 400, 300)) {
        fprintf(stderr, "click_to_embed: cannot open the display %s\n", direct);
        return 2;
    }
    BenchBrowser browser;
    if (!bench_browser_start(&browser, &page)) {
        fprintf(stderr, "click_to_embed: NP_Initialize failed\n");
        return 1;
    }

    CaseFigures at_once = run_case(&page, &browser, sender, log, nullptr, false);
    CaseFigures later = run_case(&page, &browser, sender, log, "150", true);

    NP_Shutdown();
    bench_module_unload();
    bench_page_close(&page);
    XCloseDisplay(sender);
    unlink(log);

    printf("Click to engine embedded, idle local server %s; medians of %d clicks (ms)\n", direct,
           repetitions);
    printf("engine times from its own log (CLOCK_MONOTONIC, as this program's clock)\n\n");
    printf("%-40s %10s %12s %12s %12s %10s %5s\n", "engine", "launched", "engine main",
           "engine own", "window made", "adds", "fail");
    print_case("windows at once (adds: - own - 100 ms)", at_once);
    print_case("windows after 150 ms (adds: - window)", later);
    printf("\nlaunched: press -> LAUNCH_LAUNCHED; engine main: press -> the engine's first log "
           "line;\nengine own: its first log line -> its window line; window made: press -> "
           "window line\n\n");

    if (at_once.launched.empty() || later.launched.empty()) {
        fprintf(stderr, "click_to_embed: no click reached LAUNCH_LAUNCHED\n");
        return 1;
    }
    size_t a = median_click(at_once), b = median_click(later);
    FigureRow first;
    first.figure = "click to embedded (engine windows at once)";
    first.measured = bench_format("%.2f ms", at_once.launched[a]);
    double anchor = at_once.engine_own[a] + fixed_wait_ms;
    first.anchor = "engine own " + bench_format("%.2f", at_once.engine_own[a]) + " + 100 ms";
    first.ratio = at_once.launched[a] / anchor;
    first.goal = "plug-in adds <= 5 ms (adds " + bench_format("%.2f ms)", at_once.adds[a]);
    first.kind = GOAL_TIME;
    first.met = at_once.adds[a] <= goal_ms && at_once.failed == 0;
    print_figure(first);

    FigureRow second;
    second.figure = "click to embedded (engine windows after the wait)";
    second.measured = bench_format("%.2f ms", later.launched[b]);
    second.anchor = "engine window made " + bench_format("%.2f ms", later.window[b]);
    second.ratio = later.launched[b] / later.window[b];
    second.goal = "plug-in adds <= 5 ms (adds " + bench_format("%.2f ms)", later.adds[b]);
    second.kind = GOAL_TIME;
    second.met = later.adds[b] <= goal_ms && later.failed == 0;
    print_figure(second);
    return 0;
}
