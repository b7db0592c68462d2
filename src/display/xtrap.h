// Requests on windows owned by another process. The engine's windows can
// vanish between two requests; the error that follows must never reach the
// browser's handler (Xlib's default one exits).
//
// Most such requests need no answer, and waiting for the server to say that
// one failed would cost a round trip each time. They go through XCB on
// Xlib's own connection as checked requests whose errors XCB is told to
// drop: an error then never enters Xlib's queue, whenever it arrives, and
// nothing waits for it. Questions (the parent of a window) are checked
// requests too: their error comes back in place of the reply.
#ifndef NPORX_XTRAP_H
#define NPORX_XTRAP_H

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The connection the quiet requests go through. */
xcb_connection_t *x_connection(Display *display);
/* Drops the error of a checked request, should one come. */
void x_forget_error(xcb_connection_t *connection, xcb_void_cookie_t cookie);
/* After a wait for an XCB reply: events and errors that XCB read meanwhile
   go to Xlib's queue (no round trip), so that the browser's loop, which
   waits on the socket, finds them. */
void x_hand_events_to_xlib(Display *display);

/* Requests on a window another process owns, sent at once, errors dropped. */
void foreign_unmap(Display *display, Window window);
void foreign_map(Display *display, Window window);
void foreign_reparent(Display *display, Window window, Window parent, int x, int y);
void foreign_resize(Display *display, Window window, unsigned int width, unsigned int height);
/* Focus to a window of the browser's that may be unmapped (BadMatch). */
void quiet_set_input_focus(Display *display, Window window);
/* The name (WM_NAME, as XStoreName sets it) of a window of the browser's
   that may have been destroyed. */
void quiet_store_name(Display *display, Window window, const char *name);

/* The parent of a window another process owns, asked and answered apart so
   that the question can travel with others. */
typedef struct {
    Window window;
    xcb_query_tree_cookie_t cookie;
} ParentQuestion;

ParentQuestion foreign_parent_ask(Display *display, Window window);
/* None when the window has gone. */
Window foreign_parent_answer(Display *display, ParentQuestion question);
void foreign_parent_forget(Display *display, ParentQuestion question);
/* Both at once: one round trip. */
Window foreign_window_parent(Display *display, Window window);

#ifdef __cplusplus
}
#endif

#endif
