// Requests on windows owned by another process.
#include "display/xtrap.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xlib-xcb.h>

// Sends the unmap, map, reparent, resize and focus requests one way: the checked XCB form goes out
// on Xlib's connection, its cookie goes to x_forget_error, and xcb_flush pushes the buffered bytes
// out, since no wait for a reply would do so. The parent query is split: the ask only queues it,
// the answer blocks for the reply and then lets Xlib take in events read meanwhile. A question
// must end in one answer or one forget, or its reply stays stored in the connection.
extern "C" xcb_connection_t *x_connection(Display *display) { return XGetXCBConnection(display); }

extern "C" void x_forget_error(xcb_connection_t *connection, xcb_void_cookie_t cookie)
{
    /* XCB keeps the request's place and frees an error for it on arrival;
       the place goes once a later answer shows the request done. */
    xcb_discard_reply(connection, cookie.sequence);
}

static Bool no_event(Display *, XEvent *, XPointer) { return False; }

extern "C" void x_hand_events_to_xlib(Display *display)
{
    /* XEventsQueued would not look while Xlib's queue holds events; a
       check for an event no predicate accepts always reads. */
    XEvent unused;
    // The predicate refuses each event, so none leaves the queue and unused is never filled in.
    XCheckIfEvent(display, &unused, no_event, nullptr);
}

extern "C" void foreign_unmap(Display *display, Window window)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    x_forget_error(c, xcb_unmap_window_checked(c, static_cast<xcb_window_t>(window)));
    xcb_flush(c);
}

extern "C" void foreign_map(Display *display, Window window)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    x_forget_error(c, xcb_map_window_checked(c, static_cast<xcb_window_t>(window)));
    xcb_flush(c);
}

extern "C" void foreign_reparent(Display *display, Window window, Window parent, int x, int y)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    // The protocol carries positions as signed 16-bit numbers: x and y must lie within -32768 to
    // 32767, as 40000 would arrive as -25536.
    x_forget_error(c, xcb_reparent_window_checked(
                          c, static_cast<xcb_window_t>(window), static_cast<xcb_window_t>(parent),
                          static_cast<int16_t>(x), static_cast<int16_t>(y)));
    xcb_flush(c);
}

extern "C" void foreign_resize(Display *display, Window window, unsigned int width,
                               unsigned int height)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    // Values must follow the order of the mask bits, lowest first: width, then height.
    const uint32_t size[] = {width, height};
    x_forget_error(c, xcb_configure_window_checked(c, static_cast<xcb_window_t>(window),
                                                   XCB_CONFIG_WINDOW_WIDTH |
                                                       XCB_CONFIG_WINDOW_HEIGHT,
                                                   size));
    xcb_flush(c);
}

extern "C" void quiet_set_input_focus(Display *display, Window window)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    x_forget_error(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_NONE,
                                                  static_cast<xcb_window_t>(window),
                                                  XCB_CURRENT_TIME));
    xcb_flush(c);
}

extern "C" void quiet_store_name(Display *display, Window window, const char *name)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    x_forget_error(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE,
                                                  static_cast<xcb_window_t>(window),
                                                  XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                                  static_cast<uint32_t>(strlen(name)), name));
}

extern "C" ParentQuestion foreign_parent_ask(Display *display, Window window)
{
    ParentQuestion question;
    question.window = window;
    // Not flushed here: waiting for the answer flushes, so several questions asked first share one
    // round trip.
    question.cookie = xcb_query_tree(XGetXCBConnection(display), static_cast<xcb_window_t>(window));
    return question;
}

extern "C" Window foreign_parent_answer(Display *display, ParentQuestion question)
{
    xcb_generic_error_t *error = nullptr;
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(XGetXCBConnection(display), question.cookie, &error);
    free(error);
    // A failed query gives a null tree. A root window's parent is also None, so None alone does
    // not prove that the window is gone.
    Window parent = tree ? tree->parent : None;
    free(tree);
    x_hand_events_to_xlib(display);
    return parent;
}

extern "C" void foreign_parent_forget(Display *display, ParentQuestion question)
{
    xcb_discard_reply(XGetXCBConnection(display), question.cookie.sequence);
}

extern "C" Window foreign_window_parent(Display *display, Window window)
{
    return foreign_parent_answer(display, foreign_parent_ask(display, window));
}
