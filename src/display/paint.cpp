// The framed one-line message of an embedded instance's area, and the
// collection of exposures for the repaint that follows each series.
#include "display/paint.h"

#include <string.h>

#include "browser/browser_calls.h"
#include "display/status_texts.h"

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

extern "C" void paint_area(PluginInstance *inst, const char *key)
{
    if (!inst->display || !inst->draw_window || !inst->gc)
        return;
    char *text = get_status_text(inst->display, key);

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

extern "C" bool expose_collect(PluginInstance *inst, Widget widget, XEvent *event)
{
    if (widget != inst->expose_widget || event->type != Expose)
        return false;
    if (inst->expose_region)
        XtAddExposureToRegion(event, inst->expose_region);
    return event->xexpose.count == 0;
}
