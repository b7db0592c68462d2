// NPP_SetWindow: binding an embedded instance to the window the browser
// gives it. The window's facts go to the record (display/binding.h); the
// session checks an engine remembered from an earlier page before the
// binding and takes the bound area after it.
#include "plugin/window.h"

#include "display/binding.h"
#include "display/spare_timers.h"
#include "display/xt_display.h"
#include "display/xtrap.h"
#include "instance/instance_guard.h"
#include "plugin/xt_handlers.h"
#include "session/transitions.h"

// A full-page document's window: the engine runs in a window of its own,
// so this one only tells why a start did not happen, for a browser that has
// no status line, and takes the click that tries again
// (session/transitions.h, rule 16). Nothing is drawn into it otherwise.
static NPError bind_full_page(PluginInstance *inst, NPWindow *window)
{
    InstanceFrame frame(inst);
    if (!binding_take_window_info(inst,
                                  static_cast<const NPSetWindowCallbackStruct *>(window->ws_info)))
        return NPERR_NO_ERROR;
    binding_take_geometry(inst, window);
    bool xt_display = xt_knows_display(inst->display, inst->app_context, inst->npp);
    if (!frame.alive())
        return NPERR_NO_ERROR;
    Widget widget = xt_display ? XtWindowToWidget(inst->display, inst->window) : nullptr;
    /* The same window again (a new size): the server's exposures repaint
       it, and its handlers and resources are in place. */
    if (inst->draw_window == inst->window && inst->widget == widget)
        return NPERR_NO_ERROR;
    inst->widget = widget;
    if (inst->widget)
        xt_handlers_bind_full_page(inst);
    binding_reset_exposures(inst);
    inst->draw_window = inst->window;
    inst->expose_widget = inst->widget;
    if (inst->widget && !inst->app_context)
        inst->app_context = XtWidgetToApplicationContext(inst->widget);
    return session_step(inst, SESSION_FULL_PAGE_BOUND, nullptr);
}

// The browser takes the area away (a null window, or window 0) just before
// it goes, and may destroy its windows before any destroy callback runs: an
// embedded session leaves it now (session/transitions.h, rule 14b), and
// nothing is drawn into it afterwards.
static void withdraw_area(PluginInstance *inst)
{
    if (inst->mode != NP_EMBED || !inst->draw_window)
        return;
    InstanceFrame frame(inst);
    session_step(inst, SESSION_AREA_WITHDRAWN, nullptr);
    if (!frame.alive())
        return;
    if (inst->redraw_timer) {
        XtRemoveTimeOut(inst->redraw_timer);
        inst->redraw_timer = 0;
    }
    inst->draw_window = None;
    inst->widget = nullptr;
    inst->expose_widget = nullptr;
}

extern "C" NPError NPP_SetWindow(NPP instance, NPWindow *window)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstance *inst = static_cast<PluginInstance *>(instance->pdata);
    if (!inst)
        return NPERR_NO_ERROR;
    /* A browser that takes the window away passes none: nothing to bind. */
    if (!window || !window->window) {
        withdraw_area(inst);
        return NPERR_NO_ERROR;
    }
    if (!window->ws_info)
        return NPERR_NO_ERROR;
    if (inst->mode != NP_EMBED)
        return bind_full_page(inst, window);
    /* The binding asks the browser for its application context. */
    InstanceFrame frame(inst);

    if (!binding_take_window_info(inst,
                                  static_cast<const NPSetWindowCallbackStruct *>(window->ws_info)))
        return NPERR_NO_ERROR;

    SessionBinding binding = {{None, {0}}};
    SessionEventData data = {nullptr, nullptr, &binding};
    NPError err = session_step(inst, SESSION_BINDING, &data);
    if (err != NPERR_NO_ERROR)
        return err;

    binding_take_geometry(inst, window);
    /* On a display Xt does not know, the lookup would end the browser. */
    bool xt_display = xt_knows_display(inst->display, inst->app_context, instance);
    if (!frame.alive()) {
        if (binding.engine_parent.window != None)
            foreign_parent_forget(inst->display, binding.engine_parent);
        return NPERR_NO_ERROR;
    }
    inst->widget = xt_display ? XtWindowToWidget(inst->display, inst->window) : nullptr;

    if (inst->widget)
        xt_handlers_bind_input(inst);
    binding_reset_exposures(inst);
    if (inst->widget)
        xt_handlers_bind_expose(inst);

    inst->draw_window = inst->window;
    inst->expose_widget = inst->widget;
    err = session_step(inst, SESSION_WINDOW_BOUND, &data);
    /* The context of a browser that did not answer it in NPP_New, known
       now from the area's widget (display/spare_timers.h). */
    xt_spare_timers(inst->app_context);
    return err;
}
