// The framed message of an embedded instance's area, and the
// collection of exposures until they are repainted.
#ifndef NPORX_PAINT_H
#define NPORX_PAINT_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the area, frames it and draws the text of key centred in it
   (display/text_layout.h); nothing before the instance can draw (display,
   window, GC). No error of a window that has gone reaches the browser. */
void paint_area(PluginInstance *inst, const char *key);
/* The same with the text itself (null: frame only). */
void paint_area_text(PluginInstance *inst, const char *text);
/* Adds an exposure of the drawn widget to the instance's region; true when
   it ends a series (a repaint is due). Other events and widgets: false. */
bool expose_collect(PluginInstance *inst, Widget widget, XEvent *event);

#ifdef __cplusplus
}
#endif

#endif
