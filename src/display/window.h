// Binding an embedded instance to its window.
#ifndef NPORX_WINDOW_H
#define NPORX_WINDOW_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FONTSET_DEFAULT "*-fixed-medium-*-14-*"

NPError NPP_SetWindow(NPP instance, NPWindow *window);
unsigned long get_constrasting_color(Display *display, Colormap colormap, unsigned long background);
/* Removes every event handler and callback the instance registered, on every
   widget it was bound to, so that none can run once the record is freed. */
void unbind_instance_widgets(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
