// Binding an embedded instance to the window the browser gives it: window
// facts, a check of an engine remembered from an earlier page, the event
// handlers, and what drawing the status message needs.
#include "display/window.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <X11/StringDefs.h>

#include "browser/identity.h"
#include "display/paint.h"
#include "display/resources.h"
#include "display/x_atoms.h"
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

// The colour of the background pixel, asked of the browser's colormap and
// of the screen's default one at once: the colormap comes from the
// browser's window info and may not exist (nor the pixel in it), and then
// the default one answers in the same round trip.
struct ColourQuestion {
    xcb_query_colors_cookie_t cookies[2];
    int count;
};

static ColourQuestion ask_colour(Display *display, Colormap colormap, unsigned long background)
{
    xcb_connection_t *c = x_connection(display);
    const Colormap colormaps[] = {colormap, DefaultColormap(display, DefaultScreen(display))};
    const uint32_t pixel = static_cast<uint32_t>(background);
    ColourQuestion question;
    question.count = colormaps[0] == colormaps[1] ? 1 : 2;
    for (int i = 0; i < question.count; i++)
        question.cookies[i] =
            xcb_query_colors(c, static_cast<xcb_colormap_t>(colormaps[i]), 1, &pixel);
    return question;
}

// The pixel to draw with; a colour that neither colormap knows counts as
// black.
static unsigned long contrasting_pixel(Display *display, ColourQuestion question)
{
    xcb_connection_t *c = x_connection(display);
    double red = 0, green = 0, blue = 0;
    bool known = false;
    for (int i = 0; i < question.count; i++) {
        if (known) {
            xcb_discard_reply(c, question.cookies[i].sequence);
            continue;
        }
        xcb_generic_error_t *error = nullptr;
        xcb_query_colors_reply_t *reply = xcb_query_colors_reply(c, question.cookies[i], &error);
        free(error);
        if (reply && xcb_query_colors_colors_length(reply) == 1) {
            const xcb_rgb_t *rgb = xcb_query_colors_colors(reply);
            red = rgb->red;
            green = rgb->green;
            blue = rgb->blue;
            known = true;
        }
        free(reply);
    }
    x_hand_events_to_xlib(display);
    double luminance = (0.3 * red + 0.59 * green) + 0.11 * blue;
    int screen = DefaultScreen(display);
    return static_cast<long>(luminance) >= LUMINANCE_BLACK_FROM ? BlackPixel(display, screen)
                                                                 : WhitePixel(display, screen);
}

extern "C" unsigned long get_constrasting_color(Display *display, Colormap colormap,
                                                unsigned long background)
{
    return contrasting_pixel(display, ask_colour(display, colormap, background));
}

// The metrics of a font, as XQueryFont would hand them over: blocks of the
// C library's, which XFreeFontInfo releases.
static XFontStruct *font_from_reply(const xcb_query_font_reply_t *reply, Font fid)
{
    XFontStruct *font = static_cast<XFontStruct *>(calloc(1, sizeof(XFontStruct)));
    if (!font)
        return nullptr;
    auto bounds = [](const xcb_charinfo_t &in) {
        XCharStruct out;
        out.lbearing = in.left_side_bearing;
        out.rbearing = in.right_side_bearing;
        out.width = in.character_width;
        out.ascent = in.ascent;
        out.descent = in.descent;
        out.attributes = in.attributes;
        return out;
    };
    font->fid = fid;
    font->direction = reply->draw_direction;
    font->min_char_or_byte2 = reply->min_char_or_byte2;
    font->max_char_or_byte2 = reply->max_char_or_byte2;
    font->min_byte1 = reply->min_byte1;
    font->max_byte1 = reply->max_byte1;
    font->default_char = reply->default_char;
    font->all_chars_exist = reply->all_chars_exist;
    font->ascent = reply->font_ascent;
    font->descent = reply->font_descent;
    font->min_bounds = bounds(reply->min_bounds);
    font->max_bounds = bounds(reply->max_bounds);

    int properties = xcb_query_font_properties_length(reply);
    int chars = xcb_query_font_char_infos_length(reply);
    if (properties > 0) {
        font->properties = static_cast<XFontProp *>(
            calloc(static_cast<size_t>(properties), sizeof(XFontProp)));
        if (!font->properties) {
            free(font);
            return nullptr;
        }
        const xcb_fontprop_t *in = xcb_query_font_properties(reply);
        for (int i = 0; i < properties; i++) {
            font->properties[i].name = in[i].name;
            font->properties[i].card32 = in[i].value;
        }
        font->n_properties = properties;
    }
    if (chars > 0) {
        font->per_char =
            static_cast<XCharStruct *>(calloc(static_cast<size_t>(chars), sizeof(XCharStruct)));
        if (!font->per_char) {
            free(font->properties);
            free(font);
            return nullptr;
        }
        const xcb_charinfo_t *in = xcb_query_font_char_infos(reply);
        for (int i = 0; i < chars; i++)
            font->per_char[i] = bounds(in[i]);
    }
    return font;
}

static XFontStruct *font_answer(Display *display, xcb_query_font_cookie_t cookie, Font fid)
{
    xcb_generic_error_t *error = nullptr;
    xcb_query_font_reply_t *reply = xcb_query_font_reply(x_connection(display), cookie, &error);
    free(error);
    XFontStruct *font = reply ? font_from_reply(reply, fid) : nullptr;
    free(reply);
    x_hand_events_to_xlib(display);
    return font;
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
// the engine's and may vanish at any moment. Its parent was asked before
// the check of the saved engine, whose search it travelled with.
static void attach_engine_window(PluginInstance *inst, ParentQuestion question)
{
    Window parent = foreign_parent_answer(inst->display, question);
    if (parent == None || parent == inst->draw_window)
        return;
    foreign_reparent(inst->display, inst->engine_window, inst->draw_window, 0, 0);
    if (inst->width > 0 && inst->height > 0)
        foreign_resize(inst->display, inst->engine_window, inst->width, inst->height);
    foreign_map(inst->display, inst->engine_window);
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

// The first complete binding's questions go out together: the colour of
// the background, the metrics of the GC's font and the atoms of the
// plug-in's properties. They wait in XCB's buffer, with no request of
// Xlib's behind them, until Xlib takes the connection for the first
// request of the font set's conversion (which it then asks one request at
// a time), so that they travel with it and are answered during it; when Xt
// has that font set already, the first answer read sends them, and they
// cost one round trip. The GC is made first, with the background and a
// provisional foreground, so that its font can be asked; it gets the
// contrasting foreground once the colour is known.
static void prepare_drawing(PluginInstance *inst)
{
    Display *display = inst->display;
    Pixel background = 0;
    XtVaGetValues(inst->widget, XtNbackground, &background, nullptr);
    Colormap colormap = inst->colormap ? inst->colormap
                                       : DefaultColormap(display, DefaultScreen(display));
    XGCValues values;
    memset(&values, 0, sizeof values);
    values.foreground = BlackPixel(display, DefaultScreen(display));
    values.background = background;
    inst->gc = XCreateGC(display, inst->draw_window, GCForeground | GCBackground, &values);

    /* XCB sends Xlib's buffer, and so the GC, before its first request. */
    ColourQuestion colour = ask_colour(display, colormap, background);
    bool ask_font = !inst->font;
    Font fid = XGContextFromGC(inst->gc);
    xcb_query_font_cookie_t font_cookie = {0};
    if (ask_font)
        font_cookie = xcb_query_font(x_connection(display), static_cast<xcb_fontable_t>(fid));
    AtomQuestions atoms;
    plugin_atoms_ask(display, &atoms);

    if (!inst->font_set)
        XtGetApplicationResources(inst->widget, inst, fontset_resources,
                                  XtNumber(fontset_resources), nullptr, 0);

    XSetForeground(display, inst->gc, contrasting_pixel(display, colour));
    if (ask_font)
        inst->font = font_answer(display, font_cookie, fid);
    plugin_atoms_answer(display, &atoms);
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

    /* Where a remembered engine window sits is asked before it is checked,
       so that the answer comes with the check's own. */
    ParentQuestion engine_parent = {None, {0}};
    if (inst->saved_data && inst->saved_data->buf) {
        const SavedSession *session = static_cast<const SavedSession *>(inst->saved_data->buf);
        if (session->engine_window != 0)
            engine_parent = foreign_parent_ask(inst->display, session->engine_window);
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
    if (!frame.alive()) {
        if (engine_parent.window != None)
            foreign_parent_forget(inst->display, engine_parent);
        return NPERR_NO_ERROR;
    }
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
    if (engine_parent.window != None && engine_parent.window != inst->engine_window) {
        foreign_parent_forget(inst->display, engine_parent);
        engine_parent.window = None;
    }
    if (inst->engine_window) {
        if (engine_parent.window == None)
            engine_parent = foreign_parent_ask(inst->display, inst->engine_window);
        attach_engine_window(inst, engine_parent);
    }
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
