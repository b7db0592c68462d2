// Ignoring X errors around requests on windows that another process owns.
// The engine's windows can vanish between two requests; the error that
// follows must never reach the browser's handler (Xlib's default one exits).
#ifndef NPORX_XTRAP_H
#define NPORX_XTRAP_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Display *display;
    XErrorHandler previous;
} XErrorTrap;

/* Flushes earlier errors to the current handler, then installs one that
   records and ignores everything. */
void x_trap_begin(XErrorTrap *trap, Display *display);
/* Waits for the replies of the trapped requests, restores the previous
   handler and returns 1 when an error was trapped. */
int x_trap_end(XErrorTrap *trap);

/* The parent of a window another process owns; None when the window has
   gone (the error is trapped). */
Window foreign_window_parent(Display *display, Window window);

#ifdef __cplusplus
}
#endif

#endif
