// Round trips and time of the engine-window search on a display reached
// through a relay that delays each direction by 2 ms, as an X server across
// a network would. The anchor is the walk the search replaces: a name fetch
// and a tree query per window, each waiting for its reply, inside the error
// trap. Trees of N windows under the plug-in area, of depth D, hold the
// engine's "Orxeng_scroll" window as the last window in pre-order, at the
// deepest level, so that both searches must look at every level.
//
// The search measured is the one the status update runs: it also asks the
// X-Resource extension which process made the windows, and takes the
// engine's window only from the engine's process (here the bench's own,
// which made the trees). Those questions ride with the level batches.
//
// Round trips are counted by the relay (server answers that follow client
// requests on the searching connection, which selects no events) and, as a
// cross-check, derived from the time per search. Goal: at most D + 1 round
// trips, the same window as the walk.
//
// usage: bench_window_search [delay-ms]
// Uses $DISPLAY, or starts an Xvfb of its own when DISPLAY is not set.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "engine/window_search.h"
#include "x_relay.h"

namespace {

double seconds_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The walk as it was: depth first, pre-order, one name fetch and one tree
// query per window, each a round trip of its own.
Window walk_tree(Display *display, Window window)
{
    char *name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        bool match = strcmp(name, ENGINE_WINDOW_NAME) == 0;
        XFree(name);
        if (match)
            return window;
    }
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return None;
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; i++)
        found = walk_tree(display, children[i]);
    if (children)
        XFree(children);
    return found;
}

static int ignore_x_error(Display *, XErrorEvent *) { return 0; }

// The walk under an error trap, as a plug-in that syncs around requests on
// another process's windows would make it: a round trip at each end.
Window recursive_walk(Display *display, Window window)
{
    XSync(display, False);
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    Window found = walk_tree(display, window);
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

struct TreeShape {
    int windows; // below the area
    int depth;   // levels below the area
};

// Builds the tree under a new unmapped area window: each level gets its
// share of the windows, spread over the windows of the level above, and a
// spine of one window per level, created last among its siblings, ends in
// the engine's window at the deepest level.
Window build_tree(Display *display, const TreeShape &shape)
{
    Window area = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    std::vector<Window> above = {area};
    Window spine = area;
    int fillers = shape.windows - shape.depth;
    for (int level = 1; level <= shape.depth; level++) {
        int here = fillers / shape.depth + (level <= fillers % shape.depth ? 1 : 0);
        std::vector<Window> this_level;
        for (int i = 0; i < here; i++) {
            Window parent = above[static_cast<size_t>(i) % above.size()];
            this_level.push_back(XCreateSimpleWindow(display, parent, 0, 0, 10, 10, 0, 0, 0));
        }
        spine = XCreateSimpleWindow(display, spine, 0, 0, 10, 10, 0, 0, 0);
        this_level.push_back(spine);
        above = this_level;
    }
    XStoreName(display, spine, ENGINE_WINDOW_NAME);
    XSync(display, False);
    return area;
}

struct Measure {
    double round_trips = 0; // counted by the relay, per search
    double ms = 0;          // wall time per search
    Window found = None;
};

// One round trip through the relay as it runs now: the median of a few
// XSync calls, relay and scheduling costs included.
double round_trip_ms(Display *display)
{
    std::vector<double> times;
    for (int i = 0; i < 21; i++) {
        double start = seconds_now();
        XSync(display, False);
        times.push_back(seconds_now() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2] * 1000.0;
}

// The status update's search: the engine's window two levels below the
// area or deeper, made by the engine's process.
Window checked_search(Display *display, Window area)
{
    const EngineWindowRule rule = {2, static_cast<int32_t>(getpid()), 0};
    return find_engine_window_by_rule(display, area, &rule, nullptr);
}

typedef Window (*SearchFunction)(Display *, Window);

Measure measure(SearchFunction search, Display *display, Window area, const XRelay &relay, int repetitions)
{
    std::vector<double> times;
    Measure result;
    uint64_t exchanges = 0;
    for (int i = 0; i < repetitions; i++) {
        uint64_t before = relay.counts().exchanges;
        double start = seconds_now();
        result.found = search(display, area);
        times.push_back(seconds_now() - start);
        exchanges += relay.counts().exchanges - before;
    }
    std::sort(times.begin(), times.end());
    result.ms = times[times.size() / 2] * 1000.0;
    result.round_trips = static_cast<double>(exchanges) / repetitions;
    return result;
}

// An Xvfb of the bench's own, for a machine without a display.
pid_t start_xvfb(std::string *display_name)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {0};
    ssize_t got = pid > 0 ? read(fds[0], buffer, sizeof buffer - 1) : -1;
    close(fds[0]);
    if (got <= 0) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    *display_name = ":" + std::string(buffer, strcspn(buffer, "\n"));
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    double delay_ms = argc > 1 ? atof(argv[1]) : 2.0;
    if (delay_ms <= 0) {
        fprintf(stderr, "usage: %s [delay-ms]\n", argv[0]);
        return 2;
    }
    pid_t xvfb = -1;
    std::string server = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    if (server.empty()) {
        xvfb = start_xvfb(&server);
        if (xvfb < 0) {
            fprintf(stderr, "window_search_bench: no DISPLAY and no Xvfb\n");
            return 1;
        }
    }
    int status = 1;
    Display *direct = XOpenDisplay(server.c_str());
    XRelay relay;
    Display *far = nullptr;
    if (!direct) {
        fprintf(stderr, "window_search_bench: cannot open %s\n", server.c_str());
    } else if (!relay.start(server, delay_ms)) {
        fprintf(stderr, "window_search_bench: relay: %s\n", relay.error().c_str());
    } else if (!(far = XOpenDisplay(relay.display_name().c_str()))) {
        fprintf(stderr, "window_search_bench: cannot open the relay's display %s\n", relay.display_name().c_str());
    } else {
        status = 0;
        const TreeShape shapes[] = {{10, 2}, {10, 5}, {10, 10}, {100, 2}, {100, 5}, {100, 10},
                                    {1000, 2}, {1000, 5}, {1000, 10}, {1000, 50}};
        double trip_ms = round_trip_ms(far);
        printf("Engine-window search through a relay with %.1f ms each way (one round trip measured: %.2f ms)\n",
               delay_ms, trip_ms);
        int opcode = 0, event = 0, error = 0;
        bool resources = XQueryExtension(far, "X-Resource", &opcode, &event, &error);
        printf("the engine's window is the last in pre-order, at the deepest level; goal: at most D + 1 round "
               "trips\nthe search checks which process made the windows: X-Resource %s\n\n",
               resources ? "present" : "absent (by name and depth only)");
        printf("%6s %4s | %-24s | %-24s | %5s | %7s %7s | %s\n", "N", "D", "recursive walk (anchor)",
               "level-by-level search", "D+1", "trips", "time", "verdict");
        printf("%6s %4s | %7s %6s %9s | %7s %6s %9s | %5s | %7s %7s |\n", "", "", "trips", "(time)", "ms",
               "trips", "(time)", "ms", "", "ratio", "ratio");
        int met = 0, rows = 0;
        for (const TreeShape &shape : shapes) {
            Window area = build_tree(direct, shape);
            Measure now = measure(checked_search, far, area, relay, 5);
            Measure before = measure(recursive_walk, far, area, relay, shape.windows >= 1000 ? 1 : 3);
            int limit = shape.depth + 1;
            bool same = now.found == before.found && now.found != None;
            bool goal = same && now.round_trips <= limit;
            met += goal;
            rows++;
            printf("%6d %4d | %7.0f %6.0f %9.1f | %7.0f %6.0f %9.1f | %5d | %6.0fx %6.0fx | %s%s\n",
                   shape.windows, shape.depth, before.round_trips, before.ms / trip_ms, before.ms,
                   now.round_trips, now.ms / trip_ms, now.ms, limit,
                   now.round_trips > 0 ? before.round_trips / now.round_trips : 0.0,
                   now.ms > 0 ? before.ms / now.ms : 0.0, goal ? "goal met" : "goal NOT met",
                   same ? "" : " (another window than the walk's)");
            fflush(stdout);
            XDestroyWindow(direct, area);
            XSync(direct, False);
        }
        printf("\n%d of %d rows meet the goal. trips: counted by the relay; (time): time per search / one "
               "round trip;\nratios: recursive walk / level-by-level search\n",
               met, rows);
    }
    if (far)
        XCloseDisplay(far);
    relay.stop();
    if (direct)
        XCloseDisplay(direct);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return status;
}
