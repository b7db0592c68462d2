// The framed status message of an embedded instance, and exposure coalescing.
#ifndef NPORX_PAINT_H
#define NPORX_PAINT_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REDRAW_DELAY_MS 100

void paint_status(PluginInstance *inst);
void on_expose(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);
void redraw_timeout(XtPointer client_data, XtIntervalId *id);

#ifdef __cplusplus
}
#endif

#endif
