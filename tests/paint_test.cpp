// The status message in the plug-in area, read back from the X server: the
// frame, the text and where it sits, and the coalescing of exposures into
// one repaint 100 ms after each series.
#include "support/xt_page.h" // first: gtest before the X headers

#include <string.h>

#include <chrono>
#include <string>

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

// The tests repeat these three texts literally, so a change here has to be made in their tables
// too. "Hello" is also the string whose width the centring checks measure.
const char texts_file[] = "Nporx*R_EMBEDDED_START: Hello\n"
                          "Nporx*R_EMBEDDED_INITIALIZE: Starting\n"
                          "Nporx*R_EMBEDDED_LAUNCHED: Running\n";

// The tests change the instance's record or the resources, call set_window() to force a repaint,
// read the window, and then compare that picture with one that reference() draws into the same
// window.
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

    // Draws what the status of inst should look like with the given text at
    // (x, y) into its window, with the instance's own GC and font set.
    WindowPixels reference(PluginInstance *inst, const std::string &text, int x, int y)
    {
        // This overwrites what the plug-in painted, so callers read the painted picture first. The
        // window also needs a background, since XClearWindow does nothing on one whose background
        // is None.
        Display *d = page_->display();
        XClearWindow(d, inst->draw_window);
        // XDrawRectangle covers one pixel more than the width and height it is given. For a 200x60
        // window, 199 and 59 put the right and bottom edges on the last column and row; the full
        // sizes would push them outside.
        XDrawRectangle(d, inst->draw_window, inst->gc, 0, 0, inst->width - 1, inst->height - 1);
        if (!text.empty())
            XmbDrawString(d, inst->draw_window, inst->font_set, inst->gc, x, y, text.data(),
                          static_cast<int>(text.size()));
        return page_->read(inst->draw_window);
    }
    void set_text(const char *key, const std::string &text)
    {
        // XrmPutStringResource changes an existing database in place, so the display sees the new
        // value although the pointer is a local copy. A null pointer would make it create a
        // database that the display does not know. Putting the same key again replaces the earlier
        // value.
        XrmDatabase database = XtDatabase(page_->display());
        XrmPutStringResource(&database, (std::string("Nporx*") + key).c_str(), text.c_str());
    }
    void damage(Window window, unsigned width, unsigned height)
    {
        // Magenta is neither a background nor an ink in these tests, so a pixel of this colour has
        // not been repainted since. Drawing it causes no Expose event and therefore starts no
        // repaint by itself.
        XFillRectangle(page_->display(), window, damage_gc(), 0, 0, width, height);
        XSync(page_->display(), False);
    }
    GC damage_gc()
    {
        // Made at the first use and kept for the whole test. A GC works on windows of the same
        // root and depth as the drawable it was made for, here the default root window.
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
        // The GC is freed before the base class's TearDown(), while the page's display can still
        // be used.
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

    WindowPixels pixels = page_->read(area->window);
    ASSERT_TRUE(pixels.valid());
    // A count equal to the full width means an edge without gaps. The corner pixels belong to two
    // edges and are counted in both.
    EXPECT_EQ(pixels.count(ink, 0, 0, w, 1), w) << "top edge";
    EXPECT_EQ(pixels.count(ink, 0, h - 1, w, 1), w) << "bottom edge";
    EXPECT_EQ(pixels.count(ink, 0, 0, 1, h), h) << "left edge";
    EXPECT_EQ(pixels.count(ink, w - 1, 0, 1, h), h) << "right edge";

    /* Inside the frame: background, and the text's ink on the rows of a
       line whose baseline is the middle. */
    XFontSetExtents *extents = XExtentsOfFontSet(inst->font_set);
    // The extent's y is relative to the baseline and normally negative. With h = 100, y = -11 and
    // height 14, the text may use rows 39 to 52; bottom, 53, is the first row after it.
    const int top = int(h / 2) + extents->max_ink_extent.y;
    const int bottom = top + extents->max_ink_extent.height;
    unsigned inside = 0, text_ink = 0;
    // Starting values that the first ink pixel replaces on both sides. Without any ink the middle
    // would come out as (300 - 1) / 2 = 149.5 and pass the centring check, so the check that text
    // was drawn at all is needed as well.
    int left = int(w), right = -1;
    for (unsigned y = 1; y < h - 1; y++) {
        for (unsigned x = 1; x < w - 1; x++) {
            unsigned long p = pixels.at(x, y);
            if (p == background)
                continue;
            // Counts every pixel that differs from the background, while text_ink takes those of
            // the right colour on the text's rows. A stray pixel or a wrong colour makes the two
            // differ.
            inside++;
            if (p == ink && int(y) >= top && int(y) < bottom) {
                text_ink++;
                left = std::min(left, int(x));
                right = std::max(right, int(x));
            }
        }
    }
    EXPECT_GT(text_ink, 0u) << "no text drawn";
    EXPECT_EQ(inside, text_ink) << "pixels other than text inside the frame";
    /* Measured with the GC's font, drawn with the font set: the centring is
       off by at most half the difference of the two widths. */
    const int measured = XTextWidth(inst->font, "Hello", 5);
    const int drawn = XmbTextEscapement(inst->font_set, "Hello", 5);
    // If the GC's font measures 30 and the font set draws 36, the text starts at 135 and its
    // middle is 153, 3 off, with a slack of 5. The 2 extra pixels cover rounding and the blank
    // columns beside the outer letters.
    const int slack = std::abs(drawn - measured) / 2 + 2;
    EXPECT_NEAR((left + right) / 2.0, w / 2.0, slack);
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, FrameAndTextTest,
    ::testing::Values(BackgroundCase{"White", 255, 255, 255, true},
                      BackgroundCase{"Black", 0, 0, 0, false},
                      BackgroundCase{"Green", 0, 255, 0, true},
                      BackgroundCase{"Blue", 0, 0, 255, false}),
    [](const ::testing::TestParamInfo<BackgroundCase> &info) { return info.param.name; });

TEST_F(PaintTest, EachLaunchStateShowsItsText)
{
    PageArea *area = page_->add_area(0, 0, 200, 60, page_->rgb(255, 255, 255));
    BrowserInstance *instance = embed(area);
    PluginInstance *inst = record(instance);
    struct Case {
        LaunchState state;
        const char *text;
    } cases[] = {
        {LAUNCH_START, "Hello"},
        {LAUNCH_INITIALIZE, "Starting"},
        {LAUNCH_LAUNCHED, "Running"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Writing the field paints nothing; the set_window() call below makes the new state
        // visible.
        inst->launch_state = c.state;
        ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR); /* repaints */
        WindowPixels painted = page_->read(area->window);
        // The centring rule worked out again for an area 200 wide; the baseline of 30 below is
        // half the height of 60.
        int x = (200 - XTextWidth(inst->font, c.text, int(strlen(c.text)))) / 2;
        EXPECT_TRUE(painted == reference(inst, c.text, x, 30));
    }
}

// Where the text starts and where its baseline lies, pixel for pixel.
TEST_F(PaintTest, TextPlacement)
{
    // This first area serves to get an instance with a loaded font, which the case table needs for
    // its widths.
    PageArea *first = page_->add_area(0, 0, 100, 40, page_->rgb(255, 255, 255));
    BrowserInstance *instance = embed(first);
    PluginInstance *inst = record(instance);
    ASSERT_NE(inst->font, nullptr);
    XFontStruct *font = inst->font;
    auto width_of = [&](const std::string &text) {
        return XTextWidth(font, text.data(), int(text.size()));
    };
    const std::string wide = "A line of text wider than its area";

    struct Case {
        const char *name;
        unsigned width, height;
        // When false, the record's font is set to null so that the plug-in cannot measure the
        // text. Drawing still works, because it uses the font set.
        bool font_known;
        std::string text;
        // Start of the text and its baseline. Halves round down, also below zero: 41 px too wide
        // gives -21, where C++ would make -41 / 2 into -20, hence the literal. The unmeasured rows
        // fit 10 px for each of 20 characters: (150 - 200) / 2 = -25, and for 151, -24.5 rounds
        // down to -25.
        int x, y;
    } cases[] = {
        {"unmeasured text, width 150", 150, 60, false, "Starting the session", -25, 30},
        {"unmeasured text, odd width 151", 151, 60, false, "Starting the session", -25, 30},
        {"text 41 px wider than the area", unsigned(width_of(wide) - 41), 40, true, wide, -21,
         20},
        {"area 300 high", 200, 300, true, "Hello", (200 - width_of("Hello")) / 2, 150},
        {"odd sizes round down", 201, 51, true, "Hi", (201 - width_of("Hi")) / 2, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageArea *area = page_->add_area(0, 50, c.width, c.height, page_->rgb(255, 255, 255));
        // Takes the place of the file's "Hello" and must come before set_window(), which paints
        // the text.
        set_text("R_EMBEDDED_START", c.text);
        inst->font = c.font_known ? font : nullptr;
        ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR);
        WindowPixels painted = page_->read(area->window);
        EXPECT_TRUE(painted == reference(inst, c.text, c.x, c.y));
        // A text shifted by one pixel must look different. If the text were clipped away or blank,
        // all three pictures would be equal and the match above would prove nothing.
        EXPECT_FALSE(painted == reference(inst, c.text, c.x + 1, c.y)) << "text not visible";
        EXPECT_FALSE(painted == reference(inst, c.text, c.x, c.y + 1)) << "text not visible";
        // The next case puts its area at the same place, so this one has to go first.
        XtDestroyWidget(area->widget);
    }
    inst->font = font;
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
    // Wide enough for the longest text. The x below is right for texts that fit: with a negative
    // odd difference, / 2 would round up where the plug-in is expected to round down.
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
        WindowPixels painted = page_->read(area->window);
        int x = (600 - XTextWidth(inst->font, c.text, int(strlen(c.text)))) / 2;
        EXPECT_TRUE(painted == reference(inst, c.text, x, 25));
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
    // The repaint must also empty the region, or the next series would start with old rectangles.
    EXPECT_TRUE(XEmptyRegion(inst_->expose_region));

    // Fresh damage after the repaint, then three times the delay: if another timer were still
    // running, it would wipe the magenta away.
    damage(area_->window, w, h);
    page_->pump(300);
    EXPECT_TRUE(damaged()) << "a second repaint";
}

TEST_F(ExposureTest, SeriesWhileRepaintPendingStartsNoSecondTimer)
{
    expose_series(false);
    XtIntervalId timer = inst_->redraw_timer;
    // Has to run while the first timer is still pending, that is within its 100 ms; passing true
    // makes it check that the id stays the same through all three events.
    expose_series(true);
    EXPECT_EQ(inst_->redraw_timer, timer);
    ASSERT_TRUE(page_->pump_until([&] { return inst_->redraw_timer == 0; }));
    damage(area_->window, w, h);
    page_->pump(300);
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
