// The facts of an embedded instance's window (display/binding.h).
#include "display/binding.h"

#include "browser/identity.h"
#include "display/xtrap.h"

extern "C" bool binding_take_window_info(PluginInstance *inst,
                                         const NPSetWindowCallbackStruct *info)
{
    if (!info->display)
        return false;
    inst->ws_type = info->type;
    inst->display = info->display;
    inst->visual = info->visual;
    inst->colormap = info->colormap;
    inst->depth = info->depth;
    return true;
}

extern "C" void binding_take_geometry(PluginInstance *inst, const NPWindow *window)
{
    inst->x = window->x;
    inst->y = window->y;
    inst->width = window->width;
    inst->height = window->height;
    // The browser passes the X window's number in a pointer field; it is converted, never
    // dereferenced.
    inst->window = reinterpret_cast<Window>(window->window);
}

extern "C" void binding_reset_exposures(PluginInstance *inst)
{
    // The record owns its region, so the old one is destroyed before its pointer is overwritten;
    // on the first call there is none.
    if (inst->expose_region)
        XDestroyRegion(inst->expose_region);
    inst->expose_region = XCreateRegion();
}

extern "C" void binding_finish(PluginInstance *inst)
{
    if (inst->widget && !inst->app_context)
        inst->app_context = XtWidgetToApplicationContext(inst->widget);
    /* The browser may hand over a window it has destroyed already. */
    quiet_store_name(inst->display, inst->draw_window, display_name);
}
