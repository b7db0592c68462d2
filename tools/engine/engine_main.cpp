// orxeng, the stand-in session engine: started by the plug-in with the same
// command line as the real engine, it shows a window where the plug-in wants
// one, moves it on the re-embedding command, ends on SIGTERM/SIGUSR2 or when
// no browser can claim it any more (engine_lock.h) and logs all of it (see
// engine_log.cpp for the lines).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <X11/Xlib.h>

#include "engine_args.h"
#include "engine_icc.h"
#include "engine_knobs.h"
#include "engine_lock.h"
#include "engine_log.h"
#include "engine_signals.h"
#include "engine_windows.h"

namespace {

const int EXIT_USAGE = 2;
const int EXIT_NO_PARENT = 3;
const int EXIT_X_FAILURE = 1;
const int OWN_WINDOW_WIDTH = 480;
const int OWN_WINDOW_HEIGHT = 320;
const long NO_DEADLINE = -1;

struct Engine {
    EngineArgs args;
    EngineKnobs knobs;
    Display *display = nullptr;
    Atom icc_atom = None;
    EngineWindows windows;
    bool created_once = false;
    long create_at = NO_DEADLINE; // monotonic ms
    long destroy_at = NO_DEADLINE;
    long churn_at = NO_DEADLINE;
    long lock_check_at = NO_DEADLINE;
    long tick_at = NO_DEADLINE;
    unsigned churn_seed = 0;
    LockWatch lock;
    bool session_started = false; // the display is open: the file is in use
};

Engine engine;

long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Closing the display first lets errors of requests still in flight (a
// redraw of a window that has just vanished) reach the log before the exit
// line, which is always the engine's last.
[[noreturn]] void finish(int status)
{
    if (engine.display) {
        windows_release(&engine.windows);
        XCloseDisplay(engine.display);
    }
    // The copy of the connection file is this engine's; an engine that
    // never got going leaves it for the next start.
    if (engine.session_started)
        unlink(engine.args.file_path.c_str());
    log_line("exit %d", status);
    exit(status);
}

// Windows of other clients vanish at any time (the plug-in's above all):
// their errors are logged and otherwise ignored.
int on_x_error(Display *, XErrorEvent *error)
{
    log_line("x-error %d request %d resource 0x%lx", error->error_code, error->request_code,
             error->resourceid);
    return 0;
}

int on_x_io_error(Display *)
{
    log_line("error lost the X connection");
    unlink(engine.args.file_path.c_str());
    log_line("exit %d", EXIT_X_FAILURE);
    _exit(EXIT_X_FAILURE);
}

// What the engine found at the path it was given, as it starts: the file's
// size, or that it is not there.
void log_connection_file(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) == 0)
        log_line("file %lld bytes", static_cast<long long>(info.st_size));
    else
        log_line("file missing");
}

std::string base_name(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

long next_churn(long now)
{
    long jitter = rand_r(&engine.churn_seed) % (engine.knobs.churn_ms / 2 + 1);
    return now + engine.knobs.churn_ms + jitter;
}

// Makes the windows in their current parent: sized to it when embedded, to
// the screen or a fixed size on the root. After a churn the windows come
// back as they were (hidden while the plug-in keeps them detached).
void create_windows()
{
    EngineWindows *w = &engine.windows;
    Display *d = engine.display;
    Window parent = w->parent;
    int width = w->width, height = w->height;
    bool map = engine.created_once ? w->mapped : true;
    if (parent != w->root) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, parent, &a)) {
            log_line("error no window 0x%lx", parent);
            finish(EXIT_NO_PARENT);
        }
        width = a.width;
        height = a.height;
    } else if (!engine.created_once) {
        int screen = DefaultScreen(d);
        width = engine.args.full_screen ? DisplayWidth(d, screen) : OWN_WINDOW_WIDTH;
        height = engine.args.full_screen ? DisplayHeight(d, screen) : OWN_WINDOW_HEIGHT;
    }
    windows_create(w, parent, width, height, map);
    engine.created_once = true;
    long now = now_ms();
    if (engine.knobs.destroy_after_ms >= 0)
        engine.destroy_at = now + engine.knobs.destroy_after_ms;
    if (engine.knobs.churn_ms > 0)
        engine.churn_at = next_churn(now);
}

void handle_icc_command()
{
    std::vector<unsigned char> value;
    std::string reason;
    Window target = None;
    if (!icc_read(engine.display, engine.windows.root, engine.icc_atom, &value, &reason) ||
        !icc_accept(value, getpid(), local_ipv4_addresses(), &target, &reason)) {
        log_line("icc-ignored %s", reason.c_str());
        return;
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(engine.display, target, &a)) {
        log_line("icc-ignored no window 0x%lx", target);
        return;
    }
    log_line("icc 0x%lx", target);
    bool moving = engine.windows.top != None;
    windows_move_into(&engine.windows, target, a.width, a.height);
    if (moving)
        log_line("move 0x%lx %dx%d", target, a.width, a.height);
}

void handle_event(const XEvent &event)
{
    if (event.type == PropertyNotify) {
        const XPropertyEvent &p = event.xproperty;
        if (p.window == engine.windows.root && p.atom == engine.icc_atom &&
            p.state == PropertyNewValue)
            handle_icc_command();
        return;
    }
    if (windows_handle_event(&engine.windows, event) == WINDOW_EVENT_LOST) {
        log_line("lost-window");
        finish(0);
    }
}

// Detached: started into a browser's window, now under the root window
// because its page went away.
bool detached()
{
    return engine.args.window_id != 0 && engine.windows.parent == engine.windows.root;
}

// Starts or stops looking at the browser lock as the engine is detached or
// embedded again.
void follow_detachment()
{
    if (!detached()) {
        engine.lock_check_at = NO_DEADLINE;
        lock_watch_reset(&engine.lock);
    } else if (engine.lock_check_at == NO_DEADLINE) {
        engine.lock_check_at = now_ms();
    }
}

void check_lock(long now)
{
    bool first_free = false;
    bool claimable = lock_watch_check(&engine.lock, now, &first_free);
    if (first_free)
        log_line("lock-free");
    if (!claimable) {
        log_line("unclaimed");
        finish(0);
    }
    long left = engine.lock.free_since < 0 ? LOCK_POLL_MS
                                           : engine.lock.grace_ms - (now - engine.lock.free_since);
    engine.lock_check_at = now + std::max(1L, std::min(LOCK_POLL_MS, left));
}

void run_timers()
{
    long now = now_ms();
    if (engine.lock_check_at != NO_DEADLINE && now >= engine.lock_check_at)
        check_lock(now);
    if (engine.create_at != NO_DEADLINE && now >= engine.create_at) {
        engine.create_at = NO_DEADLINE;
        create_windows();
    }
    if (engine.destroy_at != NO_DEADLINE && now >= engine.destroy_at) {
        windows_destroy(&engine.windows);
        log_line("destroyed");
        finish(0);
    }
    if (engine.churn_at != NO_DEADLINE && now >= engine.churn_at) {
        windows_destroy(&engine.windows);
        create_windows();
    }
    if (engine.tick_at != NO_DEADLINE && now >= engine.tick_at) {
        log_line("tick");
        engine.tick_at = now + engine.knobs.tick_ms;
    }
}

// Milliseconds until the nearest deadline; -1 when there is none.
long wait_ms()
{
    long nearest = NO_DEADLINE;
    for (long at : {engine.create_at, engine.destroy_at, engine.churn_at, engine.lock_check_at,
                    engine.tick_at})
        if (at != NO_DEADLINE && (nearest == NO_DEADLINE || at < nearest))
            nearest = at;
    return nearest == NO_DEADLINE ? -1 : std::max(0L, nearest - now_ms());
}

[[noreturn]] void run()
{
    int x_fd = ConnectionNumber(engine.display);
    int signal_fd = signals_fd();
    for (;;) {
        // XPending flushes, and a flush may read events into the queue;
        // so no X call may come between the last XPending and select().
        while (XPending(engine.display)) {
            XEvent event;
            XNextEvent(engine.display, &event);
            handle_event(event);
        }
        follow_detachment();

        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(x_fd, &readable);
        FD_SET(signal_fd, &readable);
        long wait = wait_ms();
        struct timeval timeout = {wait / 1000, (wait % 1000) * 1000};
        int ready = select(std::max(x_fd, signal_fd) + 1, &readable, nullptr, nullptr,
                           wait < 0 ? nullptr : &timeout);
        if (ready < 0 && errno != EINTR) {
            log_line("error select failed");
            finish(EXIT_X_FAILURE);
        }
        if (int s = signals_take()) {
            log_line("signal %s", signal_log_name(s));
            finish(0);
        }
        run_timers();
    }
}

// ORXENG_IDLE: no display, no window; the signals end it.
[[noreturn]] void idle()
{
    int signal_fd = signals_fd();
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(signal_fd, &readable);
        if (select(signal_fd + 1, &readable, nullptr, nullptr, nullptr) < 0 && errno != EINTR) {
            log_line("error select failed");
            finish(EXIT_X_FAILURE);
        }
        if (int s = signals_take()) {
            log_line("signal %s", signal_log_name(s));
            finish(0);
        }
    }
}

[[noreturn]] void reject(const std::string &message)
{
    fprintf(stderr, "orxeng: %s\n%s\n", message.c_str(), ENGINE_USAGE);
    log_line("usage %s", message.c_str());
    finish(EXIT_USAGE);
}

}

int main(int argc, char **argv)
{
    log_open_from_env();
    // Handlers first: once the start line is in the log, the two signals
    // end the engine cleanly whatever it is doing.
    bool signals_ready = signals_install();
    std::string arguments = join_engine_args(argc, argv);
    log_line("start%s%s", arguments.empty() ? "" : " ", arguments.c_str());
    if (!signals_ready) {
        log_line("error no signal pipe");
        finish(EXIT_X_FAILURE);
    }

    std::string error;
    if (!parse_engine_args(argc, argv, &engine.args, &error))
        reject(error);
    log_connection_file(engine.args.file_path);
    if (!read_engine_knobs(&engine.knobs, &error)) {
        fprintf(stderr, "orxeng: %s\n", error.c_str());
        log_line("error %s", error.c_str());
        finish(EXIT_USAGE);
    }
    if (engine.knobs.exit_at_once >= 0)
        finish(engine.knobs.exit_at_once);
    if (engine.knobs.idle)
        idle();

    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_x_io_error);
    engine.display = XOpenDisplay(nullptr);
    if (!engine.display) {
        fprintf(stderr, "orxeng: cannot open display '%s'\n", XDisplayName(nullptr));
        log_line("error cannot open display '%s'", XDisplayName(nullptr));
        finish(EXIT_X_FAILURE);
    }
    engine.session_started = true;
    engine.lock.path = engine.args.lock_path;
    engine.lock.grace_ms = engine.knobs.lock_grace_ms;
    engine.churn_seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr));

    EngineWindows *w = &engine.windows;
    windows_init(w, engine.display,
                 "orxeng " + std::to_string(getpid()) + ": " + base_name(engine.args.file_path),
                 engine.knobs.scroll_name);
    engine.icc_atom = XInternAtom(engine.display, ICC_PROPERTY_NAME, False);
    XSelectInput(engine.display, w->root, PropertyChangeMask);
    windows_follow(w, engine.args.window_id ? engine.args.window_id : w->root);

    if (engine.knobs.tick_ms > 0)
        engine.tick_at = now_ms() + engine.knobs.tick_ms;
    if (engine.knobs.window_delay_ms > 0)
        engine.create_at = now_ms() + engine.knobs.window_delay_ms;
    else
        create_windows();
    run();
}
