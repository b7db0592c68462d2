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

#endif
