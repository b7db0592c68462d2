// Creation and destruction of instances: numbering, the record's first
// state, the saved data handed back to the browser, and the hand-off of an
// engine's window to the root window when the page goes away.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xlibint.h>

#include "instance/records.h"
#include "support/engine_log.h"
#include "support/plugin_fixture.h"
#include "support/signal_keeper.h"
#include "support/xt_page.h"

namespace {

static_assert(sizeof(SavedSession) == 12, "the saved record is three 32-bit words");
static_assert(offsetof(SavedSession, reuse_count) == 0, "reuse_count first");
static_assert(offsetof(SavedSession, engine_window) == 4, "engine_window second");
static_assert(offsetof(SavedSession, engine_pid) == 8, "engine_pid third");

const char kKonqueror3[] = "Mozilla/5.0 (compatible; Konqueror/3.5; Linux) KHTML/3.5.10";

PluginInstance *record_of(BrowserInstance &inst)
{
    return static_cast<PluginInstance *>(inst.npp.pdata);
}

SavedSession *session_of(NPSavedData *saved)
{
    return static_cast<SavedSession *>(saved->buf);
}

// An engine stand-in that only waits, keeping every signal sent to it
// pending. Ready once the process has become the sleeper: under a
// user-mode emulator a spawn may return before its exec.
struct IdleProcess {
    pid_t pid;

    /* Looks as the engine does from outside: the plug-in hands on no other
       process. */
    IdleProcess() : pid(start_signal_keeper("orxeng")) {}
    ~IdleProcess() { end_signal_keeper(pid); }

    // True when nothing has signalled the process and it has neither ended
    // nor stopped: a signal sent is pending on it from then on.
    bool running() const { return !signalled(pid); }
};

struct WindowPlace {
    Window parent = None;
    int x = -1, y = -1;
    int map_state = -1;
};

WindowPlace place_of(Display *display, Window window)
{
    WindowPlace place;
    Window root = None, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &place.parent, &children, &count) && children)
        XFree(children);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes)) {
        place.x = attributes.x;
        place.y = attributes.y;
        place.map_state = attributes.map_state;
    }
    return place;
}

int x_errors;
int count_x_error(Display *, XErrorEvent *)
{
    x_errors++;
    return 0;
}

// Whether a graphics context still exists in the server, asked on a
// connection of its own (a GC's id stands for its font in a font query).
bool gc_exists(GContext id)
{
    Display *other = open_test_display();
    if (!other)
        return false;
    XErrorHandler previous = XSetErrorHandler(count_x_error);
    XFontStruct *font = XQueryFont(other, id);
    XSync(other, False);
    XSetErrorHandler(previous);
    if (font)
        XFreeFontInfo(nullptr, font, 1);
    XCloseDisplay(other);
    return font != nullptr;
}

// Requests written into the connection's buffer and not yet sent.
bool has_unsent_requests(Display *display) { return display->bufptr != display->buffer; }

class InstanceTest : public PluginTest {
protected:
    void SetUp() override
    {
        env_.set("ORX_PLUGIN", "/nonexistent/nporx-instance/orxeng");
        PluginTest::SetUp();
    }

    void TearDown() override
    {
        PluginTest::TearDown();
        if (display_)
            XCloseDisplay(display_);
    }

    void start(const char *user_agent = nullptr)
    {
        if (user_agent)
            browser_record.user_agent = user_agent;
        ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    }

    Display *display()
    {
        if (!display_)
            display_ = open_test_display();
        return display_;
    }

    // A saved record as the plug-in hands it to the browser: two blocks
    // from the browser's allocator.
    NPSavedData *make_saved(int32_t reuse_count, uint32_t engine_window, int32_t engine_pid)
    {
        auto *saved = static_cast<NPSavedData *>(browser_table_.memalloc(sizeof(NPSavedData)));
        auto *session = static_cast<SavedSession *>(browser_table_.memalloc(sizeof(SavedSession)));
        *session = SavedSession{reuse_count, engine_window, engine_pid};
        saved->len = sizeof(SavedSession);
        saved->buf = session;
        return saved;
    }

    // A mapped window under a mapped parent, as an embedded engine has it.
    Window make_engine_window()
    {
        Display *d = display();
        Window root = DefaultRootWindow(d);
        Window parent = XCreateSimpleWindow(d, root, 50, 60, 300, 200, 0, 0, 0);
        Window engine = XCreateSimpleWindow(d, parent, 10, 20, 100, 50, 0, 0, 0);
        XMapWindow(d, engine);
        XMapWindow(d, parent);
        XSync(d, False);
        return engine;
    }

    ScopedEnv env_;
    Display *display_ = nullptr;
};

TEST_F(InstanceTest, NumbersCountUpWithinOneLoad)
{
    start();
    BrowserInstance first, second, third;
    ASSERT_EQ(new_instance(&first, NP_EMBED), NPERR_NO_ERROR);
    EXPECT_EQ(record_of(first)->instance_id, 1);
    ASSERT_EQ(destroy_instance(&first), NPERR_NO_ERROR);
    ASSERT_EQ(new_instance(&second, NP_FULL), NPERR_NO_ERROR);
    EXPECT_EQ(record_of(second)->instance_id, 2);
    ASSERT_EQ(new_instance(&third, NP_EMBED), NPERR_NO_ERROR);
    EXPECT_EQ(record_of(third)->instance_id, 3);
    EXPECT_EQ(destroy_instance(&second), NPERR_NO_ERROR);
    EXPECT_EQ(destroy_instance(&third), NPERR_NO_ERROR);
}

TEST_F(InstanceTest, NewRecordStartsEmptyAndKeepsWhatTheBrowserPassed)
{
    start();
    const uint16_t modes[] = {NP_EMBED, NP_FULL, 7, 0, 0xFFFF};
    for (uint16_t mode : modes) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        NPSavedData *saved = make_saved(3, 0x1234, 0);
        BrowserInstance inst;
        ASSERT_EQ(new_instance(&inst, mode, saved), NPERR_NO_ERROR);
        PluginInstance *rec = record_of(inst);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->mode, mode);
        EXPECT_EQ(rec->npp, &inst.npp);
        EXPECT_EQ(rec->saved_data, saved);
        EXPECT_EQ(rec->temp_fd, -1);
        EXPECT_EQ(rec->temp_path, nullptr);
        EXPECT_EQ(rec->launch_state, LAUNCH_START);
        EXPECT_EQ(rec->engine_window, 0u);
        EXPECT_EQ(rec->engine_pid, 0);
        EXPECT_EQ(rec->display, nullptr);
        EXPECT_EQ(rec->gc, nullptr);
        EXPECT_EQ(rec->redraw_timer, 0u);
        EXPECT_EQ(rec->page_window, nullptr);
        ASSERT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
        EXPECT_EQ(inst.saved, saved);
        browser_free_saved(inst.saved);
    }
}

TEST_F(InstanceTest, NewInstanceDeclaresThePluginWindowed)
{
    start();
    BrowserInstance inst;
    ASSERT_EQ(new_instance(&inst, NP_EMBED), NPERR_NO_ERROR);
    // Recorded as the variable and the first word of the value; -1 would
    // mean a null value, which declares a windowless plug-in.
    ASSERT_EQ(browser_record.set_values.size(), 1u);
    EXPECT_EQ(browser_record.set_values[0].first, NPPVpluginWindowBool);
    EXPECT_NE(browser_record.set_values[0].second, -1);
    EXPECT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
}

TEST_F(InstanceTest, NullInstanceIsRefused)
{
    start();
    NPSavedData *untouched = reinterpret_cast<NPSavedData *>(&browser_record);
    NPSavedData *save = untouched;
    EXPECT_EQ(plugin_.funcs.newp("application/x-orx", nullptr, NP_EMBED, 0, nullptr, nullptr,
                                 nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(plugin_.funcs.destroy(nullptr, &save), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(save, untouched);
}

TEST_F(InstanceTest, RecordWithoutMemoryLeavesNothingToDestroy)
{
    start();
    BrowserInstance inst;
    inst.npp.pdata = &inst; // the browser's stale value must not survive
    browser_record.alloc_countdown = 0;
    EXPECT_EQ(new_instance(&inst, NP_EMBED), NPERR_OUT_OF_MEMORY_ERROR);
    EXPECT_EQ(inst.npp.pdata, nullptr);
    browser_record.alloc_countdown = -1;

    NPSavedData *untouched = reinterpret_cast<NPSavedData *>(&browser_record);
    NPSavedData *save = untouched;
    EXPECT_EQ(plugin_.funcs.destroy(&inst.npp, &save), NPERR_NO_ERROR);
    EXPECT_EQ(save, untouched);

    // The failed instance took no number.
    BrowserInstance next;
    ASSERT_EQ(new_instance(&next, NP_EMBED), NPERR_NO_ERROR);
    EXPECT_EQ(record_of(next)->instance_id, 1);
    EXPECT_EQ(destroy_instance(&next), NPERR_NO_ERROR);
}

TEST_F(InstanceTest, FullPageInstanceWithoutSavedDataHandsBackNone)
{
    start();
    BrowserInstance inst;
    ASSERT_EQ(new_instance(&inst, NP_FULL), NPERR_NO_ERROR);
    inst.saved = reinterpret_cast<NPSavedData *>(&browser_record);
    ASSERT_EQ(plugin_.funcs.destroy(&inst.npp, &inst.saved), NPERR_NO_ERROR);
    EXPECT_EQ(inst.saved, nullptr);
    EXPECT_EQ(inst.npp.pdata, nullptr);
}

TEST_F(InstanceTest, SavedDataWithoutEngineWindowKeepsTheCurrentProcess)
{
    start();
    // A pid that names no engine (one that has ended, perhaps reused by
    // another program) is not handed on to the next page.
    IdleProcess engine;
    ASSERT_GT(engine.pid, 0);
    const struct {
        uint16_t mode;
        int32_t engine_pid;
        int32_t handed_on;
    } cases[] = {{NP_EMBED, 0, 0},       {NP_EMBED, 4321, 0}, {NP_EMBED, engine.pid, engine.pid},
                 {NP_FULL, 0, 0},        {NP_FULL, 4321, 0},  {NP_FULL, engine.pid, engine.pid}};
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", engine " + std::to_string(c.engine_pid));
        NPSavedData *saved = make_saved(5, 0xABCDEF, 999);
        BrowserInstance inst;
        ASSERT_EQ(new_instance(&inst, c.mode, saved), NPERR_NO_ERROR);
        record_of(inst)->engine_pid = c.engine_pid;
        ASSERT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
        ASSERT_EQ(inst.saved, saved);
        EXPECT_EQ(saved->len, 12);
        EXPECT_EQ(session_of(saved)->reuse_count, 5);
        EXPECT_EQ(session_of(saved)->engine_window, 0u);
        EXPECT_EQ(session_of(saved)->engine_pid, c.handed_on);
        browser_free_saved(inst.saved);
    }
}

TEST_F(InstanceTest, SavedDataIsReleasedWhenTheBrowserTakesNone)
{
    // A browser that passes no save pointer leaves the record with the
    // instance; it goes with it rather than being lost.
    start();
    const long blocks = browser_record.live_blocks;
    BrowserInstance inst;
    ASSERT_EQ(new_instance(&inst, NP_EMBED, make_saved(1, 0, 0)), NPERR_NO_ERROR);
    EXPECT_EQ(plugin_.funcs.destroy(&inst.npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(browser_record.live_blocks, blocks);
}

TEST_F(InstanceTest, EngineWindowMovesUnderTheRootAndTheEngineRunsOn)
{
    start();
    Display *d = display();
    ASSERT_NE(d, nullptr);
    Window engine = make_engine_window();
    IdleProcess engine_process;
    pid_t pid = engine_process.pid;
    ASSERT_GT(pid, 0);

    BrowserInstance inst;
    ASSERT_EQ(new_instance(&inst, NP_EMBED, make_saved(2, 0, 0)), NPERR_NO_ERROR);
    PluginInstance *rec = record_of(inst);
    rec->display = d;
    rec->engine_window = engine;
    rec->engine_pid = pid;
    ASSERT_EQ(place_of(d, engine).map_state, IsViewable);

    ASSERT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
    WindowPlace place = place_of(d, engine);
    EXPECT_EQ(place.parent, DefaultRootWindow(d));
    EXPECT_EQ(place.x, 0);
    EXPECT_EQ(place.y, 0);
    EXPECT_EQ(place.map_state, IsUnmapped);
    ASSERT_NE(inst.saved, nullptr);
    EXPECT_EQ(session_of(inst.saved)->engine_window, engine);
    EXPECT_EQ(session_of(inst.saved)->engine_pid, pid);
    EXPECT_EQ(session_of(inst.saved)->reuse_count, 2);
    EXPECT_TRUE(engine_process.running()) << "NPP_Destroy signalled the engine";
    browser_free_saved(inst.saved);
}

TEST_F(InstanceTest, VanishedEngineWindowRaisesNoError)
{
    start();
    Display *d = display();
    ASSERT_NE(d, nullptr);
    // First with Xlib's own handler, which ends the process on any error,
    // then with one that counts and must be back in place afterwards.
    const XErrorHandler handlers[] = {nullptr, count_x_error};
    IdleProcess engine_process;
    ASSERT_GT(engine_process.pid, 0);
    for (XErrorHandler handler : handlers) {
        SCOPED_TRACE(handler ? "counting handler" : "Xlib's default handler");
        Window engine = make_engine_window();
        XDestroyWindow(d, engine);
        XSync(d, False);

        x_errors = 0;
        XSetErrorHandler(handler);
        BrowserInstance inst;
        ASSERT_EQ(new_instance(&inst, NP_EMBED, make_saved(0, 0, 0)), NPERR_NO_ERROR);
        record_of(inst)->display = d;
        record_of(inst)->engine_window = engine;
        record_of(inst)->engine_pid = engine_process.pid;
        EXPECT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
        XSync(d, False);
        XErrorHandler current = XSetErrorHandler(nullptr);
        if (handler) {
            EXPECT_EQ(current, handler);
        }
        EXPECT_EQ(x_errors, 0);
        // The record still says which engine the page had.
        ASSERT_NE(inst.saved, nullptr);
        EXPECT_EQ(session_of(inst.saved)->engine_window, engine);
        EXPECT_EQ(session_of(inst.saved)->engine_pid, engine_process.pid);
        browser_free_saved(inst.saved);
    }
}

TEST_F(InstanceTest, KonquerorThreeKeepsTheXResourcesButHandsOffTheEngine)
{
    const struct {
        const char *agent;
        bool releases;
    } cases[] = {{"Mozilla/5.0 (X11; Linux armv7l) Firefox/3.0", true}, {kKonqueror3, false}};
    IdleProcess engine_process;
    ASSERT_GT(engine_process.pid, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.agent);
        shutdown();
        start(c.agent);
        Display *d = display();
        ASSERT_NE(d, nullptr);
        Window engine = make_engine_window();

        BrowserInstance inst;
        ASSERT_EQ(new_instance(&inst, NP_EMBED, make_saved(0, 0, 0)), NPERR_NO_ERROR);
        PluginInstance *rec = record_of(inst);
        rec->display = d;
        rec->engine_window = engine;
        rec->engine_pid = engine_process.pid;
        rec->gc = XCreateGC(d, engine, 0, nullptr);
        rec->expose_region = XCreateRegion();
        ASSERT_EQ(browser_table_.getvalue(&inst.npp, NPNVWindowNPObject, &rec->page_window),
                  NPERR_NO_ERROR);
        const char path[] = "/tmp/nporx-instance-test.orx";
        rec->temp_path = static_cast<char *>(browser_table_.memalloc(sizeof path));
        memcpy(rec->temp_path, path, sizeof path);
        GC gc = rec->gc;
        GContext gc_id = XGContextFromGC(gc);
        Region region = rec->expose_region;
        XSync(d, False);
        ASSERT_TRUE(gc_exists(gc_id));
        const uint32_t references = browser_window_object()->referenceCount;

        ASSERT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
        EXPECT_EQ(inst.npp.pdata, nullptr);
        WindowPlace place = place_of(d, engine);
        EXPECT_EQ(place.parent, DefaultRootWindow(d));
        EXPECT_EQ(place.map_state, IsUnmapped);
        ASSERT_NE(inst.saved, nullptr);
        EXPECT_EQ(session_of(inst.saved)->engine_window, engine);
        EXPECT_EQ(session_of(inst.saved)->engine_pid, engine_process.pid);
        browser_free_saved(inst.saved);

        XSync(d, False);
        EXPECT_EQ(gc_exists(gc_id), !c.releases);
        EXPECT_EQ(browser_window_object()->referenceCount, references - (c.releases ? 1 : 0));
        if (!c.releases) {
            XFreeGC(d, gc);
            XDestroyRegion(region);
            browser_window_object()->referenceCount--;
        }
        // The path went back in both cases: TearDown counts the blocks.
    }
}

TEST_F(InstanceTest, KonquerorThreeLeavesTheDisplayUnflushed)
{
    const struct {
        const char *agent;
        bool flushes;
    } cases[] = {{"Mozilla/5.0 (X11; Linux armv7l) Firefox/3.0", true}, {kKonqueror3, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.agent);
        shutdown();
        start(c.agent);
        Display *d = display();
        ASSERT_NE(d, nullptr);
        BrowserInstance inst;
        ASSERT_EQ(new_instance(&inst, NP_EMBED), NPERR_NO_ERROR);
        record_of(inst)->display = d;
        XSync(d, False);
        XNoOp(d);
        ASSERT_TRUE(has_unsent_requests(d));
        ASSERT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
        EXPECT_EQ(has_unsent_requests(d), !c.flushes);
        XSync(d, False);
    }
}

// --- handlers and the repaint timer after destruction -------------------------

// An Xt application with plug-in areas, as an X11 browser has them.
struct AreaPage {
    XtAppContext app = nullptr;
    Display *display = nullptr;
    Widget areas[2] = {nullptr, nullptr};

    bool open()
    {
        XtToolkitInitialize();
        app = XtCreateApplicationContext();
        int argc = 0;
        display = XtOpenDisplay(app, getenv("DISPLAY"), "nporx-test", "NporxTest", nullptr, 0,
                                &argc, nullptr);
        if (!display)
            return false;
        for (Widget &area : areas) {
            area = XtVaAppCreateShell("area", "Area", applicationShellWidgetClass, display,
                                      XtNwidth, 200, XtNheight, 100, nullptr);
            XtRealizeWidget(area);
        }
        XSync(display, False);
        return true;
    }

    ~AreaPage()
    {
        for (Widget area : areas)
            if (area)
                XtDestroyWidget(area);
        if (display)
            XtCloseDisplay(display);
        if (app)
            XtDestroyApplicationContext(app);
    }

    void dispatch(Widget area, int type)
    {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.type = type;
        event.xany.display = display;
        event.xany.window = XtWindow(area);
        if (type == ButtonPress)
            event.xbutton.button = Button1;
        if (type == CreateNotify)
            event.xcreatewindow.parent = XtWindow(area);
        XtDispatchEvent(&event);
    }

    // Whether a timer ran before one of the test's own that falls due
    // beyond the repaint's 100 ms: a repaint timer left pending would.
    bool timer_ran() { return timers_run_before(app, 150) > 0; }

    void run_due_work()
    {
        while (XtAppPending(app))
            XtAppProcessEvent(app, XtIMAll);
    }
};

TEST_F(InstanceTest, NothingRunsOnTheRecordAfterDestruction)
{
    // A connection held across the pages: an X server that resets when its
    // last client leaves would refuse the next page's connection meanwhile.
    ASSERT_NE(display(), nullptr);
    const char *agents[] = {"Mozilla/5.0 (X11; Linux armv7l) Firefox/3.0", kKonqueror3};
    for (const char *agent : agents) {
        SCOPED_TRACE(agent);
        AreaPage page;
        ASSERT_TRUE(page.open());
        browser_record.display = page.display;
        browser_record.app_context = page.app;
        shutdown();
        start(agent);
        EventMask before[2];
        for (int i = 0; i < 2; i++)
            before[i] = XtBuildEventMask(page.areas[i]);

        // Bound to one area, then moved to another, as a browser does when
        // it rebuilds the page's layout.
        BrowserInstance inst;
        ASSERT_EQ(new_instance(&inst, NP_EMBED), NPERR_NO_ERROR);
        NPSetWindowCallbackStruct info = {1, page.display,
                                          DefaultVisual(page.display, 0),
                                          DefaultColormap(page.display, 0),
                                          static_cast<unsigned int>(DefaultDepth(page.display, 0))};
        for (Widget area : page.areas) {
            NPWindow window{};
            window.window = reinterpret_cast<void *>(XtWindow(area));
            window.width = 200;
            window.height = 100;
            window.ws_info = &info;
            window.type = NPWindowTypeWindow;
            ASSERT_EQ(plugin_.funcs.setwindow(&inst.npp, &window), NPERR_NO_ERROR);
        }
        PluginInstance *rec = record_of(inst);
        GC gc = rec->gc;
        Region region = rec->expose_region;
        for (int i = 0; i < 2; i++)
            EXPECT_NE(XtBuildEventMask(page.areas[i]), before[i]) << "area " << i;
        page.dispatch(page.areas[1], Expose);
        ASSERT_NE(rec->redraw_timer, 0u) << "the exposure armed no repaint";

        ASSERT_EQ(destroy_instance(&inst), NPERR_NO_ERROR);
        browser_free_saved(inst.saved);
        // The record is released on the loop's next round, after whatever
        // Xt collected for the event being dispatched.
        page.run_due_work();
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(XtBuildEventMask(page.areas[i]), before[i]) << "area " << i;
        EXPECT_FALSE(page.timer_ran()) << "the repaint timer outlived its record";
        // Events for the areas reach no handler of the released record
        // (AddressSanitizer reports any that does).
        for (Widget area : page.areas) {
            page.dispatch(area, Expose);
            page.dispatch(area, ButtonPress);
            page.dispatch(area, CreateNotify);
        }
        EXPECT_FALSE(page.timer_ran());
        page.run_due_work();

        if (std::string(agent) == kKonqueror3) {
            XFreeGC(page.display, gc);
            XDestroyRegion(region);
        }
        shutdown();
        browser_record.display = nullptr;
        browser_record.app_context = nullptr;
    }
}

} // namespace
