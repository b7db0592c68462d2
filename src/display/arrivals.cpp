// The watched wait (display/arrivals.h).
#include "display/arrivals.h"

#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include <X11/Xlib-xcb.h>

#include "display/save_set.h"

enum {
    /* How often the children are asked for where no events come. */
    QUERY_INTERVAL_MS = 10,
    /* The longest a wait for the connection sleeps before it looks again:
       Xlib may hold bytes read already that the socket no longer shows. */
    EVENT_LOOK_MS = 5
};

enum { CHILDREN_BEFORE_MAX = 16 };

typedef struct {
    Window window;
    Window *arrived;
    int count;
    /* Children there before the wait (where no events come): none of its
       arrivals. */
    Window before[CHILDREN_BEFORE_MAX];
    int before_count;
} Watch;

static long now_usec(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000L + now.tv_nsec / 1000L;
}

static bool known(const Watch *watch, Window w)
{
    for (int i = 0; i < watch->count && i < ARRIVED_WINDOWS_MAX; i++)
        if (watch->arrived[i] == w)
            return true;
    return false;
}

static bool there_before(const Watch *watch, Window w)
{
    for (int i = 0; i < watch->before_count; i++)
        if (watch->before[i] == w)
            return true;
    return false;
}

static void arrive(Display *display, Watch *watch, Window w)
{
    if (w == None || known(watch, w) || there_before(watch, w))
        return;
    save_set_insert(display, w);
    if (watch->count < ARRIVED_WINDOWS_MAX)
        watch->arrived[watch->count++] = w;
}

// Looks at every event in the queue and takes none: a child made in the
// window or moved into it is noted.
static Bool note_arrival(Display *, XEvent *event, XPointer data)
{
    Watch *watch = reinterpret_cast<Watch *>(data);
    Window child = None;
    if (event->type == CreateNotify && event->xcreatewindow.parent == watch->window)
        child = event->xcreatewindow.window;
    else if (event->type == ReparentNotify && event->xreparent.parent == watch->window &&
             event->xreparent.event == watch->window)
        child = event->xreparent.window;
    if (child != None && !known(watch, child) && watch->count < ARRIVED_WINDOWS_MAX)
        watch->arrived[watch->count++] = child;
    return False;
}

static void look_at_events(Display *display, Watch *watch)
{
    int before = watch->count;
    XEvent unused;
    XCheckIfEvent(display, &unused, note_arrival, reinterpret_cast<XPointer>(watch));
    for (int i = before; i < watch->count; i++)
        save_set_insert(display, watch->arrived[i]);
}

// The window's children, asked for now (a round trip): new ones arrive,
// or with first, those there already are noted as such.
static void look_at_children(Display *display, Watch *watch, bool first)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(watch->window)), nullptr);
    if (!tree)
        return;
    xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); i++) {
        if (!first)
            arrive(display, watch, children[i]);
        else if (watch->before_count < CHILDREN_BEFORE_MAX)
            watch->before[watch->before_count++] = children[i];
    }
    free(tree);
}

extern "C" int wait_for_arrivals(Display *display, Window window, bool events_selected, long usec,
                                 Window *arrived)
{
    Watch watch = {window, arrived, 0, {}, 0};
    long deadline = now_usec() + usec;
    bool watched = display && window;
    if (watched && !events_selected)
        look_at_children(display, &watch, true);
    for (long left = usec; left > 0; left = deadline - now_usec()) {
        int step_ms = static_cast<int>((left + 999) / 1000);
        if (watched && events_selected) {
            look_at_events(display, &watch);
            struct pollfd ready = {ConnectionNumber(display), POLLIN, 0};
            poll(&ready, 1, step_ms < EVENT_LOOK_MS ? step_ms : EVENT_LOOK_MS);
        } else {
            poll(nullptr, 0, step_ms < QUERY_INTERVAL_MS ? step_ms : QUERY_INTERVAL_MS);
            if (watched)
                look_at_children(display, &watch, false);
        }
    }
    if (watched && events_selected)
        look_at_events(display, &watch);
    return watch.count;
}
