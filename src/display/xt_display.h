// Whether the X toolkit knows a display. XtWindowToWidget on a display that
// no application context has opened or initialized ends the process with
// Xt's fatal error ("Couldn't find per display information"), and a browser
// may hand the plug-in such a display in its window info.
#ifndef NPORX_XT_DISPLAY_H
#define NPORX_XT_DISPLAY_H

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when the display belongs to an application context of this process:
   the one given (null: none), the browser's (NPNVxtAppContext), or any other
   context of the process. Asking Xt this way never raises its error. */
bool xt_knows_display(Display *display, XtAppContext known, NPP npp);

#ifdef __cplusplus
}
#endif

#endif
