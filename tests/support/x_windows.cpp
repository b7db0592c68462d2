#include "support/x_windows.h"

#include <cstdlib>

#include "support/engine_log.h"

Window window_parent(Display *display, Window window)
{
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return None;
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
    return static_cast<Window>(strtoul(rest.c_str(), nullptr, 16));
}
