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
// which made the trees). Those questions ride with the levels.
//
// Round trips are counted by the relay (server answers that follow client
// requests on the searching connection, which selects no events) and, as a
// cross-check, derived from the time per search. Goal: at most D + 1 round
// trips, the same window as the walk.
//
// Then trees that another client may hang under the area, beyond the
// search's bounds (window_search.h: levels, windows of a level, windows in
// all): a 100,000-deep chain, a 100,000-wide fan, 1,000 windows 50 levels
// deep with "Orxeng_scroll" at the bottom, and the bounds filled (chains
// side by side, as many windows on every level as the search looks at in
// all, down to one level beyond its deepest). No window of theirs is
// taken; each search costs at most the bounds' depth + 1 round trips and
// about what the search of 1,000 windows at the deepest level within the
// bounds costs, through the relay and on the server directly (FIGURE rows
// for scripts/perf.sh).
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

#include "bench_figures.h"
#include "own_xvfb.h"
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

Window new_area(Display *display)
{
    return XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
}

// One unnamed window below the other, levels deep. The server takes time
// that grows with the square of the depth to make them: half a minute for
// 100,000 levels.
Window build_chain(Display *display, int levels)
{
    Window area = new_area(display);
    Window w = area;
    for (int i = 0; i < levels; i++)
        w = XCreateSimpleWindow(display, w, 0, 0, 10, 10, 0, 0, 0);
    XSync(display, False);
    return area;
}

// Unnamed windows side by side right below the area.
Window build_fan(Display *display, int width)
{
    Window area = new_area(display);
    for (int i = 0; i < width; i++)
        XCreateSimpleWindow(display, area, 0, 0, 10, 10, 0, 0, 0);
    XSync(display, False);
    return area;
}

// Chains side by side, one level longer than the search looks, and as many
// as make its levels below the area hold all the windows it looks at (the
// bounds give the shape: the count of windows is not asked for).
const int filled_chains = ENGINE_WINDOW_SEARCH_WINDOWS / ENGINE_WINDOW_SEARCH_DEPTH;

Window build_filled_bounds(Display *display, int)
{
    Window area = new_area(display);
    for (int i = 0; i < filled_chains; i++) {
        Window w = area;
        for (int level = 0; level <= ENGINE_WINDOW_SEARCH_DEPTH; level++)
            w = XCreateSimpleWindow(display, w, 0, 0, 10, 10, 0, 0, 0);
    }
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

// A tree beyond the search's bounds, measured against the search of 1,000
// windows at the deepest level within them.
struct BeyondShape {
    const char *name;
    int windows; // below the area
    Window (*build)(Display *display, int windows);
};

Window build_deep_tree(Display *display, int windows)
{
    return build_tree(display, TreeShape{windows, 50});
}

// The search of the tree on the server directly, as on the browser's own
// machine: the median of several.
double local_ms(Display *display, Window area)
{
    std::vector<double> times;
    for (int i = 0; i < 9; i++) {
        double start = bench_now_ms();
        checked_search(display, area);
        times.push_back(bench_now_ms() - start);
    }
    return bench_median(times);
}

void print_beyond_bounds(Display *direct, Display *far, const XRelay &relay)
{
    const BeyondShape shapes[] = {
        {"100000-deep chain", 100000, build_chain},
        {"100000-wide fan", 100000, build_fan},
        {"1000 windows, depth 50, engine's window at the bottom", 1000, build_deep_tree},
        {"the bounds filled", filled_chains * (ENGINE_WINDOW_SEARCH_DEPTH + 1), build_filled_bounds},
    };
    const int limit = ENGINE_WINDOW_SEARCH_DEPTH + 1;
    Window anchor_area = build_tree(direct, TreeShape{1000, ENGINE_WINDOW_SEARCH_DEPTH});
    Measure anchor = measure(checked_search, far, anchor_area, relay, 5);
    double anchor_local = local_ms(direct, anchor_area);
    XDestroyWindow(direct, anchor_area);
    XSync(direct, False);
    const std::string anchor_text = "1000 windows, depth " + std::to_string(ENGINE_WINDOW_SEARCH_DEPTH) +
                                    ": " + bench_format("%.0f rt, ", anchor.round_trips) +
                                    bench_format("%.1f ms", anchor.ms);
    const std::string anchor_local_text = "1000 windows, depth " +
                                          std::to_string(ENGINE_WINDOW_SEARCH_DEPTH) + " " +
                                          bench_format("%.3f ms", anchor_local);

    printf("\nTrees beyond the bounds (%d levels, %d windows a level, %d in all), no window of theirs taken;\n"
           "anchor: %s (%s locally)\n",
           ENGINE_WINDOW_SEARCH_DEPTH, ENGINE_WINDOW_SEARCH_LEVEL_WIDTH, ENGINE_WINDOW_SEARCH_WINDOWS,
           anchor_text.c_str(), anchor_local_text.c_str());
    for (const BeyondShape &shape : shapes) {
        Window area = shape.build(direct, shape.windows);
        Measure now = measure(checked_search, far, area, relay, 5);
        double now_local = local_ms(direct, area);
        XDestroyWindow(direct, area);
        XSync(direct, False);
        printf("tree: %-55s %7.0f rt %9.1f ms   locally %7.3f ms   %s\n", shape.name, now.round_trips, now.ms,
               now_local, now.found == None ? "nothing taken" : "a window taken");

        FigureRow row;
        row.figure = std::string("window search, ") + shape.name;
        row.measured = bench_format("%.0f rt, ", now.round_trips) + bench_format("%.1f ms", now.ms);
        row.anchor = anchor_text;
        row.ratio = anchor.ms > 0 ? now.ms / anchor.ms : -1;
        row.goal = "<= " + std::to_string(limit) + " rt, <= 2x anchor, none taken";
        row.kind = GOAL_RATIO;
        row.met = now.round_trips <= limit && row.ratio >= 0 && row.ratio <= 2.0 && now.found == None;
        print_figure(row);

        FigureRow time;
        time.figure = std::string("time: window search, ") + shape.name;
        time.measured = bench_format("%.3f ms", now_local);
        time.anchor = anchor_local_text;
        time.ratio = anchor_local > 0 ? now_local / anchor_local : -1;
        time.goal = "<= 5 ms";
        time.kind = GOAL_TIME;
        time.met = now_local <= 5.0;
        print_figure(time);
    }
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
        xvfb = start_own_xvfb(&server);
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
        const int deepest = ENGINE_WINDOW_SEARCH_DEPTH;
        const TreeShape shapes[] = {{10, 2},   {10, 5},   {10, deepest},   {100, 2},   {100, 5},
                                    {100, deepest}, {1000, 2}, {1000, 5}, {1000, deepest}};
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
        print_beyond_bounds(direct, far, relay);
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
