// What drawing the status message of an embedded instance needs: a GC whose
// foreground contrasts with the widget's background, the metrics of its
// font, and the font set. Asked and answered apart, so that other
// questions of the first binding can travel with them.
#ifndef NPORX_DRAWING_H
#define NPORX_DRAWING_H

#include <xcb/xcb.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FONTSET_DEFAULT "*-fixed-medium-*-14-*"

/* The colour of the background pixel, asked of the browser's colormap and
   of the screen's default one at once. */
typedef struct ColourQuestion {
    xcb_query_colors_cookie_t cookies[2];
    int count;
} ColourQuestion;

typedef struct DrawingQuestions {
    ColourQuestion colour;
    int ask_font;
    Font fid;
    xcb_query_font_cookie_t font_cookie;
} DrawingQuestions;

/* Makes the GC (background, a provisional foreground) and asks the colour
   and, unless known, the font's metrics: sent, not waited for. */
void drawing_ask(PluginInstance *inst, DrawingQuestions *questions);
/* Converts the font set (unless known), then takes the answers: the
   contrasting foreground, the font's metrics. A GC that the server could
   not make (the window had gone) is let go: inst->gc is null again. */
void drawing_answer(PluginInstance *inst, DrawingQuestions *questions);

/* Black or white, whichever contrasts with the background pixel; one round
   trip. */
unsigned long get_constrasting_color(Display *display, Colormap colormap, unsigned long background);

#ifdef __cplusplus
}
#endif

#endif
