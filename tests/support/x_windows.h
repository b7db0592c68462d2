// Questions a test asks the X server about a window it watches.
#ifndef NPORX_X_WINDOWS_H
#define NPORX_X_WINDOWS_H

#include <sys/types.h>

#include <X11/Xlib.h>

#include <string>

// The window's parent; None when the window is gone.
Window window_parent(Display *display, Window window);
// The window's map state (IsUnmapped, IsUnviewable, IsViewable); IsUnmapped
// when the window is gone.
int window_map_state(Display *display, Window window);
// Whether the root window carries the property.
bool root_has_property(Display *display, const char *name);
// The top-level window of the engine's first "window" line in its log;
// None until it has made one.
Window engine_top_window(const std::string &log, pid_t pid);

// Another X client in a process of its own: the server names that process
// as the maker of its windows (X-Resource), as it names the engine process
// for the engine's windows.
class XClientProcess {
public:
    XClientProcess();  // the process connects to $DISPLAY; ok() tells
    ~XClientProcess(); // ends it; its windows go with its connection
    XClientProcess(const XClientProcess &) = delete;
    XClientProcess &operator=(const XClientProcess &) = delete;

    bool ok() const { return ready_; }
    pid_t pid() const { return pid_; }
    // An unmapped window below parent (None: the root window), named when
    // name is given; on the server before this returns. None on failure.
    Window create(Window parent = None, const char *name = nullptr);
    void destroy(Window window);
    // The process becomes an idle program whose command line names the
    // engine, and keeps its connection and so its windows: a running engine
    // with windows, as the plug-in sees one. It makes no windows after this.
    bool idle_as_engine();

private:
    Window ask(int op, Window window, const char *name);
    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
    bool ready_ = false;
};

#endif
