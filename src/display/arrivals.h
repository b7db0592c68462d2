// A fixed wait on the GUI thread that keeps watch over a window: every window
// that comes in as its child during the wait (made there, or moved there by
// another process) goes into the save-set of the window's connection at
// once (display/save_set.h). An engine started into the plug-in's area, or
// asked to move its window there, makes its window during the wait; should
// the browser crash before the wait ends, the server then moves that window
// to the root window instead of destroying it with the area.
#ifndef NPORX_ARRIVALS_H
#define NPORX_ARRIVALS_H

#include <X11/Xlib.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits usec microseconds, watching window on display. With
   events_selected (the connection gets the window's structure events) they
   are looked at as they come, without a round trip and without taking them
   from the queue; else the window's children are asked for every few
   milliseconds. The windows put into the save-set go to arrived (up to
   ARRIVED_WINDOWS_MAX; the first ones are kept); their number. */
int wait_for_arrivals(Display *display, Window window, bool events_selected, long usec,
                      Window *arrived);

#ifdef __cplusplus
}
#endif

#endif
