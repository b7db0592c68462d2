// The framed message of an embedded instance's area, and the
// collection of exposures for the repaint that follows each series.
#include "display/paint.h"

#include <string.h>

#include "browser/browser_calls.h"
#include "display/quiet_requests.h"
#include "display/status_texts.h"
#include "display/text_layout.h"

constexpr unsigned LARGEST_FILL = 32767;

// Fills the area with the GC's background, the widget's background pixel.
// XClearWindow would do nothing where the browser gave the area's window no
// background (None), leaving whatever was drawn there before. The rectangle
// is the area's own size: a far larger one (filling "the whole window")
// overflows the 16-bit boxes in which the server tracks damage, and a 40x40
// patch of the old picture came back under the pointer in a real host. The
// pixel values come from Xlib's copy of the GC: only requests without a
// reply.
static void clear_area(PluginInstance *inst)
{
    XGCValues values;
    if (!XGetGCValues(inst->display, inst->gc, GCForeground | GCBackground, &values))
        return;
    XSetForeground(inst->display, inst->gc, values.background);
    unsigned width = inst->width < LARGEST_FILL ? inst->width : LARGEST_FILL;
    unsigned height = inst->height < LARGEST_FILL ? inst->height : LARGEST_FILL;
    XFillRectangle(inst->display, inst->draw_window, inst->gc, 0, 0, width, height);
    XSetForeground(inst->display, inst->gc, values.foreground);
}

// Each line in the font set; without one, in the GC's own font (the
// server's default), placed by its metrics when they are known.
static void draw_text(PluginInstance *inst, const char *text)
{
    TextLayout layout;
    layout_text(text, static_cast<int>(strlen(text)), inst->width, inst->height,
                TextFont{inst->font_set, inst->font}, &layout);
    for (int i = 0; i < layout.count; i++) {
        const TextLine &line = layout.lines[i];
        if (inst->font_set)
            XmbDrawString(inst->display, inst->draw_window, inst->font_set, inst->gc, line.x,
                          line.y, line.start, line.length);
        else
            XDrawString(inst->display, inst->draw_window, inst->gc, line.x, line.y, line.start,
                        line.length);
    }
}

extern "C" void paint_area(PluginInstance *inst, const char *key)
{
    if (!inst->display || !inst->draw_window || !inst->gc)
        return;
    char *text = get_status_text(inst->display, key);
    paint_area_text(inst, text);
    if (text)
        NPN_MemFree(text);
}

extern "C" void paint_area_text(PluginInstance *inst, const char *text)
{
    if (!inst->display || !inst->draw_window || !inst->gc)
        return;
    /* The browser, or another client, may have destroyed the window. */
    QuietRequests quiet = quiet_requests_begin(inst->display);
    clear_area(inst);
    XDrawRectangle(inst->display, inst->draw_window, inst->gc, 0, 0, inst->width - 1,
                   inst->height - 1);
    if (text)
        draw_text(inst, text);
    quiet_requests_end(quiet);
}

extern "C" bool expose_collect(PluginInstance *inst, Widget widget, XEvent *event)
{
    if (widget != inst->expose_widget || event->type != Expose)
        return false;
    if (inst->expose_region)
        XtAddExposureToRegion(event, inst->expose_region);
    return event->xexpose.count == 0;
}
