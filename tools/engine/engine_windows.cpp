/*
 * Creates, sizes and tracks a pair of nested X windows, the inner one inset by a frame within the
 * outer. All state sits in one EngineWindows: windows_init has to fill it first, and after that
 * the pair can be destroyed and created again. The parent field outlives the pair, so a remake
 * knows where to go, and windows_handle_event keeps parent, size and map state in step with what
 * other clients do.
 */
#include "engine_windows.h"

#include "engine_log.h"

#include <X11/Xutil.h>

const char SCROLL_WINDOW_NAME[] = "Orxeng_scroll";
const char OWN_WINDOW_NAME[] = "orxeng";

namespace {

// Dark blue with a lighter frame and white text: easy to tell apart from
// the plug-in's own status painting in a screenshot.
const char kTopColour[] = "#3a5fcd";
const char kScrollColour[] = "#0b1f5c";
const char kTextColour[] = "#ffffff";
const char kFontName[] = "fixed";
// The top-level window's frame around the scroll window.
const int kFrame = 3;
const int kTextMargin = 8;
const int kFallbackAscent = 12;

// Yields the fallback pixel when the name cannot be parsed or the colour map has no room, so
// drawing works with fewer colours.
unsigned long colour(Display *display, const char *name, unsigned long fallback)
{
    Colormap map = DefaultColormap(display, DefaultScreen(display));
    XColor c;
    if (XParseColor(display, map, name, &c) && XAllocColor(display, map, &c))
        return c.pixel;
    return fallback;
}

// Takes the frame off both sides: 480 gives 474. An outer size of 6 or less gives 1, because X
// refuses windows of zero width or height.
int inner(int outer) { return outer > 2 * kFrame ? outer - 2 * kFrame : 1; }

void draw(EngineWindows *w)
{
    if (w->scroll == None || !w->gc)
        return;
    // XDrawString takes the baseline, not the top of the text, so the ascent is added. Without a
    // font the baseline is at 8 + 12 = 20.
    int ascent = w->font ? w->font->ascent : kFallbackAscent;
    XDrawString(w->display, w->scroll, w->gc, kTextMargin, kTextMargin + ascent, w->label.data(),
                static_cast<int>(w->label.size()));
}

void fit(EngineWindows *w, int width, int height)
{
    // Refused before anything is stored, so the last usable size remains for a remake.
    if (width <= 0 || height <= 0)
        return;
    w->width = width;
    w->height = height;
    if (w->top == None)
        return;
    XResizeWindow(w->display, w->top, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XResizeWindow(w->display, w->scroll, static_cast<unsigned>(inner(width)),
                  static_cast<unsigned>(inner(height)));
}

void unfollow(EngineWindows *w, Window parent)
{
    // The root keeps the property watch of the re-embedding command.
    if (parent != None && parent != w->root)
        XSelectInput(w->display, parent, NoEventMask);
}

}

void windows_init(EngineWindows *w, Display *display, const std::string &label,
                  const std::string &scroll_name)
{
    w->display = display;
    w->root = DefaultRootWindow(display);
    int screen = DefaultScreen(display);
    w->top_pixel = colour(display, kTopColour, BlackPixel(display, screen));
    w->scroll_pixel = colour(display, kScrollColour, BlackPixel(display, screen));
    w->text_pixel = colour(display, kTextColour, WhitePixel(display, screen));
    w->font = XLoadQueryFont(display, kFontName);
    w->label = label;
    w->scroll_name = scroll_name;
}

void windows_create(EngineWindows *w, Window parent, int width, int height, bool map)
{
    Display *d = w->display;
    w->width = width;
    w->height = height;
    w->top = XCreateSimpleWindow(d, parent, 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, w->top_pixel, w->top_pixel);
    w->scroll = XCreateSimpleWindow(d, w->top, kFrame, kFrame, static_cast<unsigned>(inner(width)),
                                    static_cast<unsigned>(inner(height)), 0, w->scroll_pixel,
                                    w->scroll_pixel);
    if (parent == w->root)
        XStoreName(d, w->top, OWN_WINDOW_NAME);
    XStoreName(d, w->scroll, w->scroll_name.c_str());
    // Both masks are selected before the windows are mapped; otherwise the first Expose could be
    // missed and the label would stay undrawn.
    XSelectInput(d, w->top, StructureNotifyMask);
    XSelectInput(d, w->scroll, ExposureMask);

    XGCValues values;
    values.foreground = w->text_pixel;
    unsigned long mask = GCForeground;
    if (w->font) {
        values.font = w->font->fid;
        mask |= GCFont;
    }
    w->gc = XCreateGC(d, w->scroll, mask, &values);

    // The child becomes viewable only once the top window is mapped, so leaving the top unmapped
    // hides both.
    XMapWindow(d, w->scroll);
    if (map)
        XMapWindow(d, w->top);
    w->mapped = map;
    windows_follow(w, parent);
    XSync(d, False);
    log_line("window 0x%lx parent 0x%lx scroll 0x%lx", w->top, parent, w->scroll);
}

// Clears top before the server's DestroyNotify is handled, so the engine's own destruction does
// not match in windows_handle_event and is not taken for a lost window. The parent, size and map
// state stay for the next windows_create.
void windows_destroy(EngineWindows *w)
{
    if (w->top == None)
        return;
    XFreeGC(w->display, w->gc);
    w->gc = nullptr;
    XDestroyWindow(w->display, w->top);
    w->top = None;
    w->scroll = None;
    XSync(w->display, False);
}

void windows_move_into(EngineWindows *w, Window target, int width, int height)
{
    // Recorded even while there are no windows, since a later creation takes its place from
    // w->parent.
    windows_follow(w, target);
    if (w->top == None)
        return; // the windows are made there later
    XReparentWindow(w->display, w->top, target, 0, 0);
    fit(w, width, height);
    // Reparenting leaves a hidden window hidden, so one that was unmapped while detached has to be
    // mapped here.
    XMapWindow(w->display, w->top);
    w->mapped = true;
    XSync(w->display, False);
}

void windows_follow(EngineWindows *w, Window parent)
{
    // Lets windows_create call this for a parent already followed without dropping and reselecting
    // its events.
    if (parent == w->parent)
        return;
    unfollow(w, w->parent);
    w->parent = parent;
    if (parent != w->root)
        XSelectInput(w->display, parent, StructureNotifyMask);
}

WindowEvent windows_handle_event(EngineWindows *w, const XEvent &event)
{
    switch (event.type) {
    case Expose:
        // Exposures come in series, with count telling how many are still to follow. The whole
        // label is redrawn once, at the last.
        if (event.xexpose.window == w->scroll && event.xexpose.count == 0)
            draw(w);
        break;
    case ConfigureNotify: {
        const XConfigureEvent &c = event.xconfigure;
        // Takes only a window's report about itself, not a copy delivered through its parent.
        if (c.event != c.window)
            break;
        // Events queued before a destroy can still arrive when there is nothing left to resize.
        if (w->top == None)
            break;
        if (c.window == w->parent && (c.width != w->width || c.height != w->height))
            fit(w, c.width, c.height);
        else if (c.window == w->top)
            // Someone else may size the top-level window: keep the scroll
            // window inside it, and never answer by resizing the top itself.
            XResizeWindow(w->display, w->scroll, static_cast<unsigned>(inner(c.width)),
                          static_cast<unsigned>(inner(c.height)));
        break;
    }
    case ReparentNotify:
        // The plug-in moves the window under the root when its page goes
        // away; a churn then remakes it there. Other moves (a window
        // manager's frame) are not followed: sizing the window to its frame
        // would make the frame grow again.
        if (event.xreparent.window == w->top && event.xreparent.event == w->top &&
            event.xreparent.parent == w->root)
            windows_follow(w, w->root);
        break;
    // Map changes made by others are noted here and below because a remake brings the windows back
    // in this state.
    case MapNotify:
        if (event.xmap.window == w->top && event.xmap.event == w->top)
            w->mapped = true;
        break;
    case UnmapNotify:
        if (event.xunmap.window == w->top && event.xunmap.event == w->top)
            w->mapped = false;
        break;
    case DestroyNotify:
        // The child dies with the top window, so both ids are cleared and nothing draws to them
        // again. The GC is not tied to the window's life and stays for windows_release to free.
        if (event.xdestroywindow.window == w->top && event.xdestroywindow.event == w->top) {
            w->top = None;
            w->scroll = None;
            return WINDOW_EVENT_LOST;
        }
        break;
    default:
        break;
    }
    return WINDOW_EVENT_NONE;
}

// Has to run while the display is still open, since freeing sends requests. Null pointers are
// skipped and the freed ones cleared, so it also works before any window was made or when called
// twice.
void windows_release(EngineWindows *w)
{
    if (w->gc)
        XFreeGC(w->display, w->gc);
    w->gc = nullptr;
    if (w->font)
        XFreeFont(w->display, w->font);
    w->font = nullptr;
}
