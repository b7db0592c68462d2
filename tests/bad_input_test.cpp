// What a browser or the display may hand the plug-in that it must not trust:
// saved data of another shape, a colormap that does not exist, a display the
// X toolkit does not know, and any sequence of NP_Initialize and NP_Shutdown.
// Under AddressSanitizer a read past a short record or a second release is
// reported; the fixture checks that every browser block came back.
#include "support/xt_page.h" // first: gtest before the X headers

#include <string.h>
#include <unistd.h>

#include <string>

#include <X11/Xlib.h>
#include "instance/records.h"

namespace {

// --- saved data -------------------------------------------------------------

struct SavedShape {
    const char *name;
    int32_t len;
    int32_t buffer_size; // -1: no buffer
};

void PrintTo(const SavedShape &shape, std::ostream *os) { *os << shape.name; }

class SavedShapeTest : public XtPluginTest, public ::testing::WithParamInterface<SavedShape> {};

// The record is not the plug-in's: it is released and the binding makes a
// fresh one, which is what the browser gets back.
TEST_P(SavedShapeTest, IsReleasedAndReplaced)
{
    const SavedShape &shape = GetParam();
    ASSERT_TRUE(start());
    PageArea *area = page_->add_area(0, 0, 120, 60, page_->rgb(255, 255, 255));
    NPSavedData *saved = static_cast<NPSavedData *>(browser_table_.memalloc(sizeof(NPSavedData)));
    saved->len = shape.len;
    saved->buf = nullptr;
    if (shape.buffer_size >= 0) {
        saved->buf = browser_table_.memalloc(static_cast<uint32_t>(shape.buffer_size));
        memset(saved->buf, 0x7f, static_cast<size_t>(shape.buffer_size));
    }

    BrowserInstance *instance = embed(area, saved);
    PluginInstance *inst = record(instance);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->engine_pid, 0);
    EXPECT_EQ(inst->engine_window, 0u);
    ASSERT_EQ(destroy(instance), NPERR_NO_ERROR);

    ASSERT_NE(instance->saved, nullptr);
    EXPECT_EQ(instance->saved->len, 12);
    ASSERT_NE(instance->saved->buf, nullptr);
    SavedSession session;
    memcpy(&session, instance->saved->buf, sizeof session);
    EXPECT_EQ(session.engine_pid, 0);
    EXPECT_EQ(session.engine_window, 0u);
    // The browser's own record is not leaked: the fixture counts the blocks.
}

const SavedShape saved_shapes[] = {
    {"Empty", 0, 0},
    {"FourBytes", 4, 4},
    {"ElevenBytes", 11, 11},
    {"ThirteenBytes", 13, 13},
    {"ShortLengthOverFullBuffer", 8, 12},
    {"NoBuffer", 12, -1},
    {"NegativeLength", -12, 12},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SavedShapeTest, ::testing::ValuesIn(saved_shapes),
                         [](const ::testing::TestParamInfo<SavedShape> &info) {
                             return std::string(info.param.name);
                         });

// --- the display --------------------------------------------------------------

class DisplayInputTest : public XtPluginTest {};

// A colormap id that names nothing: the colour comes from the default
// colormap, and no error reaches the browser (Xlib's handler would exit).
TEST_F(DisplayInputTest, ColormapThatDoesNotExistFallsBackToTheDefault)
{
    ASSERT_TRUE(start());
    Display *display = page_->display();
    int screen = DefaultScreen(display);
    Colormap gone = XCreateColormap(display, RootWindow(display, screen),
                                    DefaultVisual(display, screen), AllocNone);
    XFreeColormap(display, gone);
    XSync(display, False);

    auto contrasting = symbol<unsigned long (*)(Display *, Colormap, unsigned long)>(
        "get_constrasting_color");
    ASSERT_NE(contrasting, nullptr);
    EXPECT_EQ(contrasting(display, gone, WhitePixel(display, screen)), BlackPixel(display, screen));
    EXPECT_EQ(contrasting(display, gone, BlackPixel(display, screen)), WhitePixel(display, screen));

    PageArea *area = page_->add_area(0, 0, 120, 60, page_->rgb(255, 255, 255));
    area->info.colormap = gone;
    BrowserInstance *instance = embed(area);
    ASSERT_NE(record(instance), nullptr);
    EXPECT_NE(record(instance)->gc, nullptr);
}

// A display that no application context of the process has opened: Xt's
// widget lookup would end the process. The window is bound without
// handlers; a later window on the page's display gets them.
TEST_F(DisplayInputTest, DisplayUnknownToXtBindsWithoutHandlers)
{
    ASSERT_TRUE(start());
    Display *plain = XOpenDisplay(nullptr);
    ASSERT_NE(plain, nullptr);
    int screen = DefaultScreen(plain);
    Window window = XCreateSimpleWindow(plain, RootWindow(plain, screen), 0, 0, 120, 60, 0, 0,
                                        WhitePixel(plain, screen));
    XSync(plain, False);
    NPSetWindowCallbackStruct info = {1, plain, DefaultVisual(plain, screen),
                                      DefaultColormap(plain, screen),
                                      static_cast<unsigned int>(DefaultDepth(plain, screen))};
    NPWindow np_window{};
    np_window.window = reinterpret_cast<void *>(window);
    np_window.width = 120;
    np_window.height = 60;
    np_window.ws_info = &info;
    np_window.type = NPWindowTypeWindow;

    BrowserInstance *instance = create();
    ASSERT_EQ(plugin_.funcs.setwindow(&instance->npp, &np_window), NPERR_NO_ERROR);
    PluginInstance *inst = record(instance);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->widget, nullptr);
    EXPECT_EQ(inst->bound_widget_count, 0);

    PageArea *area = page_->add_area(0, 0, 120, 60, page_->rgb(255, 255, 255));
    EventMask before = XtBuildEventMask(area->widget);
    ASSERT_EQ(set_window(instance, area), NPERR_NO_ERROR);
    EXPECT_EQ(inst->widget, area->widget);
    EXPECT_NE(XtBuildEventMask(area->widget), before);

    ASSERT_EQ(destroy(instance), NPERR_NO_ERROR);
    XDestroyWindow(plain, window);
    XCloseDisplay(plain);
}

// --- start-up and shut-down ---------------------------------------------------

class ModuleCycleTest : public PluginTest, public ::testing::WithParamInterface<const char *> {};

// 'I' is NP_Initialize, 'S' NP_Shutdown; whatever the order, nothing is left
// and nothing is released twice. The installation has settings, so each
// start-up takes a settings value besides the user-agent copy.
TEST_P(ModuleCycleTest, LeavesNothing)
{
    TempDir install;
    ASSERT_EQ(symlink(nporx_engine_path().c_str(), install.file("orxeng").c_str()), 0);
    install.write("config/plugin.ini", "Full-screen-test=window.fullScreen\n");
    ScopedEnv env;
    env.set("ORXROOT", install.path());
    browser_fill_table(&browser_table_, sizeof(NPNetscapeFuncs));
    for (const char *step = GetParam(); *step; step++) {
        if (*step == 'I') {
            plugin_.funcs = NPPluginFuncs();
            plugin_.funcs.size = sizeof(NPPluginFuncs);
            ASSERT_EQ(plugin_.initialize(&browser_table_, &plugin_.funcs), NPERR_NO_ERROR);
        } else {
            ASSERT_EQ(plugin_.shutdown(), NPERR_NO_ERROR);
        }
    }
    plugin_.shutdown();
    EXPECT_EQ(browser_record.live_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ModuleCycleTest,
                         ::testing::Values("IIS", "IIISSS", "ISS", "SIS", "ISIS", "IISIS", "S"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
