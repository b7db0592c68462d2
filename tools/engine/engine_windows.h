// The engine's two windows: a top-level window (inside the plug-in's window
// when embedded, on the root window otherwise) and, as its direct child, the
// window whose name the plug-in looks for. Both show who drew them.
#ifndef ORXENG_WINDOWS_H
#define ORXENG_WINDOWS_H

#include <string>

#include <X11/Xlib.h>

extern const char SCROLL_WINDOW_NAME[];
extern const char OWN_WINDOW_NAME[];

struct EngineWindows {
    Display *display = nullptr;
    Window root = None;
    Window parent = None; // where the top-level window lives and is remade (root when on its own)
    Window top = None;    // None while the windows do not exist
    Window scroll = None;
    GC gc = nullptr;
    XFontStruct *font = nullptr;
    unsigned long top_pixel = 0, scroll_pixel = 0, text_pixel = 0;
    int width = 0, height = 0;
    bool mapped = false;
    std::string label;       // the text drawn in the scroll window
    std::string scroll_name; // the scroll window's name
};

// What an event meant for the windows.
enum WindowEvent { WINDOW_EVENT_NONE, WINDOW_EVENT_LOST };

// Sets up colours and font; windows are made later.
void windows_init(EngineWindows *w, Display *display, const std::string &label,
                  const std::string &scroll_name);

// Creates both windows in parent with the given size and map state, waits
// until the server has them and logs the "window" line. An own top-level
// window (parent is root) is named "orxeng".
void windows_create(EngineWindows *w, Window parent, int width, int height, bool map);

void windows_destroy(EngineWindows *w);

// Moves the top-level window into target, fits it to width x height and maps it.
void windows_move_into(EngineWindows *w, Window target, int width, int height);

// Follows parent: its resizes resize the windows. The root is not followed.
void windows_follow(EngineWindows *w, Window parent);

WindowEvent windows_handle_event(EngineWindows *w, const XEvent &event);

void windows_release(EngineWindows *w);

#endif
