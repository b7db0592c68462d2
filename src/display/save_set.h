// The save-set of the connection that made the plug-in's area: a window of
// another process (the engine's) inside the area is put there, so that
// when that connection closes (the browser ends or crashes) the server
// moves the window to the root window, unmapped, instead of destroying it
// with the area. The engine and its session live on, hidden as after a
// page change, for the next browser process to take back.
//
// With XFixes the window goes straight to the root window whatever other
// connections of the browser close first (a GTK browser has its own and an
// Xt one). A server without XFixes gets the core save-set: the window then
// goes to the nearest window of another client and is mapped there.
#ifndef NPORX_SAVE_SET_H
#define NPORX_SAVE_SET_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SAVE_SET_XFIXES = 1, /* XFixes: to the root window, unmapped */
    SAVE_SET_CORE = 2    /* the core request: to the nearest other window, mapped */
} SaveSetKind;

/* Asks whether the server has XFixes, not waited for: at a display's first
   binding, before its other questions; and takes the answer once those have
   been answered (it came with them), so that later requests never wait. */
void save_set_prepare(Display *display);
void save_set_settle(Display *display);
/* Which save-set the display's server offers (the prepared answer; a round
   trip when it was not asked for). */
SaveSetKind save_set_kind(Display *display);
/* Puts the window into the connection's save-set, or takes it out. Sent at
   once, without a wait; an error (the window has gone) is dropped. */
void save_set_insert(Display *display, Window window);
void save_set_remove(Display *display, Window window);

#ifdef __cplusplus
}
#endif

#endif
