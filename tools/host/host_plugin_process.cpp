// The plug-in in a process of its own (--plugin-process), as the NPAPI
// browsers still in use on Linux run an Xt plug-in. The host forks before
// any X connection is opened:
//
// - the browser process opens its own connection, makes the page's
//   top-level window and puts the plug-in's shell, once it is inside that
//   window, in its save-set (XFixes: to the root window and unmapped), as a
//   GtkSocket does with its plug; then it waits for the plug-in process's
//   end and exits with its status, unless --kill-at crashes it first;
// - the plug-in process plays the rest of the browser: it loads the
//   plug-in, opens a connection of its own, makes the page and its areas in
//   an Xt shell that it reparents into the browser's window (as a GtkXtBin
//   or nspluginwrapper's viewer does), makes every NPAPI call and runs Xt
//   from a poll loop of its own that wakes every 25 ms. When the browser
//   process is gone it quits at once, as a plug-in process does: no
//   NPP_Destroy, no NP_Shutdown.
//
// The two talk over a socket pair: the browser's window id one way, the
// shell's id the other, then one byte once the save-set holds the shell.
// Nothing else is written afterwards, so a side that finds the socket
// readable has lost the other (end of file).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "host_session.h"

// How often the plug-in process runs Xt, as a toolkit's timer would.
static constexpr int PLUGIN_TICK_MS = 25;
// How often the browser process looks whether the plug-in process has ended
// while nothing else wakes it.
static constexpr int BROWSER_CHILD_CHECK_MS = 50;
static constexpr char BROWSER_TITLE[] = "nporx-host";

// The whole buffer through read or write, however the calls split it.
static bool move_all(ssize_t (*call)(int, void *, size_t), int fd, void *data, size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = call(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

static bool write_all(int fd, const void *data, size_t size)
{
    return move_all([](int to, void *from, size_t n) { return write(to, from, n); }, fd,
                    const_cast<void *>(data), size);
}

static bool read_all(int fd, void *data, size_t size) { return move_all(read, fd, data, size); }

// --- the browser process ------------------------------------------------------

static int save_set_error = 0;

static int note_save_set_error(Display *, XErrorEvent *event)
{
    save_set_error = event->error_code;
    return 0;
}

// Should the browser process end first, the server then moves the shell to
// the root window, unmapped, instead of destroying it with the page's
// window.
static void save_shell(Display *display, Window shell)
{
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base) ||
        !XFixesQueryVersion(display, &major, &minor)) {
        host_say("save-set-error: no XFixes extension");
        return;
    }
    XSync(display, False);
    save_set_error = 0;
    XErrorHandler previous = XSetErrorHandler(note_save_set_error);
    XFixesChangeSaveSet(display, shell, SetModeInsert, SaveSetRoot, SaveSetUnmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (save_set_error)
        host_say("save-set-error: X error %d", save_set_error);
    else
        host_say("save-set: 0x%lx", shell);
}

// The plug-in process's status, as the browser process's own.
static int wait_for_plugin(pid_t plugin, bool block)
{
    int status = 0;
    pid_t done;
    do
        done = waitpid(plugin, &status, block ? 0 : WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done != plugin)
        return -1;
    if (WIFSIGNALED(status)) {
        host_say("plugin-process: signal %d", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    host_say("plugin-process: exit %d", WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

static int run_browser_process(HostSession *s, pid_t plugin, int link)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        const char *name = getenv("DISPLAY");
        host_say("display-error: cannot open display \"%s\"", name ? name : "");
        close(link); // the plug-in process reads the end and goes
        wait_for_plugin(plugin, true);
        return 1;
    }
    unsigned width = 0, height = 0;
    host_page_size(s, &width, &height);
    int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height,
                                        0, BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, BROWSER_TITLE);
    XMapWindow(display, window);
    XSync(display, False);
    host_say("browser-process: %d window 0x%lx", static_cast<int>(getpid()), window);
    uint32_t id = static_cast<uint32_t>(window);
    write_all(link, &id, sizeof id);

    unsigned char shell[sizeof(uint32_t)];
    size_t have = 0;
    int status = -1;
    bool end_passed_on = false;
    while (status < 0) {
        // The run's end, asked of the browser, is the plug-in process's.
        if (!end_passed_on && host_end_asked())
            end_passed_on = kill(plugin, SIGUSR1) == 0;
        int wait_ms = BROWSER_CHILD_CHECK_MS;
        if (s->options.kill_at_ms >= 0) {
            int64_t left = s->options.kill_at_ms - (host_now_ms() - s->start_ms);
            if (left <= 0)
                host_crash();
            if (left < wait_ms)
                wait_ms = static_cast<int>(left);
        }
        struct pollfd fds[2] = {{link, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        poll(fds, 2, wait_ms);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event); // the page's window has nothing to draw
        }
        if (link >= 0 && fds[0].revents) {
            ssize_t n = read(link, shell + have, sizeof shell - have);
            if (n > 0 && (have += static_cast<size_t>(n)) == sizeof shell) {
                uint32_t shell_id;
                memcpy(&shell_id, shell, sizeof shell_id);
                save_shell(display, shell_id);
                unsigned char done = 1;
                write_all(link, &done, 1);
            } else if (n == 0 || (n < 0 && errno != EINTR)) {
                close(link); // the plug-in process has ended or is ending
                link = -1;
            }
        }
        status = wait_for_plugin(plugin, false);
    }
    if (link >= 0)
        close(link);
    XCloseDisplay(display);
    return status;
}

bool host_plugin_process_fork(HostSession *s, int *exit_status)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        host_say("plugin-process: error %s", strerror(errno));
        *exit_status = 1;
        return true;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t plugin = fork();
    if (plugin < 0) {
        host_say("plugin-process: error %s", strerror(errno));
        close(pair[0]);
        close(pair[1]);
        *exit_status = 1;
        return true;
    }
    if (plugin == 0) {
        close(pair[0]);
        s->browser_link = pair[1];
        return false;
    }
    close(pair[1]);
    *exit_status = run_browser_process(s, plugin, pair[0]);
    return true;
}

// --- the plug-in process ------------------------------------------------------

// The browser has gone: a plug-in process has nobody to play for and quits
// on the spot. Standard output may have no reader any more.
[[noreturn]] static void browser_gone()
{
    signal(SIGPIPE, SIG_IGN);
    host_say("plugin-process: browser gone");
    _exit(0);
}

void host_plugin_process_plug(HostSession *s)
{
    uint32_t window = 0;
    if (!read_all(s->browser_link, &window, sizeof window))
        browser_gone();
    s->browser_window = window;
    Window shell = XtWindow(s->shell);
    XReparentWindow(s->display, shell, s->browser_window, 0, 0);
    XtMapWidget(s->shell);
    XSync(s->display, False);
    host_say("plugin-process: %d shell 0x%lx in 0x%lx", static_cast<int>(getpid()), shell,
             s->browser_window);
    uint32_t id = static_cast<uint32_t>(shell);
    unsigned char saved = 0;
    if (!write_all(s->browser_link, &id, sizeof id) || !read_all(s->browser_link, &saved, 1))
        browser_gone();
}

// After the save-set's byte nothing more comes: a readable socket is the
// browser's end.
static bool browser_ended(int link)
{
    unsigned char byte;
    ssize_t n;
    do
        n = read(link, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n <= 0;
}

void host_plugin_process_loop(HostSession *s)
{
    int64_t next_tick = host_now_ms();
    while (!s->done) {
        int64_t left = next_tick - host_now_ms();
        struct pollfd link = {s->browser_link, POLLIN, 0};
        if (poll(&link, 1, left > 0 ? static_cast<int>(left) : 0) > 0 && browser_ended(s->browser_link))
            browser_gone();
        if (host_now_ms() < next_tick)
            continue;
        next_tick = host_now_ms() + PLUGIN_TICK_MS;
        // The timer's work: whatever Xt has ready, X events, timers and
        // inputs alike.
        while (!s->done && XtAppPending(s->app))
            XtAppProcessEvent(s->app, XtIMAll);
    }
}
