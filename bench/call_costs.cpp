// What each browser call of a page's life costs the browser's GUI thread:
// X requests, X round trips and time.
//
// One page life, on an Xt page with one plug-in area: NPP_New, the first
// and a repeated NPP_SetWindow, the stream of a 4 KiB connection file
// (NPP_NewStream, NPP_Write, NPP_DestroyStream, no launch: auto-start is
// off), the status update in each launch state, an exposure series and its
// repaint, the click that starts the engine, and NPP_Destroy with the
// engine embedded; then a later page on the same display, whose first
// binding finds what Xt and the module learnt of the display with the
// first. The stand-in engine makes its windows 300 ms after its start, so
// the status update is seen before and after they exist; the update that
// finds them also asks which process made them (X-Resource), with the
// levels of its search, and NPP_SetWindow with the engine embedded asks it
// again for the remembered window.
//
// One whole embedded page is the sum of the calls a user's page is made of
// (the first binding, the stream's end, the click, the status update that
// finds the engine's window, NPP_Destroy), counted in the relayed lives
// and once more through a relay of 20 ms each way, as a remote display
// over a wide-area link would add (there the engine makes its windows
// later, after the slower calls before the search).
//
// How each figure is counted, around every call:
//   requests    the page connection's request number after the call less
//               before it: every request the call issued, through Xlib or
//               through XCB on Xlib's connection;
//   round trips the page's connection goes through a relay (bench/x_relay)
//               that holds every chunk for 2 ms each way and counts the
//               times the server answered after the client spoke; the
//               connection is synchronised and quiet before the call, and
//               an XSync after it (one exchange, taken off) pushes out what
//               the call left queued. Events the server sends back unasked
//               could add to the count, so it is checked against the time:
//               (time through the relay - time direct) / (2 x 2 ms) estimates
//               the waits independently (an upper bound: the relay's
//               thread is not always on time on a loaded machine). Three
//               relayed lives: the most round trips, with the best time of
//               the lives that needed that many. Before the lives the
//               relay's counting is checked on requests of known cost;
//   time        on the idle local server (no relay), best of several lives;
//               each life starts from the module state of a fresh load;
//               its anchor is one XSync round trip on the same server.
// The click that starts the engine holds the fixed 100 ms wait: the time it
// spends in sleeping calls (see wait_timer.h; select, nanosleep and the
// like, not poll, in which XCB waits for replies) is taken off for its
// figure.
// The font set alone: Xlib's XCreateFontSet of the default pattern that
// Xt's conversion of the fontSet resource asks for, on a fresh connection
// through the same relay (Xt keeps a converted font set for its display,
// so only a display's first binding pays for it), in the C locale the page
// lives run in and in C.UTF-8: the share of the first binding that is
// Xlib's, one request at a time, and no question of the plug-in's.
// Exposure series: three Expose events (counts 2, 1, 0) sent to the area by
// another client; the repaints are the redraw timer's firings seen while
// the page runs on for 400 ms, checked by the requests of the series over
// the requests of one paint.
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_page.h"
#include "session/area.h"
#include "plugin/xt_handlers.h"
#include "session/status.h"
#include "wait_timer.h"
#include "x_relay.h"

static const double relay_delay_ms = 2.0;
static const int timed_lives = 7;
static const int relayed_lives = 3;
static const double time_goal_ms = 1.0;
static const char engine_window_delay[] = "300";
/* Through the slow link the calls before the window search take longer
   than that: the engine waits until they are done. */
static const char slow_engine_window_delay[] = "1500";

struct CallSample {
    long requests = 0;
    long round_trips = -1; // -1: not counted (no relay)
    double ms = 0;
};

// One life's figures, by call name, in the order measured.
struct LifeFigures {
    std::vector<std::string> order;
    std::map<std::string, CallSample> calls;
    int repaints = -1;
    double click_wait_ms = 0; // the click's time in sleeping calls
    long series_requests = 0;
    bool complete = false;
    std::string failure;
};

struct Meter {
    BenchPage *page;
    XRelay *relay; // null for the direct run
    LifeFigures *life;
};

// Runs what the previous step left (events, due timers), then synchronises.
static void quiet(BenchPage *page)
{
    XSync(page->display, False);
    while (XtAppPending(page->app) & XtIMXEvent)
        XtAppProcessEvent(page->app, XtIMXEvent);
    XSync(page->display, False);
}

// dispatch: run the events that came in before the call first (false: keep
// them queued, so that the call sees the state before their handlers ran).
template <typename F>
static void measure(Meter *m, const std::string &name, F call, bool dispatch = true)
{
    Display *display = m->page->display;
    if (dispatch)
        quiet(m->page);
    else
        XSync(display, False);
    uint64_t exchanges_before = m->relay ? m->relay->counts().exchanges : 0;
    unsigned long requests_before = XNextRequest(display);
    double start = bench_now_ms();
    call();
    double elapsed = bench_now_ms() - start;
    /* Xlib learns the sequence numbers of requests sent through XCB on its
       connection when it next sends one itself: the number is read after
       the XSync, and the XSync's own request taken off. */
    XSync(display, False);
    unsigned long requests_after = XNextRequest(display) - 1;
    CallSample sample;
    sample.requests = static_cast<long>(requests_after - requests_before);
    sample.ms = elapsed;
    if (m->relay) {
        uint64_t exchanges_after = m->relay->counts().exchanges;
        sample.round_trips = static_cast<long>(exchanges_after - exchanges_before) - 1;
    }
    m->life->order.push_back(name);
    m->life->calls[name] = sample;
}

static bool log_has_window_line(const std::string &log, pid_t pid)
{
    std::ifstream in(log);
    std::string prefix = std::to_string(pid) + " window ";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

static void send_expose_series(const char *direct_display, Window window, unsigned width,
                               unsigned height)
{
    Display *other = XOpenDisplay(direct_display);
    if (!other)
        return;
    const int count = 3;
    for (int i = 0; i < count; i++) {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.xexpose.type = Expose;
        event.xexpose.display = other;
        event.xexpose.window = window;
        event.xexpose.x = static_cast<int>(i * width / count);
        event.xexpose.width = static_cast<int>(width / count);
        event.xexpose.height = static_cast<int>(height);
        event.xexpose.count = count - 1 - i;
        XSendEvent(other, window, False, ExposureMask, &event);
    }
    XSync(other, False);
    XCloseDisplay(other);
}

// Names of the calls, in a page's order.
static const char call_new[] = "NPP_New";
static const char call_bind_first[] = "NPP_SetWindow, first";
static const char call_bind_again[] = "NPP_SetWindow, repeated";
static const char call_new_stream[] = "NPP_NewStream";
static const char call_write[] = "NPP_Write, 4 KiB";
static const char call_end_stream[] = "NPP_DestroyStream, no launch";
static const char call_update_start[] = "status update, LAUNCH_START";
static const char call_paint[] = "paint_status (one paint)";
static const char call_expose_event[] = "exposure event (not the last)";
static const char call_repaint[] = "repaint after an exposure series";
static const char call_click[] = "click: launch (holds the 100 ms wait)";
static const char call_update_init[] = "status update, LAUNCH_INITIALIZE, no engine window";
static const char call_update_found[] = "status update, LAUNCH_INITIALIZE, window appears, maker checked";
static const char call_update_launched[] = "status update, LAUNCH_LAUNCHED";
static const char call_bind_engine[] = "NPP_SetWindow, repeated, engine embedded";
static const char call_destroy[] = "NPP_Destroy, engine embedded";
static const char call_bind_later_page[] = "NPP_SetWindow, first, a later page of the display";

// One embedded page, as a user meets it: its window bound, its file
// streamed, a click, the engine's window found, the page left.
static const char *const whole_page_calls[] = {call_bind_first, call_end_stream, call_click,
                                               call_update_found, call_destroy};
static const char whole_page[] = "one whole embedded page";
static const long whole_page_goal = 10;
static const double slow_link_delay_ms = 20.0;

// The goals in round trips of the calls a page's life is made of.
static const struct {
    const char *call;
    long most;
} round_trip_goals[] = {
    {call_bind_first, 3},      {call_bind_later_page, 3}, {call_bind_engine, 2},
    {call_end_stream, 1},      {call_click, 2},           {call_update_found, 3},
    {call_destroy, 1},
};

static const char default_font_set[] = "*-fixed-medium-*-14-*";

struct FontSetCost {
    long round_trips = -1; // through the relay; -1: not measured
    double ms = 0;         // on the local server
    bool created = false;
};

// Round trips (through relay) or time (relay null) of one XCreateFontSet on
// a connection of its own to display_name, in the given locale.
static void font_set_alone(const char *display_name, XRelay *relay, const char *locale,
                           FontSetCost *cost)
{
    std::string saved = setlocale(LC_CTYPE, nullptr);
    if (!setlocale(LC_CTYPE, locale) || !XSupportsLocale()) {
        setlocale(LC_CTYPE, saved.c_str());
        return;
    }
    Display *display = XOpenDisplay(display_name);
    if (display) {
        XSync(display, False);
        uint64_t before = relay ? relay->counts().exchanges : 0;
        double start = bench_now_ms();
        char **missing = nullptr;
        int missing_count = 0;
        char *default_string = nullptr;
        XFontSet font_set = XCreateFontSet(display, default_font_set, &missing, &missing_count,
                                           &default_string);
        double elapsed = bench_now_ms() - start;
        XSync(display, False);
        if (relay)
            cost->round_trips = static_cast<long>(relay->counts().exchanges - before) - 1;
        cost->ms = elapsed;
        cost->created = font_set != nullptr;
        if (missing)
            XFreeStringList(missing);
        if (font_set)
            XFreeFontSet(display, font_set);
        XCloseDisplay(display);
    }
    setlocale(LC_CTYPE, saved.c_str());
}

static void page_life(const char *page_display, const char *direct_display, XRelay *relay,
                      LifeFigures *life, const char *window_delay = engine_window_delay)
{
    BenchPage page;
    if (!bench_page_open(&page, page_display, 400, 300)) {
        life->failure = std::string("cannot open the page on ") + page_display;
        return;
    }
    BenchBrowser browser;
    if (!bench_browser_start(&browser, &page)) {
        life->failure = "NP_Initialize failed";
        bench_page_close(&page);
        return;
    }
    Meter m = {&page, relay, life};
    NPP_t npp{};
    NPStream stream{};
    NPWindow *window = &page.np_window;

    measure(&m, call_new, [&] {
        browser.funcs.newp(const_cast<char *>("application/x-orx"), &npp, NP_EMBED, 0, nullptr,
                           nullptr, nullptr);
    });
    PluginInstance *inst = bench_record(&npp);
    if (!inst) {
        life->failure = "NPP_New made no instance";
        NP_Shutdown();
        bench_module_unload();
        bench_page_close(&page);
        return;
    }
    measure(&m, call_bind_first, [&] { browser.funcs.setwindow(&npp, window); });
    measure(&m, call_bind_again, [&] { browser.funcs.setwindow(&npp, window); });

    std::string bytes(4096, 'x');
    uint16_t stype = 0;
    measure(&m, call_new_stream, [&] {
        browser.funcs.newstream(&npp, const_cast<char *>("application/x-orx"), &stream, false,
                                &stype);
    });
    measure(&m, call_write, [&] { browser.funcs.write(&npp, &stream, 0, 4096, &bytes[0]); });
    measure(&m, call_end_stream,
            [&] { browser.funcs.destroystream(&npp, &stream, NPRES_DONE); });
    measure(&m, call_update_start, [&] { update_engine_status(inst); });
    measure(&m, call_paint, [&] { paint_status(inst); });

    XEvent expose;
    memset(&expose, 0, sizeof expose);
    expose.xexpose.type = Expose;
    expose.xexpose.display = page.display;
    expose.xexpose.window = page.window;
    expose.xexpose.width = 10;
    expose.xexpose.height = 10;
    expose.xexpose.count = 1;
    Boolean go_on = True;
    measure(&m, call_expose_event, [&] { on_expose(page.area, inst, &expose, &go_on); });
    measure(&m, call_repaint, [&] { redraw_timeout(inst, nullptr); });

    /* The series: dispatched by the page's own loop, as a browser runs it. */
    quiet(&page);
    send_expose_series(direct_display, page.window, 400, 300);
    unsigned long series_start = XNextRequest(page.display);
    int repaints = 0;
    bool timer_armed = false;
    double series_began = bench_now_ms();
    bench_page_pump_until(&page, [&] {
        if (inst->redraw_timer)
            timer_armed = true;
        else if (timer_armed) {
            timer_armed = false;
            repaints++;
        }
        return bench_now_ms() - series_began >= 400;
    }, 1000);
    life->series_requests = static_cast<long>(XNextRequest(page.display) - series_start);
    life->repaints = repaints;

    /* The engine: started by a click, its windows made 300 ms later. */
    char log[] = "/tmp/nporx-bench-log-XXXXXX";
    int log_fd = mkstemp(log);
    if (log_fd >= 0)
        close(log_fd);
    setenv("ORXENG_LOG", log, 1);
    setenv("ORXENG_WINDOW_DELAY_MS", window_delay, 1);
    XEvent press;
    memset(&press, 0, sizeof press);
    press.xbutton.type = ButtonPress;
    press.xbutton.display = page.display;
    press.xbutton.window = page.window;
    press.xbutton.button = Button1;
    measure(&m, call_click, [&] {
        wait_timer_begin();
        on_button_press(page.area, inst, &press, &go_on);
        life->click_wait_ms = wait_timer_end();
    });
    pid_t engine = inst->engine_pid;
    measure(&m, call_update_init, [&] { update_engine_status(inst); });
    double waited = bench_now_ms();
    while (engine > 0 && !log_has_window_line(log, engine) && bench_now_ms() - waited < 5000)
        usleep(2000);
    /* The engine's new windows are announced by SubstructureNotify events,
       whose handler would find them: they wait until this update ran. */
    measure(&m, call_update_found, [&] { update_engine_status(inst); }, false);
    bench_page_settle(&page, 60);
    measure(&m, call_update_launched, [&] { update_engine_status(inst); });
    if (inst->launch_state != LAUNCH_LAUNCHED)
        life->failure = "the engine's window was not found (launch state " +
                        std::to_string(inst->launch_state) + ")";
    measure(&m, call_bind_engine, [&] { browser.funcs.setwindow(&npp, window); });
    bench_page_settle(&page, 30);
    NPSavedData *saved = nullptr;
    measure(&m, call_destroy, [&] { browser.funcs.destroy(&npp, &saved); });
    browser_free_saved(saved);

    /* A later page on the same display, in the same area: what Xt and the
       module learnt of the display with the first page is known. */
    NPP_t later{};
    browser.funcs.newp(const_cast<char *>("application/x-orx"), &later, NP_EMBED, 0, nullptr,
                       nullptr, nullptr);
    if (bench_record(&later)) {
        measure(&m, call_bind_later_page, [&] { browser.funcs.setwindow(&later, window); });
        NPSavedData *later_saved = nullptr;
        browser.funcs.destroy(&later, &later_saved);
        browser_free_saved(later_saved);
    }

    bench_end_engine(engine);
    unsetenv("ORXENG_WINDOW_DELAY_MS");
    unsetenv("ORXENG_LOG");
    unlink(log);
    NP_Shutdown();
    bench_module_unload();
    bench_page_close(&page);
    life->complete = life->failure.empty();
}

// What the relay counts for requests of known cost, on a connection of its
// own that selects no events: XSync waits once, five XSyncs five times, a
// flushed request without a reply not at all.
static std::string relay_check(XRelay *relay)
{
    Display *display = XOpenDisplay(relay->display_name().c_str());
    if (!display)
        return "cannot connect through the relay";
    XSync(display, False);
    auto count = [&](const std::function<void()> &call) {
        uint64_t before = relay->counts().exchanges;
        call();
        XSync(display, False);
        return static_cast<long>(relay->counts().exchanges - before) - 1;
    };
    long one = count([&] { XSync(display, False); });
    long five = count([&] {
        for (int i = 0; i < 5; i++)
            XSync(display, False);
    });
    long none = count([&] {
        XNoOp(display);
        XFlush(display);
    });
    XCloseDisplay(display);
    std::string text = "XSync " + std::to_string(one) + ", five XSyncs " + std::to_string(five) +
                       ", a flushed XNoOp " + std::to_string(none);
    return one == 1 && five == 5 && none == 0 ? text + " (as expected)"
                                              : text + " (EXPECTED 1, 5, 0: counts unsound)";
}

static bool server_has_x_resource(const char *display_name)
{
    Display *display = XOpenDisplay(display_name);
    if (!display)
        return false;
    int opcode = 0, event = 0, error = 0;
    bool present = XQueryExtension(display, "X-Resource", &opcode, &event, &error);
    XCloseDisplay(display);
    return present;
}

static double sync_round_trip_ms(const char *display_name)
{
    Display *display = XOpenDisplay(display_name);
    if (!display)
        return 0;
    std::vector<double> times;
    for (int i = 0; i < 50; i++) {
        double start = bench_now_ms();
        XSync(display, False);
        times.push_back(bench_now_ms() - start);
    }
    XCloseDisplay(display);
    return bench_median(times);
}

int main()
{
    const char *direct = getenv("DISPLAY");
    if (!direct || !*direct) {
        fprintf(stderr, "call_costs: DISPLAY is not set\n");
        return 2;
    }
    bench_use_engine_folder();
    signal(SIGPIPE, SIG_IGN);

    XRelay relay;
    if (!relay.start(direct, relay_delay_ms)) {
        fprintf(stderr, "call_costs: relay: %s\n", relay.error().c_str());
        return 2;
    }
    std::string check = relay_check(&relay);
    std::vector<LifeFigures> relayed_runs(relayed_lives);
    for (LifeFigures &life : relayed_runs)
        page_life(relay.display_name().c_str(), direct, &relay, &life);
    FontSetCost font_set_c, font_set_utf8;
    font_set_alone(relay.display_name().c_str(), &relay, "C", &font_set_c);
    font_set_alone(relay.display_name().c_str(), &relay, "C.UTF-8", &font_set_utf8);
    relay.stop();
    {
        FontSetCost direct_c;
        font_set_alone(direct, nullptr, "C", &direct_c);
        font_set_c.ms = direct_c.ms;
    }

    XRelay slow_relay;
    LifeFigures slow;
    if (!slow_relay.start(direct, slow_link_delay_ms)) {
        fprintf(stderr, "call_costs: relay: %s\n", slow_relay.error().c_str());
        return 2;
    }
    page_life(slow_relay.display_name().c_str(), direct, &slow_relay, &slow,
              slow_engine_window_delay);
    slow_relay.stop();

    LifeFigures relayed = relayed_runs[0];
    /* Counts: the most any life needed (the first page of a fresh module
       may do more); time: the best among the lives with that count, as
       the relay's lateness only adds. */
    std::map<std::string, std::string> varying;
    for (const std::string &name : relayed.order) {
        CallSample &worst = relayed.calls[name];
        std::string seen;
        bool differ = false;
        for (const LifeFigures &life : relayed_runs) {
            if (!life.complete || !life.calls.count(name))
                continue;
            const CallSample &other = life.calls.at(name);
            differ |= other.round_trips != worst.round_trips || other.requests != worst.requests;
            seen += (seen.empty() ? "" : ", ") + std::to_string(other.round_trips) + " rt/" +
                    std::to_string(other.requests) + " req";
            if (other.round_trips > worst.round_trips) {
                worst = other; /* its time too: the time of those round trips */
            } else if (other.round_trips == worst.round_trips) {
                worst.requests = std::max(worst.requests, other.requests);
                worst.ms = std::min(worst.ms, other.ms);
            }
        }
        if (differ)
            varying[name] = seen;
    }

    std::vector<LifeFigures> lives(timed_lives);
    for (LifeFigures &life : lives)
        page_life(direct, direct, nullptr, &life);
    double sync_ms = sync_round_trip_ms(direct);

    if (!relayed.complete || !lives[0].complete || !slow.complete) {
        fprintf(stderr, "call_costs: the page life did not complete: %s\n",
                !relayed.complete ? relayed.failure.c_str()
                : !slow.complete  ? slow.failure.c_str()
                                  : lives[0].failure.c_str());
        return 1;
    }

    printf("X requests, round trips and time per call in one page's life\n");
    printf("round trips: page connection through a relay with %.0f ms each way; estimate = "
           "(relayed - direct time) / %.0f ms\n",
           relay_delay_ms, 2 * relay_delay_ms);
    printf("relay check, round trips counted: %s\n", check.c_str());
    printf("time: idle local server %s, best of %d lives; one XSync round trip there: %.3f ms\n",
           direct, timed_lives, sync_ms);
    printf("maker checked: the status update asks X-Resource which process made the engine's "
           "windows (%s)\n\n", server_has_x_resource(direct) ? "present" : "ABSENT: name and depth only");
    printf("%-64s %8s %11s %9s %11s %11s\n", "call", "requests", "round trips", "estimate",
           "relayed ms", "direct ms");

    std::vector<double> click_rest, click_waits;
    for (const LifeFigures &life : lives) {
        if (!life.complete)
            continue;
        click_rest.push_back(life.calls.at(call_click).ms - life.click_wait_ms);
        click_waits.push_back(life.click_wait_ms);
    }
    std::map<std::string, double> best_ms;
    for (const std::string &name : relayed.order) {
        std::vector<double> times;
        for (const LifeFigures &life : lives)
            if (life.complete && life.calls.count(name))
                times.push_back(life.calls.at(name).ms);
        best_ms[name] = bench_best(times);
        const CallSample &r = relayed.calls[name];
        double estimate = (r.ms - best_ms[name]) / (2 * relay_delay_ms);
        printf("%-64s %8ld %11ld %9.1f %11.2f %11.3f\n", name.c_str(), r.requests, r.round_trips,
               estimate, r.ms, best_ms[name]);
    }
    for (const auto &entry : varying)
        printf("note: the relayed lives differed in \"%s\" (%s); the most is shown\n",
               entry.first.c_str(), entry.second.c_str());
    long page_round_trips = 0, page_requests = 0, slow_round_trips = 0;
    double slow_ms = 0;
    for (const char *name : whole_page_calls) {
        page_round_trips += relayed.calls[name].round_trips;
        page_requests += relayed.calls[name].requests;
        slow_round_trips += slow.calls[name].round_trips;
        slow_ms += slow.calls[name].ms;
    }
    /* the fixed wait is no link's doing */
    slow_ms -= slow.click_wait_ms;
    printf("%-52s %8ld %11ld\n", whole_page, page_requests, page_round_trips);
    printf("the same page through a %.0f ms link (each way): %ld round trips, %.1f ms in its calls "
           "besides the fixed wait\n",
           slow_link_delay_ms, slow_round_trips, slow_ms);
    printf("\nclick: %.3f ms besides %.2f ms in the fixed wait (best; median %.3f ms)\n",
           bench_best(click_rest), bench_median(click_waits), bench_median(click_rest));
    printf("exposure series of 3 events: %d repaint(s), %ld requests (one paint: %ld)\n",
           relayed.repaints, relayed.series_requests, relayed.calls[call_paint].requests);
    printf("\n");

    // Round trips: the three goals, and every call for the record.
    for (const std::string &name : relayed.order) {
        const CallSample &r = relayed.calls[name];
        FigureRow row;
        row.figure = "X round trips: " + name;
        row.measured = std::to_string(r.round_trips) + " rt, " + std::to_string(r.requests) + " req";
        row.anchor = "via 2 ms relay " + bench_format("%.2f ms", r.ms);
        long most = -1;
        for (const auto &goal : round_trip_goals)
            if (name == goal.call)
                most = goal.most;
        if (most >= 0) {
            row.goal = "<= " + std::to_string(most) + " rt";
            row.kind = GOAL_COUNT;
            row.met = r.round_trips <= most;
            if (name == call_bind_first && font_set_c.round_trips >= 0)
                row.anchor = "font set alone " + std::to_string(font_set_c.round_trips) + " rt";
        } else if (name == call_update_launched) {
            row.goal = "no X request";
            row.kind = GOAL_COUNT;
            row.met = r.requests == 0;
        } else if (name == call_bind_again) {
            const CallSample &first = relayed.calls[call_bind_first];
            row.anchor = "first binding " + std::to_string(first.round_trips) + " rt";
            row.ratio = first.round_trips > 0
                            ? static_cast<double>(r.round_trips) / first.round_trips
                            : -1;
            row.goal = "<= first binding";
            row.kind = GOAL_COUNT;
            row.met = r.round_trips <= first.round_trips;
        }
        print_figure(row);
    }
    /* The first binding of a display holds Xt's conversion of the font set,
       whose round trips are Xlib's, one request after another: the
       binding's own questions travel with its first one. */
    const CallSample &first_binding = relayed.calls[call_bind_first];
    if (font_set_c.round_trips >= 0) {
        FigureRow own;
        own.figure = "X round trips: NPP_SetWindow, first, besides the font set conversion";
        long besides = first_binding.round_trips - font_set_c.round_trips;
        own.measured = std::to_string(besides) + " rt";
        own.anchor = "first binding " + std::to_string(first_binding.round_trips) +
                     " rt, font set " + std::to_string(font_set_c.round_trips) + " rt";
        own.goal = "<= 3 rt";
        own.kind = GOAL_COUNT;
        own.met = besides <= 3;
        print_figure(own);
    }
    const struct {
        const char *locale;
        const FontSetCost *cost;
    } font_set_rows[] = {{"C", &font_set_c}, {"C.UTF-8", &font_set_utf8}};
    for (const auto &entry : font_set_rows) {
        if (entry.cost->round_trips < 0)
            continue;
        FigureRow alone;
        alone.figure = std::string("X round trips: the font set conversion alone, ") +
                       entry.locale + " locale";
        alone.measured = std::to_string(entry.cost->round_trips) + " rt" +
                         (entry.cost->created ? "" : " (no font set)");
        alone.anchor = std::string("XCreateFontSet \"") + default_font_set + "\"";
        alone.goal = "-";
        print_figure(alone);
    }
    FigureRow page_row;
    page_row.figure = std::string("X round trips: ") + whole_page;
    page_row.measured =
        std::to_string(page_round_trips) + " rt, " + std::to_string(page_requests) + " req";
    page_row.anchor = "bind, stream, click, found, destroy";
    page_row.goal = "<= " + std::to_string(whole_page_goal) + " rt";
    page_row.kind = GOAL_COUNT;
    page_row.met = page_round_trips <= whole_page_goal;
    print_figure(page_row);

    /* On a link of 20 ms each way a round trip takes 40 ms: the row shows
       what the page's calls cost the browser there, judged by its count. */
    FigureRow slow_row;
    slow_row.figure = "X round trips: " + std::string(whole_page) + ", 20 ms link";
    slow_row.measured =
        std::to_string(slow_round_trips) + " rt, " + bench_format("%.0f ms", slow_ms);
    slow_row.anchor = bench_format("%.0f ms a round trip, less the wait", 2 * slow_link_delay_ms);
    slow_row.ratio = slow_ms / (2 * slow_link_delay_ms);
    slow_row.goal = "<= " + std::to_string(whole_page_goal) + " rt";
    slow_row.kind = GOAL_COUNT;
    slow_row.met = slow_round_trips <= whole_page_goal;
    print_figure(slow_row);

    FigureRow series;
    series.figure = "exposure series (3 events): repaints";
    series.measured = std::to_string(relayed.repaints) + " repaint(s)";
    long paint_requests = relayed.calls[call_paint].requests;
    series.anchor = "requests " + std::to_string(relayed.series_requests) + " / one paint " +
                    std::to_string(paint_requests);
    series.ratio = paint_requests > 0
                       ? static_cast<double>(relayed.series_requests) / paint_requests
                       : -1;
    series.goal = "1 repaint";
    series.kind = GOAL_COUNT;
    series.met = relayed.repaints == 1 && relayed.series_requests == paint_requests;
    print_figure(series);

    // Time per call: none but the launch may block beyond 1 ms.
    for (const std::string &name : relayed.order) {
        FigureRow row;
        row.figure = "time: " + name;
        row.measured = bench_format("%.3f ms", best_ms[name]);
        row.anchor = "XSync " + bench_format("%.3f ms", sync_ms);
        row.ratio = sync_ms > 0 ? best_ms[name] / sync_ms : -1;
        if (name == call_click) {
            row.goal = "fixed 100 ms wait (see engine start)";
            row.kind = GOAL_INFO;
        } else {
            row.goal = "<= 1 ms";
            row.kind = GOAL_TIME;
            row.met = best_ms[name] <= time_goal_ms;
        }
        print_figure(row);
    }
    FigureRow font_time;
    font_time.figure = "time: the font set conversion alone, C locale";
    font_time.measured = bench_format("%.3f ms", font_set_c.ms);
    font_time.anchor = "first binding " + bench_format("%.3f ms", best_ms[call_bind_first]);
    font_time.ratio = best_ms[call_bind_first] > 0 ? font_set_c.ms / best_ms[call_bind_first] : -1;
    font_time.goal = "-";
    print_figure(font_time);
    FigureRow click;
    click.figure = "time: click less its fixed wait";
    click.measured = bench_format("%.3f ms", bench_best(click_rest));
    click.anchor = "XSync " + bench_format("%.3f ms", sync_ms);
    click.ratio = sync_ms > 0 ? bench_best(click_rest) / sync_ms : -1;
    click.goal = "<= 1 ms";
    click.kind = GOAL_TIME;
    click.met = bench_best(click_rest) <= time_goal_ms;
    print_figure(click);
    return 0;
}
