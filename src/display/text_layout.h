// Where the status text goes in its framed area: measured with the font
// that draws it, each line's ink centred between the frame's sides, the
// middle of the lines on the area's middle row. A text too wide for the
// frame is broken at its spaces (a word too wide for a line, between its
// characters) onto as many lines as the area's height holds; a line break
// in the text breaks the line there. Only measures: nothing is sent to
// the server.
#ifndef NPORX_TEXT_LAYOUT_H
#define NPORX_TEXT_LAYOUT_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TEXT_LINES_MAX = 16,
    /* Background columns kept between the frame and the text's ink. */
    TEXT_MARGIN = 2,
    /* Without a font to measure by, the text starts this far left of the
       middle. */
    UNMEASURED_TEXT_OFFSET = 100
};

/* The font that draws: the font set, else the GC's own font, of which
   font holds the metrics (either may be null). */
typedef struct {
    XFontSet font_set;
    XFontStruct *font;
} TextFont;

typedef struct {
    const char *start; /* into the text */
    int length;        /* bytes */
    int x, y;          /* where the line's baseline starts */
} TextLine;

typedef struct {
    TextLine lines[TEXT_LINES_MAX];
    int count;
} TextLayout;

void layout_text(const char *text, int length, unsigned width, unsigned height, TextFont font,
                 TextLayout *layout);

#ifdef __cplusplus
}
#endif

#endif
