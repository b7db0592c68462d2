// What drawing the status message needs: the GC with a foreground that
// contrasts with the widget's background, the font's metrics and the font
// set (display/drawing.h).
#include "display/drawing.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <X11/StringDefs.h>

#include "display/quiet_requests.h"
#include "display/xtrap.h"

static XtResource fontset_resources[] = {
    {const_cast<char *>(XtNfontSet), const_cast<char *>(XtCFontSet),
     const_cast<char *>(XtRFontSet), sizeof(XFontSet), offsetof(PluginInstance, font_set),
     const_cast<char *>(XtRString), const_cast<char *>(FONTSET_DEFAULT)},
};

enum { LUMINANCE_BLACK_FROM = 30584 };

// The colour of the background pixel, asked of the browser's colormap and
// of the screen's default one at once: the colormap comes from the
// browser's window info and may not exist (nor the pixel in it), and then
// the default one answers in the same round trip.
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

// The GC's font; *gc_missing when the server knows no GC of that id: it
// could not be made, since the window it was made for had gone.
static XFontStruct *font_answer(Display *display, xcb_query_font_cookie_t cookie, Font fid,
                                bool *gc_missing)
{
    xcb_generic_error_t *error = nullptr;
    xcb_query_font_reply_t *reply = xcb_query_font_reply(x_connection(display), cookie, &error);
    *gc_missing = error != nullptr;
    free(error);
    XFontStruct *font = reply ? font_from_reply(reply, fid) : nullptr;
    free(reply);
    x_hand_events_to_xlib(display);
    return font;
}

// The GC is made first, with the background and a provisional foreground,
// so that its font can be asked; it gets the contrasting foreground once the
// colour is known. The questions wait in XCB's buffer, with no request of
// Xlib's behind them, until Xlib takes the connection for the first request
// of the font set's conversion (drawing_answer), so that they travel with
// it and are answered during it; when Xt has that font set already, the
// first answer read sends them, and they cost one round trip.
extern "C" void drawing_ask(PluginInstance *inst, DrawingQuestions *questions)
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
    /* The window may have gone: then the server makes no GC, and the
       question of its font says so. */
    QuietRequests quiet = quiet_requests_begin(display);
    inst->gc = XCreateGC(display, inst->draw_window, GCForeground | GCBackground, &values);
    quiet_requests_end(quiet);

    /* XCB sends Xlib's buffer, and so the GC, before its first request. */
    questions->colour = ask_colour(display, colormap, background);
    questions->ask_font = !inst->font;
    questions->fid = XGContextFromGC(inst->gc);
    questions->font_cookie = xcb_query_font_cookie_t{0};
    if (questions->ask_font)
        questions->font_cookie =
            xcb_query_font(x_connection(display), static_cast<xcb_fontable_t>(questions->fid));
}

extern "C" void drawing_answer(PluginInstance *inst, DrawingQuestions *questions)
{
    Display *display = inst->display;
    if (!inst->font_set)
        XtGetApplicationResources(inst->widget, inst, fontset_resources,
                                  XtNumber(fontset_resources), nullptr, 0);

    unsigned long foreground = contrasting_pixel(display, questions->colour);
    bool gc_missing = false;
    if (questions->ask_font)
        inst->font = font_answer(display, questions->font_cookie, questions->fid, &gc_missing);
    if (gc_missing) {
        /* Xlib's copy goes (its FreeGC meets no GC); the next binding makes
           one for the window it brings. */
        QuietRequests quiet = quiet_requests_begin(display);
        XFreeGC(display, inst->gc);
        quiet_requests_end(quiet);
        inst->gc = nullptr;
        return;
    }
    XSetForeground(display, inst->gc, foreground);
}
