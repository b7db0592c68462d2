/*
 * Answers questions about windows through the caller's connection, and runs a second X client in a
 * forked child. Parent and child talk over two pipes: the child first reports its root window,
 * then gives one answer to each create or destroy request. The idle request is the last one and
 * gets no answer, because the child replaces itself with a sleeping program. ready_ guards the
 * exchange, so a client that failed to start or has gone idle is not asked.
 */
#include "support/x_windows.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/engine_log.h"

Window window_parent(Display *display, Window window)
{
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return None;
    // Xlib allocates the child list even though only the parent is wanted.
    if (children)
        XFree(children);
    return parent;
}

int window_map_state(Display *display, Window window)
{
    XWindowAttributes attributes = {};
    if (!XGetWindowAttributes(display, window, &attributes))
        return IsUnmapped;
    return attributes.map_state;
}

bool root_has_property(Display *display, const char *name)
{
    Atom atom = XInternAtom(display, name, False), type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    // An absent property still gives Success, but with type None, so both are checked. The length
    // of 64 only limits the data fetched; a longer property is found too.
    bool found = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 64, False,
                                    AnyPropertyType, &type, &format, &count, &after,
                                    &data) == Success &&
                 type != None;
    if (data)
        XFree(data);
    return found;
}

Window engine_top_window(const std::string &log, pid_t pid)
{
    std::string rest;
    if (!find_engine_event(log, pid, "window", &rest))
        return None;
    // Base 16 takes the number with or without a leading 0x.
    return static_cast<Window>(strtoul(rest.c_str(), nullptr, 16));
}

// --- another client in a process of its own ------------------------------------

namespace {

enum ClientOp { CLIENT_CREATE, CLIENT_DESTROY, CLIENT_IDLE };

// Sent as raw bytes, which works because both ends are the same program after a fork. It is far
// smaller than PIPE_BUF, so a single write puts it into the pipe whole.
struct ClientRequest {
    int op;
    Window window; // CREATE: the parent; DESTROY: the window
    int named;
    char name[64];
};

bool read_all(int fd, void *data, size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t got = read(fd, at, size);
        // End of file and errors both end the exchange; a half-read record is never used.
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void *data, size_t size)
{
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

[[noreturn]] void serve_client(int requests, int answers)
{
    Display *display = nullptr;
    for (int attempt = 0; attempt < 100 && !display; attempt++) {
        display = XOpenDisplay(nullptr);
        if (!display)
            usleep(20000);
    }
    // The first answer tells the parent how the connection went: the root window, or None after
    // about two seconds of failed attempts.
    Window answer = display ? DefaultRootWindow(display) : None;
    if (!write_all(answers, &answer, sizeof answer) || !display)
        _exit(1);
    ClientRequest request;
    // Closing the parent's request pipe ends this loop, and with it the process and its windows.
    while (read_all(requests, &request, sizeof request)) {
        answer = None;
        if (request.op == CLIENT_CREATE) {
            Window parent = request.window ? request.window : DefaultRootWindow(display);
            answer = XCreateSimpleWindow(display, parent, 0, 0, 50, 30, 0, 0, 0);
            if (request.named)
                XStoreName(display, answer, request.name);
        } else if (request.op == CLIENT_DESTROY) {
            XDestroyWindow(display, request.window);
        } else {
            XSync(display, False);
            /* The connection stays open across the exec. */
            int fd = ConnectionNumber(display);
            // Xlib marks its connection close-on-exec; with the flag left on, the server would
            // drop the client's windows at the exec.
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
            // The second argument becomes argv[0], so the command line reads "orxeng 3600" while
            // sleep runs for an hour.
            execl("/bin/sleep", "orxeng", "3600", static_cast<char *>(nullptr));
            _exit(127);
        }
        // The answer goes out only after the server has handled the request, so the parent can use
        // the window over its own connection at once.
        XSync(display, False);
        if (!write_all(answers, &answer, sizeof answer))
            break;
    }
    _exit(0);
}

} // namespace

XClientProcess::XClientProcess()
{
    int requests[2], answers[2];
    if (pipe2(requests, O_CLOEXEC) != 0)
        return;
    if (pipe2(answers, O_CLOEXEC) != 0) {
        close(requests[0]);
        close(requests[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(requests[1]);
        close(answers[0]);
        // Never returns, so the child does not run on into the test.
        serve_client(requests[0], answers[1]);
    }
    // With the child's ends closed here, a child that dies shows up as end of file in read_all
    // instead of a wait without end.
    close(requests[0]);
    close(answers[1]);
    requests_ = requests[1];
    answers_ = answers[0];
    Window root = None;
    ready_ = pid_ > 0 && read_all(answers_, &root, sizeof root) && root != None;
}

XClientProcess::~XClientProcess()
{
    close(requests_);
    close(answers_);
    if (pid_ > 0) {
        // After idle_as_engine the child no longer reads the pipe, so closing it would not end the
        // process.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

Window XClientProcess::ask(int op, Window window, const char *name)
{
    ClientRequest request;
    memset(&request, 0, sizeof request);
    request.op = op;
    request.window = window;
    if (name) {
        request.named = 1;
        // Names longer than 63 characters are cut and stay terminated.
        snprintf(request.name, sizeof request.name, "%s", name);
    }
    Window answer = None;
    if (!ready_ || !write_all(requests_, &request, sizeof request) ||
        !read_all(answers_, &answer, sizeof answer))
        return None;
    return answer;
}

Window XClientProcess::create(Window parent, const char *name) { return ask(CLIENT_CREATE, parent, name); }

void XClientProcess::destroy(Window window) { ask(CLIENT_DESTROY, window, nullptr); }

bool XClientProcess::idle_as_engine()
{
    ClientRequest request;
    memset(&request, 0, sizeof request);
    request.op = CLIENT_IDLE;
    if (!ready_ || !write_all(requests_, &request, sizeof request))
        return false;
    // The pipes close at the exec, so later create and destroy calls must not write to them.
    ready_ = false;
    /* Seen as the engine once exec has replaced the copy of the test. */
    return wait_until([this] { return is_engine_process(pid_); }, 5000);
}
