// The facts of the window an embedded instance is bound to: the display and
// its visual from the browser's window info, the geometry, the exposure
// region, and the window's name.
#ifndef NPORX_BINDING_H
#define NPORX_BINDING_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes the display, visual, colormap and depth; false (nothing taken)
   when the info names no display. */
bool binding_take_window_info(PluginInstance *inst, const NPSetWindowCallbackStruct *info);
/* Takes the position, size and window. */
void binding_take_geometry(PluginInstance *inst, const NPWindow *window);
/* An empty exposure region in place of the old one. */
void binding_reset_exposures(PluginInstance *inst);
/* The application context of the widget, when none is known, and the
   window's name. */
void binding_finish(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
