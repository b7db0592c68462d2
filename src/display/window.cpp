// Binding an embedded instance to the window the browser gives it: window
// facts, a check of an engine remembered from an earlier page, the event
// handlers, and what drawing the status message needs.
#include "display/window.h"

#include <stddef.h>
#include <string.h>

#include <X11/StringDefs.h>

#include "browser/identity.h"
#include "display/paint.h"
#include "display/resources.h"
#include "display/xt_display.h"
#include "display/xtrap.h"
#include "plugin/xt_handlers.h"
#include "session/held_engine.h"
#include "session/watch.h"
#include "engine/window_search.h"
#include "browser/browser_calls.h"
#include "plugin/stream.h"
#include "instance/instance_guard.h"

static XtResource fontset_resources[] = {
    {const_cast<char *>(XtNfontSet), const_cast<char *>(XtCFontSet),
     const_cast<char *>(XtRFontSet), sizeof(XFontSet), offsetof(PluginInstance, font_set),
     const_cast<char *>(XtRString), const_cast<char *>(FONTSET_DEFAULT)},
};

// The handlers every binding registers, in order.
static const struct {
    EventMask mask;
    XtEventHandler handler;
} instance_handlers[] = {
    {ButtonPressMask, on_button_press},
    {SubstructureNotifyMask, on_structure_change},
    {ExposureMask, on_expose},
};

enum { LUMINANCE_BLACK_FROM = 30584 };

extern "C" unsigned long get_constrasting_color(Display *display, Colormap colormap,
                                                unsigned long background)
{
    /* The colormap comes from the browser's window info and may not exist
       (nor the pixel in it): the query is then answered from the screen's
       default colormap, and failing that the colour counts as black. */
    const Colormap colormaps[] = {colormap, DefaultColormap(display, DefaultScreen(display))};
    XColor color;
    for (Colormap candidate : colormaps) {
        memset(&color, 0, sizeof color);
        color.pixel = background;
        XErrorTrap trap;
        x_trap_begin(&trap, display);
        XQueryColor(display, candidate, &color);
        if (!x_trap_end(&trap))
            break;
        memset(&color, 0, sizeof color);
    }
    double luminance = (0.3 * color.red + 0.59 * color.green) + 0.11 * color.blue;
    int screen = DefaultScreen(display);
    return static_cast<long>(luminance) >= LUMINANCE_BLACK_FROM ? BlackPixel(display, screen)
                                                                 : WhitePixel(display, screen);
}

// --- handler bookkeeping ----------------------------------------------------

static void forget_widget(PluginInstance *inst, int index)
{
    memmove(&inst->bound_widgets[index], &inst->bound_widgets[index + 1],
            sizeof(Widget) * static_cast<size_t>(inst->bound_widget_count - index - 1));
    inst->bound_widget_count--;
}

// A widget destroyed by the browser takes its handlers with it; the record
// must neither remove them again nor draw into the window that goes with it.
static void widget_destroyed(Widget widget, XtPointer client_data, XtPointer)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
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

static void remove_handlers(PluginInstance *inst, Widget widget)
{
    for (const auto &h : instance_handlers)
        XtRemoveEventHandler(widget, h.mask, False, h.handler, inst);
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
    XtAddEventHandler(inst->widget, instance_handlers[index].mask, False,
                      instance_handlers[index].handler, inst);
}

extern "C" void unbind_instance_widgets(PluginInstance *inst)
{
    while (inst->bound_widget_count > 0) {
        remove_handlers(inst, inst->bound_widgets[inst->bound_widget_count - 1]);
        inst->bound_widget_count--;
    }
}

// --- the binding --------------------------------------------------------------

// Gone when its process is no engine of this user any more (the pid may
// have been reused), or else when its window no longer holds the engine: a
// live process may have lost or replaced that window. A live engine is
// taken over by the instance on the way.
static bool saved_engine_gone(PluginInstance *inst, const SavedSession *session)
{
    if (session->engine_pid > 0 && !engine_adopt(inst, session->engine_pid))
        return true;
    if (session->engine_window == 0)
        return false;
    /* The window, and the one named like the engine's below it, must still
       be the engine's: any client may name a window so, and a window id
       freed by an ended engine may come back as another client's. */
    const EngineWindowRule rule = {1, session->engine_pid, 1};
    return find_engine_window_by_rule(inst->display, session->engine_window, &rule, nullptr) == None;
}

static void check_saved_engine(PluginInstance *inst)
{
    SavedSession *session = static_cast<SavedSession *>(inst->saved_data->buf);
    session->reuse_count++;
    /* The record learns of an engine only once its window is found. An
       engine this instance started since (still starting, or a relaunch) is
       newer than the record: copying the record would lose it, leaving it
       running untracked and never detached. */
    if (engine_alive(inst) && inst->engine_pid != session->engine_pid)
        return;
    if (saved_engine_gone(inst, session)) {
        engine_release(inst);
        inst->launch_state = LAUNCH_START;
        session->reuse_count = 0;
        session->engine_pid = 0;
        session->engine_window = 0;
        inst->engine_window = None;
        inst->engine_pid = 0;
    } else {
        inst->engine_window = session->engine_window;
        inst->engine_pid = session->engine_pid;
    }
}

// An engine taken over from an earlier page waits, unmapped, under the root
// window (or in the window of an earlier binding): it moves into this
// window, so that the page shows the running session again. The window is
// the engine's and may vanish at any moment.
static void attach_engine_window(PluginInstance *inst)
{
    Window parent = foreign_window_parent(inst->display, inst->engine_window);
    if (parent == None || parent == inst->draw_window)
        return;
    XErrorTrap trap;
    x_trap_begin(&trap, inst->display);
    XReparentWindow(inst->display, inst->engine_window, inst->draw_window, 0, 0);
    if (inst->width > 0 && inst->height > 0)
        XResizeWindow(inst->display, inst->engine_window, inst->width, inst->height);
    XMapWindow(inst->display, inst->engine_window);
    x_trap_end(&trap);
}

static bool create_saved_data(PluginInstance *inst)
{
    NPSavedData *record = static_cast<NPSavedData *>(NPN_MemAlloc(sizeof(NPSavedData)));
    SavedSession *session = static_cast<SavedSession *>(NPN_MemAlloc(sizeof(SavedSession)));
    if (!record || !session) {
        NPN_MemFree(record);
        NPN_MemFree(session);
        return false;
    }
    memset(session, 0, sizeof *session);
    record->len = sizeof(SavedSession);
    record->buf = session;
    inst->saved_data = record;
    return true;
}

static void prepare_drawing(PluginInstance *inst)
{
    Pixel background = 0;
    XtVaGetValues(inst->widget, XtNbackground, &background, nullptr);
    Colormap colormap = inst->colormap ? inst->colormap
                                       : DefaultColormap(inst->display, DefaultScreen(inst->display));
    XGCValues values;
    memset(&values, 0, sizeof values);
    values.foreground = get_constrasting_color(inst->display, colormap, background);
    values.background = background;
    inst->gc = XCreateGC(inst->display, inst->draw_window, GCForeground | GCBackground, &values);
    if (!inst->font)
        inst->font = XQueryFont(inst->display, XGContextFromGC(inst->gc));
    if (!inst->font_set)
        XtGetApplicationResources(inst->widget, inst, fontset_resources,
                                  XtNumber(fontset_resources), nullptr, 0);
}

extern "C" NPError NPP_SetWindow(NPP instance, NPWindow *window)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstance *inst = static_cast<PluginInstance *>(instance->pdata);
    if (!inst || inst->mode != NP_EMBED)
        return NPERR_NO_ERROR;
    /* A browser that takes the window away passes none: nothing to bind. */
    if (!window || !window->ws_info || !window->window)
        return NPERR_NO_ERROR;
    /* The binding asks the browser for its application context. */
    InstanceFrame frame(inst);

    const NPSetWindowCallbackStruct *info =
        static_cast<const NPSetWindowCallbackStruct *>(window->ws_info);
    if (!info->display)
        return NPERR_NO_ERROR;
    inst->ws_type = info->type;
    inst->display = info->display;
    inst->visual = info->visual;
    inst->colormap = info->colormap;
    inst->depth = info->depth;

    if (inst->saved_data && inst->saved_data->buf) {
        check_saved_engine(inst);
    } else {
        load_resource_file(inst->display);
        if (!create_saved_data(inst))
            return NPERR_OUT_OF_MEMORY_ERROR;
    }

    inst->x = window->x;
    inst->y = window->y;
    inst->width = window->width;
    inst->height = window->height;
    inst->window = reinterpret_cast<Window>(window->window);
    /* On a display Xt does not know, the lookup would end the browser. */
    bool xt_display = xt_knows_display(inst->display, inst->app_context, instance);
    if (!frame.alive())
        return NPERR_NO_ERROR;
    inst->widget = xt_display ? XtWindowToWidget(inst->display, inst->window) : nullptr;

    if (inst->widget) {
        remember_widget(inst, inst->widget);
        add_handler(inst, 0);
        add_handler(inst, 1);
    }
    if (inst->expose_region)
        XDestroyRegion(inst->expose_region);
    inst->expose_region = XCreateRegion();
    if (inst->widget)
        add_handler(inst, 2);

    inst->draw_window = inst->window;
    inst->expose_widget = inst->widget;
    if (inst->engine_window)
        attach_engine_window(inst);
    if (inst->widget && !inst->app_context)
        inst->app_context = XtWidgetToApplicationContext(inst->widget);
    XStoreName(inst->display, inst->draw_window, display_name);
    /* An engine taken over from the saved record is watched from now on. */
    engine_watch_end(inst);

    /* Without a widget the window gets no handlers and no drawing: the
       engine can still be embedded in it (automatic start, re-embedding),
       but there is nothing to take clicks or exposures from. */
    if (inst->widget) {
        if (!inst->gc)
            prepare_drawing(inst);
        paint_status(inst);
    }
    /* A stream that completed before the window existed could consult
       neither the registry nor the resources: its decision is made now. */
    if (inst->stream_awaits_window) {
        inst->stream_awaits_window = 0;
        finish_embedded_stream(inst);
    }
    return NPERR_NO_ERROR;
}
