// Requests that Xlib sends for the plug-in (and Xt through Xlib) on the
// area's window, which the browser or another client may destroy at any
// moment: the drawing of the status, the GC made for it, the selection of
// the area's events. Xlib has no checked form of them, and waiting for the
// server to say whether they failed would cost a round trip each time.
//
// Between begin and end, the sequence numbers of the requests issued are
// handed to Xlib's own error filter (an asynchronous handler on the
// display): an error of one of them, whenever it is read, is dropped
// before Xlib's error handler (the browser's) sees it. Nothing is waited
// for, and no request is added. A run whose answers have all been read is
// taken off again at the next begin or when the display closes.
#ifndef NPORX_QUIET_REQUESTS_H
#define NPORX_QUIET_REQUESTS_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QuietRun;

typedef struct {
    Display *display;
    struct QuietRun *run; /* null: nothing to end (no memory, no display) */
} QuietRequests;

QuietRequests quiet_requests_begin(Display *display);
void quiet_requests_end(QuietRequests quiet);

#ifdef __cplusplus
}
#endif

#endif
