// Reading a status text back from the pixels an area shows: the test draws
// the text itself, with a font set of its own from the widget's default
// pattern, in the locale of the moment, and compares ink for ink. What the
// area shows is read as lines of ink, and each line as the words of the
// expected text that draw exactly that ink.
#ifndef NPORX_TEXT_INK_H
#define NPORX_TEXT_INK_H

#include <X11/Xlib.h>

#include <string>
#include <vector>

// The font set the widget's fontSet resource gives by default.
extern const char kDefaultFontSet[];

// A text as the test draws it itself: black on white in a pixmap. What is
// kept is its ink (which pixels of the ink's box are inked, row by row),
// how many rows of that box lie above the baseline, and where the box lies
// in the text's ink extents as the font set reports them (XmbTextExtents):
// a glyph may leave columns of its extents blank.
struct Specimen {
    int width = 0, height = 0;
    int above_baseline = 0;
    int extents_width = 0; // the reported ink extents' width
    int blank_left = 0;    // columns of the extents left of the first inked one
    std::vector<bool> inked;
    bool valid() const { return width > 0; }
};

Specimen draw_specimen(Display *display, const std::string &text);

// Which pixels of a picture are ink: not the background.
struct InkGrid {
    int width = 0, height = 0;
    std::vector<bool> ink; // row by row
    bool at(int x, int y) const { return ink[size_t(y) * size_t(width) + size_t(x)]; }
};

// One line of ink: the box of its inked pixels and the text it reads as.
struct InkLine {
    int left = 0, right = -1, top = 0, bottom = -1;
    std::string text;
    Specimen specimen; // the test's own drawing of that text
};

// The lines of ink inside the frame (the grid less its outermost pixels),
// apart from each other by rows without ink, top to bottom.
std::vector<InkLine> ink_lines(const InkGrid &grid);

// Reads the lines of ink as the text: each line must be, exactly, the ink
// of the next part of the text as the test draws it, which is as many whole
// words as a line has, or part of a word too long for a line; blanks and
// line breaks between the parts are not drawn. Empty when the whole text
// and nothing else is there (the lines read, in lines); else what differs.
std::string read_text(Display *display, const InkGrid &grid, const std::string &text,
                      std::vector<InkLine> *lines = nullptr);

#endif
