// The Xt event handlers of an embedded instance, their registration on the
// widgets it is bound to, and the repaint timer (plugin/xt_handlers.h).
#include "plugin/xt_handlers.h"

#include <string.h>

#include <X11/StringDefs.h>

#include "display/binding.h"
#include "display/paint.h"
#include "display/quiet_requests.h"
#include "instance/instance_guard.h"
#include "session/area.h"
#include "session/transitions.h"

// The handlers every binding registers, in order.
static const struct {
    EventMask mask;
    XtEventHandler handler;
} instance_handlers[] = {
    {ButtonPressMask, on_button_press},
    {SubstructureNotifyMask, on_structure_change},
    {ExposureMask, on_expose},
};

// --- handler bookkeeping ----------------------------------------------------

static void forget_widget(PluginInstance *inst, int index)
{
    memmove(&inst->bound_widgets[index], &inst->bound_widgets[index + 1],
            sizeof(Widget) * static_cast<size_t>(inst->bound_widget_count - index - 1));
    inst->bound_widget_count--;
}

// A widget destroyed by the browser takes its handlers with it; the record
// must neither remove them again nor draw into the window that goes with it.
// Xt calls this before it destroys the window: the area's own is still
// there, and so is what sits inside it.
static void widget_destroyed(Widget widget, XtPointer client_data, XtPointer)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    if (inst->widget == widget && inst->draw_window != None &&
        inst->draw_window == XtWindow(widget)) {
        session_step(inst, SESSION_AREA_GOES, nullptr);
        if (!frame.alive())
            return;
    }
    for (int i = 0; i < inst->bound_widget_count; i++) {
        if (inst->bound_widgets[i] == widget) {
            forget_widget(inst, i);
            break;
        }
    }
    if (inst->expose_widget == widget)
        inst->expose_widget = nullptr;
    if (inst->widget == widget) {
        inst->widget = nullptr;
        if (inst->draw_window == XtWindow(widget)) {
            inst->draw_window = None;
            if (inst->redraw_timer) {
                XtRemoveTimeOut(inst->redraw_timer);
                inst->redraw_timer = 0;
            }
        }
    }
}

// Xt selects the handlers' events on the widget's window, which another
// client may have destroyed: its XSelectInput must not end the browser.
static void remove_handlers(PluginInstance *inst, Widget widget)
{
    QuietRequests quiet = quiet_requests_begin(XtDisplay(widget));
    for (const auto &h : instance_handlers)
        XtRemoveEventHandler(widget, h.mask, False, h.handler, inst);
    quiet_requests_end(quiet);
    XtRemoveCallback(widget, XtNdestroyCallback, widget_destroyed, inst);
}

// Remembers the widget so that its handlers can be removed later. Xt merges
// a repeated registration with the same handler and data, but not the
// destroy callback, so that is added once per widget.
static void remember_widget(PluginInstance *inst, Widget widget)
{
    for (int i = 0; i < inst->bound_widget_count; i++)
        if (inst->bound_widgets[i] == widget)
            return;
    if (inst->bound_widget_count == BOUND_WIDGETS_MAX) {
        /* The oldest widget is long out of use: its exposures are ignored
           already, so its handlers go to make room. */
        remove_handlers(inst, inst->bound_widgets[0]);
        forget_widget(inst, 0);
    }
    inst->bound_widgets[inst->bound_widget_count++] = widget;
    XtAddCallback(widget, XtNdestroyCallback, widget_destroyed, inst);
}

static void add_handler(PluginInstance *inst, int index)
{
    QuietRequests quiet = quiet_requests_begin(XtDisplay(inst->widget));
    XtAddEventHandler(inst->widget, instance_handlers[index].mask, False,
                      instance_handlers[index].handler, inst);
    quiet_requests_end(quiet);
}

extern "C" void xt_handlers_bind_input(PluginInstance *inst)
{
    remember_widget(inst, inst->widget);
    add_handler(inst, 0);
    add_handler(inst, 1);
}

extern "C" void xt_handlers_bind_expose(PluginInstance *inst) { add_handler(inst, 2); }

extern "C" void xt_handlers_bind_full_page(PluginInstance *inst)
{
    remember_widget(inst, inst->widget);
    add_handler(inst, 0);
    add_handler(inst, 2);
}

extern "C" void unbind_instance_widgets(PluginInstance *inst)
{
    while (inst->bound_widget_count > 0) {
        remove_handlers(inst, inst->bound_widgets[inst->bound_widget_count - 1]);
        inst->bound_widget_count--;
    }
}

// --- the handlers ---------------------------------------------------------------

extern "C" void on_expose(Widget widget, XtPointer client_data, XEvent *event, Boolean *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    if (expose_collect(inst, widget, event) && inst->redraw_timer == 0 && inst->app_context)
        inst->redraw_timer =
            XtAppAddTimeOut(inst->app_context, REDRAW_DELAY_MS, redraw_timeout, inst);
}

extern "C" void redraw_timeout(XtPointer client_data, XtIntervalId *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    paint_status(inst);
    binding_reset_exposures(inst);
    inst->redraw_timer = 0;
}

extern "C" void on_structure_change(Widget, XtPointer client_data, XEvent *, Boolean *)
{
    session_step(static_cast<PluginInstance *>(client_data), SESSION_STRUCTURE_CHANGED, nullptr);
}

extern "C" void on_button_press(Widget, XtPointer client_data, XEvent *, Boolean *)
{
    session_step(static_cast<PluginInstance *>(client_data), SESSION_CLICK, nullptr);
}
