// The status message in the plug-in area, read back from the X server: the
// frame, the text and where it sits, and the coalescing of exposures into
// one repaint 100 ms after each series.
#include "support/xt_page.h" // first: gtest before the X headers

#include <limits.h>
#include <locale.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xresource.h>

#include "instance/records.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 99.9 ms counts as 99 and a check for at least 100 cannot pass
// early. The steady clock does not jump when the system time is set.
int ms_since(Clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The pixels inside the frame (rows top to bottom - 1) that are not the
// background: the text's ink, and the box around it.
struct InkBox {
    int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
    unsigned pixels = 0;
};

InkBox ink_inside(const WindowPixels &pixels, unsigned long background, int top = 1,
                  int bottom = -1)
{
    InkBox box;
    if (bottom < 0)
        bottom = int(pixels.height) - 1;
    for (int y = std::max(top, 1); y < std::min(bottom, int(pixels.height) - 1); y++)
        for (int x = 1; x + 1 < int(pixels.width); x++)
            if (pixels.at(unsigned(x), unsigned(y)) != background) {
                box.pixels++;
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

// Every pixel of the frame, the area's outermost ones, is drawn, and the ink
// inside keeps off it: no glyph runs into the frame line or beyond it.
::testing::AssertionResult framed_with_text_inside(const WindowPixels &pixels,
                                                   unsigned long background, unsigned long ink)
{
    const int w = int(pixels.width), h = int(pixels.height);
    if (pixels.count(ink, 0, 0, w, 1) != unsigned(w) ||
        pixels.count(ink, 0, h - 1, w, 1) != unsigned(w) ||
        pixels.count(ink, 0, 0, 1, h) != unsigned(h) ||
        pixels.count(ink, w - 1, 0, 1, h) != unsigned(h))
        return ::testing::AssertionFailure() << "the frame is not whole";
    InkBox box = ink_inside(pixels, background);
    if (box.pixels == 0)
        return ::testing::AssertionFailure() << "no text drawn";
    if (box.left < 2 || box.right > w - 3 || box.top < 2 || box.bottom > h - 3)
        return ::testing::AssertionFailure()
               << "the text's ink touches the frame: columns " << box.left << " to " << box.right
               << ", rows " << box.top << " to " << box.bottom << " of " << w << "x" << h;
    return ::testing::AssertionSuccess();
}

// The locale the page lives in, as a browser takes it before its toolkit
// starts; back to "C" when the object goes.
class ScopedLocale {
public:
    explicit ScopedLocale(const char *name) : ok_(setlocale(LC_ALL, name) && XSupportsLocale()) {}
    ~ScopedLocale() { setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// A line of ink stands centred to the pixel: the text's ink extents, as the
// font set reports them, as far from the left side as from the right (the
// odd column, where there is one, on the right). Its ink is the test's own
// drawing of the line's text, whose extents may leave a blank column or two
// beside the glyphs; the area's sides are its outermost columns.
::testing::AssertionResult centred(const InkLine &line, int width)
{
    const int left = line.left - line.specimen.blank_left;
    const int expected = (width - line.specimen.extents_width) / 2;
    if (left != expected)
        return ::testing::AssertionFailure()
               << "\"" << line.text << "\" stands " << left - expected
               << " px right of the middle (its ink at columns " << line.left << " to "
               << line.right << " of " << width << ")";
    return ::testing::AssertionSuccess();
}

// Whether the area shows the text on one line, judged by the ink read back
// against the area's geometry: the ink inside the frame is the text's, the
// same pixels as the test's own drawing of it (nothing cut, nothing else),
// centred to the pixel and its baseline on the middle row.
::testing::AssertionResult area_shows_centred(Display *d, const WindowPixels &pixels,
                                              unsigned long background, const std::string &text)
{
    std::vector<InkLine> lines;
    std::string problem = read_text(d, pixels.ink(background), text, &lines);
    if (!problem.empty())
        return ::testing::AssertionFailure() << "the area does not show \"" << text << "\": "
                                             << problem;
    if (lines.size() != 1)
        return ::testing::AssertionFailure() << "\"" << text << "\" shows on " << lines.size()
                                             << " lines";
    ::testing::AssertionResult placed = centred(lines[0], int(pixels.width));
    if (!placed)
        return placed;
    const int baseline = lines[0].top + lines[0].specimen.above_baseline;
    if (baseline != int(pixels.height) / 2)
        return ::testing::AssertionFailure()
               << "the baseline is row " << baseline << ", not the middle row "
               << pixels.height / 2 << " of " << pixels.height;
    return ::testing::AssertionSuccess();
}

const char german_text[] = "Klicken Sie hier, um die entfernte Sitzung zu \u00f6ffnen";
const char start_text[] = "Click here to start the remote session";

// The tests repeat these three texts literally, so a change here has to be made in their tables
// too. "Hello" is also the string whose width the centring checks measure.
const char texts_file[] = "Nporx*R_EMBEDDED_START: Hello\n"
                          "Nporx*R_EMBEDDED_INITIALIZE: Starting\n"
                          "Nporx*R_EMBEDDED_LAUNCHED: Running\n";

class PaintTest : public XtPluginTest {
protected:
    PaintTest() : XtPluginTest(true) {}
    void SetUp() override
    {
        XtPluginTest::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function alone. Without this check
        // the code below would go on with a page that may not be there.
        if (HasFatalFailure())
            return;
        // The text file has to be in place before a test embeds its instance, not before start():
        // MissingKeyShowsTheBuiltInText replaces it after start() and still expects the new
        // content to count.
        dir_.write("Nporx", texts_file);
        env_.set("ORXROOT", dir_.path());
        ASSERT_TRUE(start());
        Display *d = page_->display();
        black_ = BlackPixel(d, DefaultScreen(d));
        white_ = WhitePixel(d, DefaultScreen(d));
    }

    ::testing::AssertionResult shows_centred(PluginInstance *inst, const std::string &text,
                                             unsigned long background)
    {
        return area_shows_centred(page_->display(), page_->read(inst->draw_window), background,
                                  text);
    }
    void set_text(const char *key, const std::string &text)
    {
        XrmDatabase database = XtDatabase(page_->display());
        XrmPutStringResource(&database, (std::string("Nporx*") + key).c_str(), text.c_str());
    }
    void damage(Window window, unsigned width, unsigned height)
    {
        XFillRectangle(page_->display(), window, damage_gc(), 0, 0, width, height);
        XSync(page_->display(), False);
    }
    GC damage_gc()
    {
        if (!damage_gc_) {
            XGCValues values;
            values.foreground = page_->rgb(255, 0, 255);
            damage_gc_ = XCreateGC(page_->display(), DefaultRootWindow(page_->display()),
                                   GCForeground, &values);
        }
        return damage_gc_;
    }
    void TearDown() override
    {
        if (damage_gc_)
            XFreeGC(page_->display(), damage_gc_);
        XtPluginTest::TearDown();
    }

    ScopedEnv env_;
    TempDir dir_;
    unsigned long black_ = 0, white_ = 0;
    GC damage_gc_ = nullptr;
};

// --- the picture --------------------------------------------------------------------

struct BackgroundCase {
    // Becomes the suffix of the test's name, so it must be unique and hold letters and digits
    // only.
    const char *name;
    unsigned char r, g, b;
    // The expected colour of frame and text: true for black, false for white. Pure green wants
    // black and pure blue white although both average 85 over the three channels, so a plain
    // average could not make this choice.
    bool draws_black;
};

void PrintTo(const BackgroundCase &c, std::ostream *os) { *os << c.name; }

class FrameAndTextTest : public PaintTest, public ::testing::WithParamInterface<BackgroundCase> {
};

TEST_P(FrameAndTextTest, FramedTextCentredOnTheMiddleLine)
{
    const BackgroundCase &c = GetParam();
    const unsigned w = 300, h = 100;
    const Pixel background = page_->rgb(c.r, c.g, c.b);
    PageArea *area = page_->add_area(0, 0, w, h, background);
    BrowserInstance *instance = embed(area);
    PluginInstance *inst = record(instance);
    ASSERT_NE(inst->font_set, nullptr) << "the default font set needs xfonts-base";
    const unsigned long ink = c.draws_black ? black_ : white_;

    /* The resource file's text first, then texts of other widths. */
    const std::string texts[] = {"Hello", "Hi", "W", start_text, "The remote session is running"};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        if (text != texts[0]) {
            set_text("R_EMBEDDED_START", text);
            ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR); /* repaints */
        }
        WindowPixels pixels = page_->read(area->window);
        ASSERT_TRUE(pixels.valid());
        EXPECT_TRUE(framed_with_text_inside(pixels, background, ink));
        /* Inside the frame: background, and the text's ink only. */
        EXPECT_EQ(ink_inside(pixels, background).pixels, pixels.count(ink, 1, 1, w - 2, h - 2))
            << "pixels other than the text's ink inside the frame";
        EXPECT_TRUE(area_shows_centred(page_->display(), pixels, background, text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, FrameAndTextTest,
    ::testing::Values(BackgroundCase{"White", 255, 255, 255, true},
                      BackgroundCase{"Black", 0, 0, 0, false},
                      BackgroundCase{"Green", 0, 255, 0, true},
                      BackgroundCase{"Blue", 0, 0, 255, false}),
    [](const ::testing::TestParamInfo<BackgroundCase> &info) { return info.param.name; });

// Each launch state shows its own text of the resource file: the test's
// own file, and the one the package installs.
struct StateTextsCase {
    const char *name;
    bool shipped; // the package's data/Nporx, else the test's texts_file
    const char *start, *initialize, *launched;
};

void PrintTo(const StateTextsCase &c, std::ostream *os) { *os << c.name; }

class StateTextsTest : public PaintTest, public ::testing::WithParamInterface<StateTextsCase> {
};

TEST_P(StateTextsTest, EachLaunchStateShowsItsText)
{
    const StateTextsCase &c = GetParam();
    if (c.shipped)
        dir_.write("Nporx", read_file(nporx_data_dir() + "/Nporx"));
    const Pixel background = page_->rgb(255, 255, 255);
    PageArea *area = page_->add_area(0, 0, 400, 60, background);
    BrowserInstance *instance = embed(area); /* merges the resource file */
    PluginInstance *inst = record(instance);
    const struct {
        LaunchState state;
        const char *text;
    } states[] = {
        {LAUNCH_START, c.start},
        {LAUNCH_INITIALIZE, c.initialize},
        {LAUNCH_LAUNCHED, c.launched},
    };
    for (const auto &state : states) {
        SCOPED_TRACE(state.text);
        inst->launch_state = state.state;
        ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR); /* repaints */
        EXPECT_TRUE(shows_centred(inst, state.text, background));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ResourceFiles, StateTextsTest,
    ::testing::Values(StateTextsCase{"OwnFile", false, "Hello", "Starting", "Running"},
                      StateTextsCase{"ShippedFile", true, "Click here to start the remote session",
                                     "Starting the remote session, please wait...",
                                     "The remote session is running"}),
    [](const ::testing::TestParamInfo<StateTextsCase> &info) { return info.param.name; });

// A page in the locale its case names, as a browser takes the user's.
template <typename Case>
class LocalePaintTest : public PaintTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        const char *name = this->GetParam().locale;
        locale_ = std::make_unique<ScopedLocale>(name);
        ASSERT_TRUE(locale_->ok()) << "Xlib does not support the locale " << name;
        PaintTest::SetUp();
    }
    void TearDown() override
    {
        PaintTest::TearDown();
        locale_.reset();
    }
    std::unique_ptr<ScopedLocale> locale_;
};

// The text is measured with the font set that draws it, in the locale the
// browser runs in: its ink stands as far from the left side as from the
// right, on the middle row, whole.
struct PlacementCase {
    const char *name;
    const char *locale;
    const char *text;
    unsigned width, height;
};

void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.name; }

using TextPlacementTest = LocalePaintTest<PlacementCase>;

TEST_P(TextPlacementTest, InkCentredOnTheMiddleRowInsideTheFrame)
{
    const PlacementCase &c = GetParam();
    const Pixel background = page_->rgb(255, 255, 255);
    PageArea *area = page_->add_area(0, 0, c.width, c.height, background);
    BrowserInstance *instance = embed(area); /* merges the resource file */
    PluginInstance *inst = record(instance);
    ASSERT_NE(inst->font_set, nullptr);
    set_text("R_EMBEDDED_START", c.text);
    ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR);
    EXPECT_TRUE(framed_with_text_inside(page_->read(area->window), background, black_));
    EXPECT_TRUE(shows_centred(inst, c.text, background));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextPlacementTest,
    ::testing::Values(PlacementCase{"DemoAreaCLocale", "C", start_text, 480, 320},
                      PlacementCase{"DemoAreaUtf8", "C.UTF-8", start_text, 480, 320},
                      PlacementCase{"GermanIn400Utf8", "C.UTF-8", german_text, 400, 60},
                      PlacementCase{"Utf8TextInTheCLocale", "C", german_text, 400, 60},
                      PlacementCase{"Area300High", "C", "Hello", 200, 300},
                      PlacementCase{"OddSizes", "C", "Hi", 201, 51}),
    [](const ::testing::TestParamInfo<PlacementCase> &info) { return info.param.name; });

// A text too wide for its frame is broken at its spaces (a word too wide
// for a line, between its characters): every line centred, nothing of the
// text lost against the same text on one line of a wide area, nothing on
// the frame line. An area one line high shows the first line alone.
struct BreakCase {
    const char *name;
    const char *locale;
    const char *text;
    unsigned width, height;
    size_t lines;
    bool whole; /* all the lines fit the height */
};

void PrintTo(const BreakCase &c, std::ostream *os) { *os << c.name; }

using TextBreakTest = LocalePaintTest<BreakCase>;

TEST_P(TextBreakTest, LinesInsideTheFrame)
{
    const BreakCase &c = GetParam();
    const Pixel background = page_->rgb(255, 255, 255);
    PageArea *wide = page_->add_area(0, 0, 760, 60, background);
    PageArea *area = page_->add_area(0, 100, c.width, c.height, background);
    BrowserInstance *instance = embed(wide); /* merges the resource file */
    set_text("R_EMBEDDED_START", c.text);
    ASSERT_EQ(set_window(instance, wide), NPERR_NO_ERROR);
    WindowPixels one_line = page_->read(wide->window);
    const std::string text = c.text;
    ASSERT_EQ(ink_lines(one_line.ink(background)).size(),
              1 + size_t(std::count(text.begin(), text.end(), '\n')))
        << "the text fits 760 pixels";
    ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR);

    WindowPixels pixels = page_->read(area->window);
    EXPECT_TRUE(framed_with_text_inside(pixels, background, black_));
    std::vector<InkLine> lines;
    std::string problem = read_text(page_->display(), pixels.ink(background), text, &lines);
    if (c.whole)
        EXPECT_EQ(problem, "") << "the lines are not the text's words";
    else
        EXPECT_EQ(problem.rfind("the text is not shown whole", 0), 0u) << problem;
    ASSERT_EQ(lines.size(), c.lines) << problem;
    for (const InkLine &line : lines)
        EXPECT_TRUE(centred(line, int(c.width)));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextBreakTest,
    ::testing::Values(
        BreakCase{"GermanIn280Utf8", "C.UTF-8", german_text, 280, 80, 2, true},
        BreakCase{"StartTextIn180", "C", start_text, 180, 80, 2, true},
        BreakCase{"OneLongWord", "C", "Averylongwordwithoutanyspaceinitwiderthanitsarea", 150, 80,
                  3, true},
        BreakCase{"LineBreakInTheText", "C", "Hello\nworld", 300, 80, 2, true},
        BreakCase{"AreaOneLineHigh", "C.UTF-8", german_text, 280, 24, 1, false}),
    [](const ::testing::TestParamInfo<BreakCase> &info) { return info.param.name; });

// Without a font set (none could be made for the locale) the text is drawn
// in the GC's own font, the server's default: centred by that font's
// metrics, or, when none could be asked either, starting 100 pixels left of
// the middle (x = -25 in an area 150 wide).
TEST_F(PaintTest, WithoutAFontSetTheGcsFontDraws)
{
    const Pixel background = page_->rgb(255, 255, 255);
    PageArea *area = page_->add_area(0, 0, 300, 60, background);
    BrowserInstance *instance = embed(area);
    PluginInstance *inst = record(instance);
    XFontSet font_set = inst->font_set;
    XFontStruct *font = inst->font;
    ASSERT_NE(font, nullptr);
    /* The GC as it was made, with the server's default font ("fixed"):
       drawing with the font set has left one of the set's fonts in it. */
    Display *d = page_->display();
    Font server_default = XLoadFont(d, "fixed");
    XSetFont(d, inst->gc, server_default);
    inst->font_set = nullptr;
    ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR);
    WindowPixels pixels = page_->read(area->window);
    EXPECT_TRUE(framed_with_text_inside(pixels, background, black_));
    /* The font's own metrics give the ink's columns; they stand centred,
       the odd column on the right. */
    int direction = 0, ascent = 0, descent = 0;
    XCharStruct overall{};
    XFontStruct *fixed = XQueryFont(d, server_default);
    ASSERT_NE(fixed, nullptr);
    XTextExtents(fixed, "Hello", 5, &direction, &ascent, &descent, &overall);
    XFreeFontInfo(nullptr, fixed, 1);
    const int ink_width = overall.rbearing - overall.lbearing;
    InkBox box = ink_inside(pixels, background);
    EXPECT_EQ(box.left, (300 - ink_width) / 2);
    EXPECT_EQ(box.right - box.left + 1, ink_width);

    PageArea *narrow = page_->add_area(0, 100, 150, 60, background);
    inst->font = nullptr;
    const char text[] = "Starting the session";
    set_text("R_EMBEDDED_START", text);
    ASSERT_EQ(set_window(instance, narrow), NPERR_NO_ERROR);
    WindowPixels painted = page_->read(narrow->window);
    /* The picture as the test draws it, in black with the server's
       default font. */
    XGCValues values;
    values.foreground = black_;
    values.font = server_default;
    GC own = XCreateGC(d, narrow->window, GCForeground | GCFont, &values);
    XClearWindow(d, narrow->window);
    XDrawRectangle(d, narrow->window, own, 0, 0, 149, 59);
    XDrawString(d, narrow->window, own, -25, 30, text, int(strlen(text)));
    XFreeGC(d, own);
    EXPECT_TRUE(painted == page_->read(narrow->window));
    inst->font_set = font_set;
    inst->font = font;
    XUnloadFont(d, server_default);
}

// A browser may give the area's window no background (None): clearing the
// window then changes nothing, and a picture drawn there before (a session
// that ended) would stay under the text. The area is painted exactly as one
// whose window has the widget's background.
TEST_F(PaintTest, AreaWithoutWindowBackgroundIsPaintedOnTheWidgetsBackground)
{
    const Pixel background = page_->rgb(0, 255, 0);
    PageArea *plain = page_->add_area(0, 0, 200, 60, background);
    PageArea *bare = page_->add_area(0, 70, 200, 60, background);
    // Has to follow add_area() and precede damage() and embed(): the plug-in must meet a window
    // that cannot clear itself and already holds a picture.
    XSetWindowBackgroundPixmap(page_->display(), bare->window, None);
    damage(bare->window, 200, 60);
    WindowPixels before = page_->read(bare->window);
    ASSERT_EQ(before.count(page_->rgb(255, 0, 255), 0, 0, 200, 60), 200u * 60u);

    BrowserInstance *reference_instance = embed(plain);
    BrowserInstance *instance = embed(bare);
    WindowPixels expected = page_->read(plain->window);
    // The picture used as the measure must itself be free of magenta, or two equally wrong windows
    // would pass as equal.
    ASSERT_EQ(expected.count(page_->rgb(255, 0, 255), 0, 0, 200, 60), 0u);
    EXPECT_TRUE(page_->read(bare->window) == expected) << "the earlier picture shows through";

    // The second half checks a later repaint rather than the first paint. The state changes as
    // well, so remains of "Hello" under "Running" would show up along with the magenta.
    damage(bare->window, 200, 60);
    record(instance)->launch_state = LAUNCH_LAUNCHED;
    record(reference_instance)->launch_state = LAUNCH_LAUNCHED;
    ASSERT_EQ(set_window(instance, bare), NPERR_NO_ERROR); /* repaints */
    ASSERT_EQ(set_window(reference_instance, plain), NPERR_NO_ERROR);
    EXPECT_TRUE(page_->read(bare->window) == page_->read(plain->window))
        << "a repaint over a picture";
}

// Without the resource, the area still tells the user: the built-in text,
// the same words as the default resource file. A failed start is explained
// in place of the start message.
TEST_F(PaintTest, MissingKeyShowsTheBuiltInText)
{
    dir_.write("Nporx", "Nporx*R_EMBEDDED_INITIALIZE: Starting\n");
    PageArea *area = page_->add_area(0, 0, 600, 50, page_->rgb(255, 255, 255));
    BrowserInstance *instance = embed(area);
    PluginInstance *inst = record(instance);
    const struct {
        int32_t failure;
        const char *text;
    } cases[] = {
        {START_FAILURE_NONE, "Click here to start the remote session"},
        {START_FAILURE_ENDED, "The remote session could not be started; click here to try again"},
        {START_FAILURE_NO_ENGINE, "The remote session cannot start: its engine orxeng is not installed"},
        {START_FAILURE_EMPTY_FILE, "The page delivered an empty connection file; nothing to start"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        inst->start_failure = c.failure;
        ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR); /* repaints */
        EXPECT_TRUE(shows_centred(inst, c.text, page_->rgb(255, 255, 255)));
    }
}

// --- exposure coalescing --------------------------------------------------------------

class ExposureTest : public PaintTest {
protected:
    void SetUp() override
    {
        PaintTest::SetUp();
        if (HasFatalFailure())
            return;
        area_ = page_->add_area(0, 0, w, h, page_->rgb(255, 255, 255));
        instance_ = embed(area_);
        inst_ = record(instance_);
        ASSERT_NE(inst_->gc, nullptr);
        // Lets the exposures caused by embedding run their course. A timer left over from them
        // would upset the timer checks, and painted_ must be the finished picture.
        page_->settle();
        ASSERT_EQ(inst_->redraw_timer, 0u);
        painted_ = page_->read(area_->window);
    }
    // Looks at a 3x3 block just inside the top left corner of the frame, away from the centred
    // text. It stays magenta until a repaint clears it, provided the damage covered that corner.
    bool damaged() { return page_->read(area_->window).count(page_->rgb(255, 0, 255), 1, 1, 3, 3) > 0; }
    // Sends a series with counts 2, 1, 0 and checks the collection on the way.
    void expose_series(bool timer_pending_before)
    {
        // Three separate rectangles. Their bounding box runs from (2, 2) to (74, 44) and contains
        // the point (40, 20), which none of them covers, so that point tells a true union from a
        // bounding box.
        const XRectangle rects[] = {{2, 2, 20, 10}, {60, 30, 15, 15}, {5, 40, 10, 5}};
        XtIntervalId before = inst_->redraw_timer;
        for (int i = 0; i < 3; i++) {
            const XRectangle &r = rects[i];
            // Taken before the last event is sent, so the time measured from here is never shorter
            // than the timer's own delay.
            if (i == 2)
                series_end_ = Clock::now();
            // The count of an Expose event is the number still to follow: 2, 1, and 0 for the
            // last, which ends the series.
            page_->send_expose(area_->window, r.x, r.y, r.width, r.height, 2 - i);
            page_->dispatch_queued();
            // The timer may change in one case alone: at the last event with none pending.
            // Otherwise the id must stay as it was, which is 0 if no timer was running.
            if (i < 2 || timer_pending_before) {
                EXPECT_EQ(inst_->redraw_timer, before) << "after the event of count " << 2 - i;
            }
            // Checks the earlier rectangles again too, since a later event must add to the region
            // and not replace it.
            for (int j = 0; j <= i; j++)
                EXPECT_EQ(XRectInRegion(inst_->expose_region, rects[j].x, rects[j].y,
                                        rects[j].width, rects[j].height),
                          RectangleIn);
        }
        EXPECT_FALSE(XPointInRegion(inst_->expose_region, 40, 20)) << "more than the union";
        EXPECT_NE(inst_->redraw_timer, 0u);
    }

    // These have no definition outside the class. Passing one by value is fine, but handing it
    // directly to EXPECT_EQ, which takes references, may fail to link.
    static const unsigned w = 100, h = 60;
    PageArea *area_ = nullptr;
    BrowserInstance *instance_ = nullptr;
    PluginInstance *inst_ = nullptr;
    WindowPixels painted_;
    Clock::time_point series_end_;
};

TEST_F(ExposureTest, SeriesGivesOneRepaintAfterItsEnd)
{
    damage(area_->window, w, h);
    expose_series(false);

    /* Nothing is repainted before the timer is due. */
    page_->pump_until([&] { return ms_since(series_end_) >= 50; });
    EXPECT_NE(inst_->redraw_timer, 0u);
    EXPECT_TRUE(damaged());

    ASSERT_TRUE(page_->pump_until([&] { return inst_->redraw_timer == 0; }));
    EXPECT_GE(ms_since(series_end_), 100);
    EXPECT_TRUE(page_->read(area_->window) == painted_) << "not repainted";
    EXPECT_TRUE(XEmptyRegion(inst_->expose_region));

    /* A second repaint timer would run before one of the test's own due
       beyond its 100 ms. */
    damage(area_->window, w, h);
    EXPECT_EQ(timers_run_before(page_->app(), 150), 0) << "a second repaint timer";
    EXPECT_TRUE(damaged()) << "a second repaint";
}

TEST_F(ExposureTest, SeriesWhileRepaintPendingStartsNoSecondTimer)
{
    expose_series(false);
    XtIntervalId timer = inst_->redraw_timer;
    expose_series(true);
    EXPECT_EQ(inst_->redraw_timer, timer);
    ASSERT_TRUE(page_->pump_until([&] { return inst_->redraw_timer == 0; }));
    damage(area_->window, w, h);
    EXPECT_EQ(timers_run_before(page_->app(), 150), 0) << "a second repaint timer";
    EXPECT_TRUE(damaged()) << "the second series was repainted too";
}

// The server's own exposures take the same way.
TEST_F(ExposureTest, ServerExposureIsRepainted)
{
    damage(area_->window, w, h);
    // The final True asks the server for Expose events for the cleared rectangle. The rest of the
    // window stays magenta.
    XClearArea(page_->display(), area_->window, 10, 10, 30, 20, True);
    ASSERT_TRUE(page_->pump_until([&] { return inst_->redraw_timer != 0; }));
    // Checked while the timer is pending, because the repaint empties the region.
    EXPECT_EQ(XRectInRegion(inst_->expose_region, 10, 10, 30, 20), RectangleIn);
    ASSERT_TRUE(page_->pump_until([&] { return inst_->redraw_timer == 0; }));
    // Equality over the whole window means that the repaint reached beyond the exposed 30x20
    // rectangle, as the damage covered everything.
    EXPECT_TRUE(page_->read(area_->window) == painted_);
}

TEST_F(ExposureTest, ExposureOfAnEarlierWidgetIsIgnored)
{
    PageArea *later = page_->add_area(0, 70, w, h, page_->rgb(255, 255, 255));
    ASSERT_EQ(set_window(instance_, later), NPERR_NO_ERROR);
    // The old widget still exists, so the event does arrive. Its count of 0 would end a series and
    // start the timer if it were accepted, so an empty region and no timer show that it was
    // dropped.
    page_->send_expose(area_->window, 0, 0, 30, 30, 0);
    page_->dispatch_queued();
    EXPECT_TRUE(XEmptyRegion(inst_->expose_region));
    EXPECT_EQ(inst_->redraw_timer, 0u);
}

} // namespace
