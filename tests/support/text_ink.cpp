#include "support/text_ink.h"

#include <stdlib.h>
#include <wchar.h>

#include <X11/Xutil.h>

#include <algorithm>

const char kDefaultFontSet[] = "*-fixed-medium-*-14-*";

namespace {

XFontSet open_font_set(Display *d)
{
    char **missing = nullptr, *default_string = nullptr;
    int missing_count = 0;
    XFontSet font_set = XCreateFontSet(d, kDefaultFontSet, &missing, &missing_count, &default_string);
    if (missing)
        XFreeStringList(missing);
    return font_set;
}

int extents_width(XFontSet font_set, const std::string &text)
{
    XRectangle ink, logical;
    XmbTextExtents(font_set, text.data(), int(text.size()), &ink, &logical);
    return ink.width;
}

Specimen draw_with(Display *d, XFontSet font_set, const std::string &text)
{
    Specimen result;
    XRectangle extents_ink, extents_logical;
    XmbTextExtents(font_set, text.data(), int(text.size()), &extents_ink, &extents_logical);
    const int w = 1600, h = 120, x = 40, baseline = 70;
    const int screen = DefaultScreen(d);
    Pixmap pixmap = XCreatePixmap(d, RootWindow(d, screen), w, h, unsigned(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XSetForeground(d, gc, WhitePixel(d, screen));
    XFillRectangle(d, pixmap, gc, 0, 0, w, h);
    XSetForeground(d, gc, BlackPixel(d, screen));
    XmbDrawString(d, pixmap, font_set, gc, x, baseline, text.data(), int(text.size()));
    XImage *image = XGetImage(d, pixmap, 0, 0, w, h, AllPlanes, ZPixmap);
    XFreeGC(d, gc);
    XFreePixmap(d, pixmap);
    if (!image)
        return result;
    const unsigned long white = WhitePixel(d, screen);
    int left = w, right = -1, top = h, bottom = -1;
    for (int y = 0; y < h; y++)
        for (int i = 0; i < w; i++)
            if (XGetPixel(image, i, y) != white) {
                left = std::min(left, i);
                right = std::max(right, i);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right >= 0) {
        result.width = right - left + 1;
        result.height = bottom - top + 1;
        result.above_baseline = baseline - top;
        result.extents_width = extents_ink.width;
        result.blank_left = left - (x + extents_ink.x);
        for (int y = top; y <= bottom; y++)
            for (int i = left; i <= right; i++)
                result.inked.push_back(XGetPixel(image, i, y) != white);
    }
    XDestroyImage(image);
    return result;
}

bool row_inked(const InkGrid &grid, int y)
{
    for (int x = 1; x + 1 < grid.width; x++)
        if (grid.at(x, y))
            return true;
    return false;
}

// The part's ink is exactly the line's.
bool draws_line(const Specimen &s, const InkGrid &grid, const InkLine &line)
{
    if (!s.valid() || s.width != line.right - line.left + 1 || s.height != line.bottom - line.top + 1)
        return false;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++)
            if (grid.at(line.left + x, line.top + y) != s.inked[size_t(y) * size_t(s.width) + size_t(x)])
                return false;
    return true;
}

// The bytes of the character at text[at] in the locale's encoding (one for a
// byte that starts none).
size_t char_length(const std::string &text, size_t at)
{
    mbstate_t state{};
    size_t n = mbrlen(text.data() + at, text.size() - at, &state);
    return n == 0 || n == size_t(-1) || n == size_t(-2) ? 1 : n;
}

bool is_break(char c) { return c == ' ' || c == '\n'; }

// Where the parts that may make up the next line end, longest first: after
// each whole word up to the next line break, then within the first word.
std::vector<size_t> part_ends(const std::string &text, size_t from)
{
    std::vector<size_t> ends;
    size_t line_end = text.find('\n', from);
    if (line_end == std::string::npos)
        line_end = text.size();
    for (size_t at = from; at < line_end; at++)
        if (text[at] != ' ' && (at + 1 == line_end || text[at + 1] == ' '))
            ends.push_back(at + 1);
    std::reverse(ends.begin(), ends.end());
    size_t first_word = ends.empty() ? from : ends.back();
    std::vector<size_t> within;
    for (size_t at = from; at < first_word;) {
        at += char_length(text, at);
        if (at < first_word)
            within.push_back(at);
    }
    ends.insert(ends.end(), within.rbegin(), within.rend());
    return ends;
}

} // namespace

Specimen draw_specimen(Display *d, const std::string &text)
{
    XFontSet font_set = open_font_set(d);
    if (!font_set)
        return Specimen{};
    Specimen result = draw_with(d, font_set, text);
    XFreeFontSet(d, font_set);
    return result;
}

std::vector<InkLine> ink_lines(const InkGrid &grid)
{
    std::vector<InkLine> lines;
    for (int y = 1; y + 1 < grid.height; y++) {
        if (!row_inked(grid, y))
            continue;
        InkLine line;
        line.top = y;
        line.left = grid.width;
        for (; y + 1 < grid.height && row_inked(grid, y); y++) {
            line.bottom = y;
            for (int x = 1; x + 1 < grid.width; x++)
                if (grid.at(x, y)) {
                    line.left = std::min(line.left, x);
                    line.right = std::max(line.right, x);
                }
        }
        lines.push_back(line);
    }
    return lines;
}

std::string read_text(Display *display, const InkGrid &grid, const std::string &text,
                      std::vector<InkLine> *read)
{
    XFontSet font_set = open_font_set(display);
    if (!font_set)
        return "the test cannot make the font set " + std::string(kDefaultFontSet);
    std::vector<InkLine> lines = ink_lines(grid);
    std::string problem;
    size_t at = 0;
    for (size_t i = 0; i < lines.size() && problem.empty(); i++) {
        while (at < text.size() && is_break(text[at]))
            at++;
        if (at == text.size()) {
            problem = "more lines of ink than the text has: line " + std::to_string(i + 1) +
                      " of " + std::to_string(lines.size());
            break;
        }
        InkLine &line = lines[i];
        const int width = line.right - line.left + 1;
        bool found = false;
        for (size_t end : part_ends(text, at)) {
            std::string part = text.substr(at, end - at);
            /* Only a part whose extents hold the line's ink, give or take a
               few blank columns, is drawn to be compared. */
            int extents = extents_width(font_set, part);
            if (extents < width || extents > width + 8)
                continue;
            Specimen s = draw_with(display, font_set, part);
            if (draws_line(s, grid, line)) {
                line.text = part;
                line.specimen = s;
                at = end;
                found = true;
                break;
            }
        }
        if (!found)
            problem = "line " + std::to_string(i + 1) + " of the ink (" + std::to_string(width) +
                      "x" + std::to_string(line.bottom - line.top + 1) +
                      ") is no part of the text that follows: \"" + text.substr(at) + "\"";
    }
    XFreeFontSet(display, font_set);
    while (at < text.size() && is_break(text[at]))
        at++;
    if (read)
        *read = lines;
    if (!problem.empty())
        return problem;
    if (lines.empty())
        return "no text drawn";
    if (at < text.size())
        return "the text is not shown whole: \"" + text.substr(at) + "\" is missing";
    return "";
}
