// The Xt event handlers of an embedded instance: each turns an X event on
// the plug-in area into a step of the instance's session.
#ifndef NPORX_XT_HANDLERS_H
#define NPORX_XT_HANDLERS_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exposures are repainted this long after the last of a series. */
#define REDRAW_DELAY_MS 100

/* Registers the click and child-window handlers on inst->widget, which
   the instance remembers, and the destroy callback (once per widget). */
void xt_handlers_bind_input(PluginInstance *inst);
/* Registers the exposure handler on inst->widget. */
void xt_handlers_bind_expose(PluginInstance *inst);
/* A full-page window: the click and exposure handlers and the destroy
   callback on inst->widget (no engine window comes into it). */
void xt_handlers_bind_full_page(PluginInstance *inst);
/* Removes every event handler and callback the instance registered, on every
   widget it was bound to, so that none can run once the record is freed. */
void unbind_instance_widgets(PluginInstance *inst);

void on_expose(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);
void redraw_timeout(XtPointer client_data, XtIntervalId *id);
void on_structure_change(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);
void on_button_press(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);

#ifdef __cplusplus
}
#endif

#endif
