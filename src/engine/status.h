// Keeping each instance's view of its engine current, and the click and
// child-window handlers that drive it in embedded mode.
#ifndef NPORX_STATUS_H
#define NPORX_STATUS_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENGINE_WINDOW_NAME "Orxeng_scroll"

Window find_engine_window(Display *display, Window window);
/* The same search; *parent gets the found window's parent as its tree query
   named it during the search (None when it had gone by then, or when
   nothing was found). */
Window find_engine_window_and_parent(Display *display, Window window, Window *parent);
void update_engine_status(PluginInstance *inst);
void on_structure_change(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);
void on_button_press(Widget widget, XtPointer client_data, XEvent *event, Boolean *cont);

#ifdef __cplusplus
}
#endif

#endif
