// The framed one-line status message of an embedded instance, and the
// coalescing of exposures into one repaint 100 ms after each series.
#include "display/paint.h"

#include <string.h>

#include "display/resources.h"
#include "display/status_texts.h"
#include "browser/browser_calls.h"
#include "instance/instance_guard.h"

enum { UNMEASURED_TEXT_OFFSET = 100 };

static int text_left(PluginInstance *inst, const char *text, int length)
{
    int width = static_cast<int>(inst->width);
    if (!inst->font)
        return width / 2 - UNMEASURED_TEXT_OFFSET;
    int text_width = XTextWidth(inst->font, text, length);
    int left = width - text_width;
    /* Halve rounding down, also for a text wider than the area. */
    return left >= 0 ? left / 2 : -((-left + 1) / 2);
}

extern "C" void paint_status(PluginInstance *inst)
{
    if (!inst->display || !inst->draw_window || !inst->gc)
        return;
    char *text = get_status_text(inst->display, area_text_key(inst));

    XClearWindow(inst->display, inst->draw_window);
    XDrawRectangle(inst->display, inst->draw_window, inst->gc, 0, 0, inst->width - 1,
                   inst->height - 1);
    if (text && inst->font_set) {
        int length = static_cast<int>(strlen(text));
        int x = text_left(inst, text, length);
        int y = static_cast<int>(inst->height / 2);
        XmbDrawString(inst->display, inst->draw_window, inst->font_set, inst->gc, x, y, text,
                      length);
    }
    if (text)
        NPN_MemFree(text);
}

extern "C" void on_expose(Widget widget, XtPointer client_data, XEvent *event, Boolean *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    if (widget != inst->expose_widget || event->type != Expose)
        return;
    if (inst->expose_region)
        XtAddExposureToRegion(event, inst->expose_region);
    if (event->xexpose.count == 0 && inst->redraw_timer == 0 && inst->app_context)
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
    if (inst->expose_region)
        XDestroyRegion(inst->expose_region);
    inst->expose_region = XCreateRegion();
    inst->redraw_timer = 0;
}
