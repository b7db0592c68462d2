// Where the status text goes in its framed area (display/text_layout.h).
#include "display/text_layout.h"

#include <string.h>
#include <wchar.h>

namespace {

enum { FRAME_WIDTH = 1 };

// The columns a run of text inks, from the start of its baseline.
struct Ink {
    int left;
    int width;
};

Ink ink_of(TextFont font, const char *text, int length)
{
    if (font.font_set) {
        XRectangle ink, logical;
        XmbTextExtents(font.font_set, text, length, &ink, &logical);
        return {ink.x, ink.width};
    }
    int direction = 0, ascent = 0, descent = 0;
    XCharStruct overall;
    memset(&overall, 0, sizeof overall);
    XTextExtents(font.font, text, length, &direction, &ascent, &descent, &overall);
    return {overall.lbearing, overall.rbearing - overall.lbearing};
}

// The rows of a line above and below its baseline.
struct Rows {
    int ascent;
    int descent;
};

Rows rows_of(TextFont font)
{
    if (font.font_set) {
        const XRectangle &box = XExtentsOfFontSet(font.font_set)->max_logical_extent;
        return {-box.y, box.height + box.y};
    }
    return {font.font->ascent, font.font->descent};
}

// Halves, rounding down, also below zero.
int half_down(int value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

bool breaks_line(char c) { return c == '\n'; }
bool ends_word(char c) { return c == ' ' || breaks_line(c); }

const char *skip_spaces(const char *p, const char *end)
{
    while (p < end && *p == ' ')
        p++;
    return p;
}

const char *word_end(const char *p, const char *end)
{
    while (p < end && !ends_word(*p))
        p++;
    return p;
}

// The bytes of the character at p in the locale's encoding; a byte that
// starts none counts alone.
int char_length(const char *p, const char *end)
{
    mbstate_t state;
    memset(&state, 0, sizeof state);
    size_t n = mbrlen(p, static_cast<size_t>(end - p), &state);
    if (n == static_cast<size_t>(-2))
        return static_cast<int>(end - p);
    return n == 0 || n == static_cast<size_t>(-1) ? 1 : static_cast<int>(n);
}

bool fits(TextFont font, const char *start, const char *end, int room)
{
    return ink_of(font, start, static_cast<int>(end - start)).width <= room;
}

// The end of the line that starts at start: after as many whole words as
// fit, else within the first word, after as many characters as fit (one at
// least).
const char *line_end(TextFont font, const char *start, const char *end, int room)
{
    const char *rest = start;
    while (rest < end && !breaks_line(*rest))
        rest++;
    if (fits(font, start, rest, room))
        return rest; /* the common case: the whole text on one line */
    const char *fitting = nullptr;
    for (const char *p = start; p < end && !breaks_line(*p); p = skip_spaces(p, end)) {
        p = word_end(p, end);
        if (!fits(font, start, p, room))
            break;
        fitting = p;
    }
    if (fitting)
        return fitting;
    const char *cut = start + char_length(start, end);
    while (cut < end && !ends_word(*cut)) {
        const char *next = cut + char_length(cut, end);
        if (!fits(font, start, next, room))
            break;
        cut = next;
    }
    return cut;
}

int split_lines(TextFont font, const char *text, const char *end, int room, TextLine *lines)
{
    int count = 0;
    for (const char *p = skip_spaces(text, end); p < end && count < TEXT_LINES_MAX;) {
        const char *line = breaks_line(*p) ? p : line_end(font, p, end, room);
        lines[count].start = p;
        lines[count].length = static_cast<int>(line - p);
        count++;
        p = skip_spaces(line, end);
        if (p < end && breaks_line(*p))
            p = skip_spaces(p + 1, end);
    }
    return count;
}

// The first line's baseline: a single line's is the middle row, several
// lines have the middle of their baselines there.
int first_baseline(int count, int pitch, int height)
{
    return height / 2 - (count - 1) * pitch / 2;
}

bool lines_fit(int count, Rows rows, int height)
{
    int pitch = rows.ascent + rows.descent;
    int first = first_baseline(count, pitch, height);
    return first - rows.ascent >= FRAME_WIDTH &&
           first + (count - 1) * pitch + rows.descent <= height - FRAME_WIDTH;
}

} // namespace

extern "C" void layout_text(const char *text, int length, unsigned width, unsigned height,
                            TextFont font, TextLayout *layout)
{
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    layout->count = 0;
    if (!font.font_set && !font.font) {
        /* Nothing to measure by: one line, at a fixed distance. */
        layout->lines[0] = {text, length, w / 2 - UNMEASURED_TEXT_OFFSET, h / 2};
        layout->count = 1;
        return;
    }
    const int room = w - 2 * (FRAME_WIDTH + TEXT_MARGIN);
    int count = split_lines(font, text, text + length, room, layout->lines);
    if (count == 0)
        return;
    /* Lines the area's height does not hold are left out. */
    Rows rows = rows_of(font);
    while (count > 1 && !lines_fit(count, rows, h))
        count--;
    const int pitch = rows.ascent + rows.descent;
    const int first = first_baseline(count, pitch, h);
    for (int i = 0; i < count; i++) {
        TextLine &line = layout->lines[i];
        Ink ink = ink_of(font, line.start, line.length);
        line.x = half_down(w - ink.width) - ink.left;
        line.y = first + i * pitch;
    }
    layout->count = count;
}
