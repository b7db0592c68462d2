// Spare timer records in Xt's free list, laid in once per process as soon
// as the plug-in knows the application context, before the browser's first
// wait for events.
//
// libXt keeps the record of every timer that fired or was removed in a free
// list of the process and hands those out again before it allocates a new
// one; it never gives them back to malloc. nspluginwrapper's viewer, before
// its first wait, checks whether its first timer comes as a freshly
// allocated block, and only then probes Xt's input table with an input it
// closes: on x86-64 that probe either crashes the viewer in XtRemoveInput or
// leaves the closed descriptor registered. With records in the free list the
// viewer's timer comes from there and it skips the probe. Any other host
// sees nothing: adding and removing a timer asks nothing of the X server, no
// timer stays registered, and the records serve the host's own timers later.
#ifndef NPORX_SPARE_TIMERS_H
#define NPORX_SPARE_TIMERS_H

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds a few timers to the context and removes them again, the first time
   it is called with a context in this process; nothing after that, nor for
   a null context. */
void xt_spare_timers(XtAppContext context);
/* The same with the browser's application context (NPNVxtAppContext), when
   the browser answers it. Asks nothing once the records are laid in. */
void xt_spare_timers_from_browser(NPP npp);

#ifdef __cplusplus
}
#endif

#endif
