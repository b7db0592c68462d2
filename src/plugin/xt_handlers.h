// The Xt event handlers of an embedded instance: each turns an X event on
// the plug-in area into a step of the instance's session.
#ifndef NPORX_XT_HANDLERS_H
#define NPORX_XT_HANDLERS_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

void on_structure_change(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);
void on_button_press(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);

#ifdef __cplusplus
}
#endif

#endif
