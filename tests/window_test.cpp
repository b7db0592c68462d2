// Binding an instance to its window on a real Xt page: what is stored, the
// saved-data record and the check of an engine left by an earlier page, the
// event handlers, the window's name, drawing set-up, the contrasting colour,
// and what the binding keeps after the instance is gone.
#include "support/xt_page.h" // first: gtest before the X headers

#include <malloc.h>
#include <unistd.h>

#include <string>

#include <X11/StringDefs.h>
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>

#include "instance/records.h"
#include "support/x_windows.h"

#if defined(__SANITIZE_ADDRESS__)
/* From the sanitizer runtime; GCC ships no header for it. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

const EventMask instance_events = ButtonPressMask | SubstructureNotifyMask | ExposureMask;

std::string window_name(Display *display, Window window)
{
    char *name = nullptr;
    if (!XFetchName(display, window, &name) || !name)
        return "";
    std::string text(name);
    XFree(name);
    return text;
}

bool has_destroy_callback(Widget widget)
{
    return XtHasCallbacks(widget, const_cast<char *>(XtNdestroyCallback)) == XtCallbackHasSome;
}

// A process named like the engine, idle, with the engine's window tree at
// the root window: its top-level window holding one named "Orxeng_scroll".
struct IdleEngine {
    IdleEngine()
    {
        if (!process.ok())
            return;
        top = process.create(None, "orxeng");
        pid = process.pid();
        ready = top != None && process.create(top, "Orxeng_scroll") != None &&
                process.idle_as_engine();
    }
    XClientProcess process;
    Window top = None;
    int32_t pid = 0;
    bool ready = false;
};

class WindowTest : public XtPluginTest {
protected:
    WindowTest() : XtPluginTest(true) {}
    void SetUp() override
    {
        XtPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        env_.unset("ORXROOT");
        ASSERT_TRUE(start());
        white_ = page_->rgb(255, 255, 255);
        area_ = page_->add_area(10, 20, 240, 90, white_);
        base_mask_ = XtBuildEventMask(area_->widget);
    }

    static SavedSession *session(PluginInstance *inst)
    {
        return inst->saved_data ? static_cast<SavedSession *>(inst->saved_data->buf) : nullptr;
    }

    ScopedEnv env_;
    Pixel white_ = 0;
    PageArea *area_ = nullptr;
    EventMask base_mask_ = 0;
};

// A full-page window is kept only to tell a failed start in and take the
// click that tries again (the engine runs in a window of its own): no
// record, nothing drawn, no name.
TEST_F(WindowTest, FullPageInstanceIsNotBoundAsAnArea)
{
    BrowserInstance *instance = create(NP_FULL);
    ASSERT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
    PluginInstance *inst = record(instance);
    EXPECT_EQ(inst->gc, nullptr);
    EXPECT_EQ(inst->saved_data, nullptr);
    EXPECT_EQ(XtBuildEventMask(area_->widget), base_mask_ | ExposureMask | ButtonPressMask);
    EXPECT_EQ(window_name(page_->display(), area_->window), "");
}

TEST_F(WindowTest, FirstBindingStoresTheWindowAndCreatesAZeroRecord)
{
    BrowserInstance *instance = embed(area_);
    PluginInstance *inst = record(instance);
    EXPECT_EQ(inst->display, page_->display());
    EXPECT_EQ(inst->colormap, area_->info.colormap);
    EXPECT_EQ(inst->depth, area_->info.depth);
    EXPECT_EQ(inst->x, 10);
    EXPECT_EQ(inst->y, 20);
    EXPECT_EQ(inst->width, 240u);
    EXPECT_EQ(inst->height, 90u);
    EXPECT_EQ(inst->window, area_->window);
    EXPECT_EQ(inst->draw_window, area_->window);
    EXPECT_EQ(inst->widget, area_->widget);
    EXPECT_EQ(inst->expose_widget, area_->widget);
    EXPECT_EQ(inst->app_context, page_->app());
    EXPECT_NE(inst->gc, nullptr);
    EXPECT_NE(inst->font_set, nullptr) << "the default font set needs xfonts-base";
    EXPECT_EQ(XtBuildEventMask(area_->widget) & instance_events, instance_events);
    EXPECT_EQ(window_name(page_->display(), area_->window), "Tarvik Portway for LinuxArm");

    ASSERT_NE(inst->saved_data, nullptr);
    EXPECT_EQ(inst->saved_data->len, 12);
    SavedSession *s = session(inst);
    EXPECT_EQ(s->reuse_count, 0);
    EXPECT_EQ(s->engine_window, 0u);
    EXPECT_EQ(s->engine_pid, 0);

    /* Later bindings count the reuse and keep what was made once. */
    GC gc = inst->gc;
    for (int expected = 1; expected <= 2; expected++) {
        ASSERT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
        EXPECT_EQ(s->reuse_count, expected);
    }
    EXPECT_EQ(inst->gc, gc);
    EXPECT_EQ(inst->bound_widget_count, 1);
}

// The record learns of an engine only when its window is found. A binding
// while the instance's own engine starts, or after a relaunch, must not make
// the instance forget that engine for what the record remembers.
TEST_F(WindowTest, RebindingKeepsTheEngineTheInstanceStarted)
{
    ForeignClient engine_client;
    ASSERT_TRUE(engine_client.ok());
    LiveProcess earlier, started;
    const Window earlier_window = engine_client.create_engine_tree();
    struct Case {
        const char *name;
        int32_t saved_pid;
        Window saved_window;
    } cases[] = {
        {"engine still starting, record empty", 0, None},
        {"relaunched, record names the earlier engine", earlier.pid(), earlier_window},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrowserInstance *instance = embed(area_);
        PluginInstance *inst = record(instance);
        SavedSession *s = session(inst);
        s->engine_pid = c.saved_pid;
        s->engine_window = static_cast<uint32_t>(c.saved_window);
        inst->engine_pid = started.pid(); /* as launch_engine leaves it */
        inst->engine_window = None;
        inst->launch_state = LAUNCH_INITIALIZE;
        ASSERT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
        EXPECT_EQ(inst->engine_pid, started.pid());
        EXPECT_EQ(inst->engine_window, 0u);
        EXPECT_EQ(inst->launch_state, LAUNCH_INITIALIZE);
        EXPECT_EQ(s->reuse_count, 1);
        EXPECT_EQ(s->engine_pid, c.saved_pid) << "the record is the status update's to write";
        destroy(instance);
    }
}

// Errors that reach the X error handler of the "browser" (this test).
int browser_errors = 0;
int count_browser_error(Display *, XErrorEvent *)
{
    browser_errors++;
    return 0;
}

// A browser that takes the window away, or hands one it cannot describe,
// binds nothing: no record, no handlers, no name, no drawing set-up, no
// paint, and no X request on a window that is not there. The browser's
// next real binding is a first binding.
TEST_F(WindowTest, AWindowThatIsNotThereBindsNothing)
{
    NPSetWindowCallbackStruct no_display = area_->info;
    no_display.display = nullptr;
    struct Case {
        const char *name;
        bool window_given; // a NPWindow at all
        bool window;       // its window is the area's, else 0
        NPSetWindowCallbackStruct *info;
    } cases[] = {
        {"window 0 with its window info", true, false, &area_->info},
        {"window 0 without window info", true, false, nullptr},
        {"the area without window info", true, true, nullptr},
        {"the area, window info without display", true, true, &no_display},
        {"no NPWindow", false, false, nullptr},
    };
    struct CountedErrors {
        XErrorHandler previous = XSetErrorHandler(count_browser_error);
        ~CountedErrors() { XSetErrorHandler(previous); }
    } counted;
    Display *d = page_->display();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        browser_errors = 0;
        BrowserInstance *instance = create(NP_EMBED);
        PluginInstance *inst = record(instance);
        NPWindow window = area_->np_window;
        window.window = c.window ? area_->np_window.window : nullptr;
        window.ws_info = c.info;
        EXPECT_EQ(plugin_.funcs.setwindow(&instance->npp, c.window_given ? &window : nullptr),
                  NPERR_NO_ERROR);
        XSync(d, False);
        EXPECT_EQ(browser_errors, 0) << "an X error reached the browser's handler";
        EXPECT_EQ(inst->display, nullptr);
        EXPECT_EQ(inst->saved_data, nullptr);
        EXPECT_EQ(inst->gc, nullptr);
        EXPECT_EQ(XtBuildEventMask(area_->widget), base_mask_);
        EXPECT_EQ(window_name(d, area_->window), "");
        WindowPixels pixels = page_->read(area_->window);
        ASSERT_TRUE(pixels.valid());
        EXPECT_EQ(pixels.count(white_, 0, 0, 240, 90), 240u * 90u) << "the area was painted";

        ASSERT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
        EXPECT_EQ(inst->window, area_->window);
        EXPECT_NE(inst->gc, nullptr);
        ASSERT_NE(inst->saved_data, nullptr);
        EXPECT_EQ(session(inst)->reuse_count, 0) << "the real binding is not the first";
        EXPECT_EQ(XtBuildEventMask(area_->widget) & instance_events, instance_events);
        EXPECT_EQ(window_name(d, area_->window), "Tarvik Portway for LinuxArm");
        page_->settle();
        EXPECT_LT(page_->read(area_->window).count(white_, 0, 0, 240, 90), 240u * 90u)
            << "the real binding painted nothing";
        destroy(instance);
        XDeleteProperty(d, area_->window, XA_WM_NAME);
        XClearWindow(d, area_->window);
        XSync(d, False);
    }
}

// An instance that arrives with a record from an earlier page: take the
// engine over, or forget it when it is gone.
TEST_F(WindowTest, SavedEngineIsTakenOverOrForgotten)
{
    /* The engine: a process named like it that made its windows. */
    XClientProcess engine;
    ASSERT_TRUE(engine.ok());
    const Window with_scroll = engine.create(None, "orxeng");
    engine.create(with_scroll, "Orxeng_scroll");
    const Window without_scroll = engine.create(None, "orxeng");
    const Window planted_below = engine.create(None, "orxeng");
    const Window named_itself = engine.create(None, "Orxeng_scroll");
    ASSERT_TRUE(engine.idle_as_engine());
    const int32_t live = engine.pid();
    const int32_t dead = gone_process_id();
    /* Windows named like the engine's that another client made: below the
       engine's own window, or a whole tree of its own. */
    ForeignClient other_client;
    ASSERT_TRUE(other_client.ok());
    other_client.create(planted_below, "Orxeng_scroll");
    const Window other_tree = other_client.create_engine_tree();

    struct Case {
        const char *name;
        int32_t pid;
        Window window;
        bool gone;
    } cases[] = {
        {"live engine, its window still holds the engine", live, with_scroll, false},
        {"live engine, its window no longer holds the engine", live, without_scroll, true},
        {"live engine, another client's window named like the engine below its window", live,
         planted_below, true},
        {"live engine, a window tree of another client", live, other_tree, true},
        {"live engine, its window itself named like the engine", live, named_itself, true},
        {"dead pid decides without the window", dead, with_scroll, true},
        {"no pid, window holds the engine", 0, with_scroll, false},
        {"no pid, no window", 0, None, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrowserInstance *instance = create(NP_EMBED, make_saved(4, static_cast<uint32_t>(c.window), c.pid));
        PluginInstance *inst = record(instance);
        inst->launch_state = LAUNCH_INITIALIZE;
        ASSERT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
        SavedSession *s = session(inst);
        if (c.gone) {
            EXPECT_EQ(inst->launch_state, LAUNCH_START);
            EXPECT_EQ(s->reuse_count, 0);
            EXPECT_EQ(s->engine_window, 0u);
            EXPECT_EQ(s->engine_pid, 0);
            EXPECT_EQ(inst->engine_window, 0u);
            EXPECT_EQ(inst->engine_pid, 0);
        } else {
            EXPECT_EQ(inst->launch_state, LAUNCH_INITIALIZE);
            EXPECT_EQ(s->reuse_count, 5);
            EXPECT_EQ(s->engine_window, c.window);
            EXPECT_EQ(s->engine_pid, c.pid);
            EXPECT_EQ(inst->engine_window, c.window);
            EXPECT_EQ(inst->engine_pid, c.pid);
        }
        /* Not this test's concern: keep the engine's window where it is. */
        inst->engine_window = None;
        destroy(instance);
    }
}

// The browser takes the bound area away (a null window, or window 0 with its
// window info) before it goes, perhaps destroying its windows first: the
// engine's window leaves the area at once for the root window, unmapped,
// and waits in the saved record; nothing is drawn into the area any more,
// and a second null window changes nothing. The next binding takes the
// engine back into the new area; an NPP_Destroy after a null window hands
// the record back with the engine in it.
TEST_F(WindowTest, NullWindowParksTheEngineUntilTheNextBinding)
{
    const IdleEngine engine;
    ASSERT_TRUE(engine.ready);
    Display *d = page_->display();
    const Window root = DefaultRootWindow(d), top = engine.top;
    const struct Case {
        const char *name;
        bool window_given; // an NPWindow with window 0, else none at all
    } cases[] = {
        {"no NPWindow", false},
        {"window 0 with its window info", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageArea *first = page_->add_area(300, 20, 240, 90, white_);
        PageArea *second = page_->add_area(300, 130, 240, 90, white_);
        BrowserInstance *instance =
            create(NP_EMBED, make_saved(0, static_cast<uint32_t>(top), engine.pid));
        PluginInstance *inst = record(instance);
        ASSERT_EQ(set_window(instance, first), NPERR_NO_ERROR);
        ASSERT_TRUE(page_->pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));
        EXPECT_EQ(window_parent(d, top), first->window);
        EXPECT_EQ(window_map_state(d, top), IsViewable);

        NPWindow none = first->np_window;
        none.window = nullptr;
        for (int call = 0; call < 2; call++) {
            EXPECT_EQ(plugin_.funcs.setwindow(&instance->npp, c.window_given ? &none : nullptr),
                      NPERR_NO_ERROR);
            XSync(d, False);
            EXPECT_EQ(window_parent(d, top), root) << "call " << call;
            EXPECT_EQ(window_map_state(d, top), IsUnmapped) << "call " << call;
            EXPECT_EQ(inst->engine_pid, 0) << "call " << call;
            EXPECT_EQ(inst->launch_state, LAUNCH_START) << "call " << call;
            SavedSession *s = session(inst);
            EXPECT_EQ(s->reuse_count, 1) << "call " << call;
            EXPECT_EQ(s->engine_window, top) << "call " << call;
            EXPECT_EQ(s->engine_pid, engine.pid) << "call " << call;
        }
        /* The old area is the browser's now: an exposure there is not
           answered with the status text. */
        XClearWindow(d, first->window);
        page_->send_expose(first->window, 0, 0, 240, 90, 0);
        page_->pump(200);
        EXPECT_EQ(page_->read(first->window).count(white_, 0, 0, 240, 90), 240u * 90u)
            << "the plug-in drew into the area taken away";

        ASSERT_EQ(set_window(instance, second), NPERR_NO_ERROR);
        EXPECT_EQ(inst->engine_pid, engine.pid);
        EXPECT_TRUE(page_->pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));
        EXPECT_EQ(window_parent(d, top), second->window);
        EXPECT_EQ(window_map_state(d, top), IsViewable);
        EXPECT_EQ(session(inst)->reuse_count, 2);

        EXPECT_EQ(plugin_.funcs.setwindow(&instance->npp, nullptr), NPERR_NO_ERROR);
        ASSERT_EQ(destroy(instance), NPERR_NO_ERROR);
        NPSavedData *saved = take_saved(instance);
        ASSERT_NE(saved, nullptr);
        ASSERT_EQ(saved->len, static_cast<int32_t>(sizeof(SavedSession)));
        const SavedSession *handed = static_cast<const SavedSession *>(saved->buf);
        EXPECT_EQ(handed->engine_window, top);
        EXPECT_EQ(handed->engine_pid, engine.pid);
        browser_free_saved(saved);
        EXPECT_EQ(window_parent(d, top), root);
        EXPECT_EQ(window_map_state(d, top), IsUnmapped);
    }
}

// While an instance's area is taken away, another instance takes the
// engine over (here through a saved record that names it): at its next
// binding the first instance forgets the engine as a gone one, and the
// engine's window stays where the other instance shows it.
TEST_F(WindowTest, AnEngineAnotherInstanceTookOverStaysThere)
{
    const IdleEngine engine;
    ASSERT_TRUE(engine.ready);
    Display *d = page_->display();
    const Window top = engine.top;
    PageArea *first = page_->add_area(300, 20, 240, 90, white_);
    PageArea *other = page_->add_area(300, 130, 240, 90, white_);
    PageArea *again = page_->add_area(300, 240, 240, 90, white_);
    const uint32_t window = static_cast<uint32_t>(top);
    BrowserInstance *a = create(NP_EMBED, make_saved(0, window, engine.pid));
    ASSERT_EQ(set_window(a, first), NPERR_NO_ERROR);
    EXPECT_EQ(plugin_.funcs.setwindow(&a->npp, nullptr), NPERR_NO_ERROR);

    BrowserInstance *b = create(NP_EMBED, make_saved(0, window, engine.pid));
    ASSERT_EQ(set_window(b, other), NPERR_NO_ERROR);
    ASSERT_TRUE(page_->pump_until([&] { return record(b)->launch_state == LAUNCH_LAUNCHED; }));
    ASSERT_EQ(window_parent(d, top), other->window);

    ASSERT_EQ(set_window(a, again), NPERR_NO_ERROR);
    page_->settle();
    PluginInstance *inst = record(a);
    EXPECT_EQ(inst->engine_pid, 0);
    EXPECT_EQ(inst->engine_window, 0u);
    EXPECT_EQ(inst->launch_state, LAUNCH_START);
    EXPECT_EQ(session(inst)->engine_pid, 0);
    EXPECT_EQ(session(inst)->engine_window, 0u);
    EXPECT_EQ(window_parent(d, top), other->window) << "the engine was pulled out of the other page";
    EXPECT_EQ(window_map_state(d, top), IsViewable);
    EXPECT_EQ(record(b)->engine_pid, engine.pid);
    destroy(a);
    EXPECT_EQ(window_parent(d, top), other->window);
    destroy(b);
}

// No memory for the record: nothing but the window info is kept, and the
// next binding merges the resource file again and retries.
TEST_F(WindowTest, RecordAllocationFailureLeavesTheInstanceUnbound)
{
    TempDir dir;
    env_.set("ORXROOT", dir.path());
    struct Case {
        const char *name;
        long successful_allocations;
    } cases[] = {
        {"record block fails", 0},
        {"session block fails", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("Nporx", "Nporx*R_EMBEDDED_START: before the failure\n");
        BrowserInstance *instance = create(NP_EMBED);
        PluginInstance *inst = record(instance);
        long blocks = browser_record.live_blocks;
        browser_record.alloc_countdown = c.successful_allocations;
        EXPECT_EQ(set_window(instance, area_), NPERR_OUT_OF_MEMORY_ERROR);
        browser_record.alloc_countdown = -1;
        EXPECT_EQ(browser_record.live_blocks, blocks) << "a block of the failed record leaked";
        EXPECT_EQ(inst->saved_data, nullptr);
        EXPECT_EQ(inst->display, page_->display());
        EXPECT_EQ(inst->width, 0u);
        EXPECT_EQ(inst->window, 0u);
        EXPECT_EQ(inst->gc, nullptr);
        EXPECT_EQ(XtBuildEventMask(area_->widget), base_mask_);
        EXPECT_EQ(window_name(page_->display(), area_->window), "");

        dir.write("Nporx", "Nporx*R_EMBEDDED_START: after the retry\n");
        ASSERT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
        ASSERT_NE(inst->saved_data, nullptr);
        EXPECT_EQ(session(inst)->reuse_count, 0);
        EXPECT_NE(inst->gc, nullptr);
        EXPECT_EQ(XtBuildEventMask(area_->widget) & instance_events, instance_events);
        char *type = nullptr;
        XrmValue value{};
        ASSERT_TRUE(XrmGetResource(XtDatabase(page_->display()), "Nporx*R_EMBEDDED_START",
                                   "Nporx*R_EMBEDDED_START", &type, &value));
        EXPECT_STREQ(value.addr, "after the retry");
        destroy(instance);
        XDeleteProperty(page_->display(), area_->window, XA_WM_NAME);
    }
}

// The browser moves the instance to another window: handlers on both
// widgets, exposures handled for the new one only, and the status drawn
// into the new window with the graphics context made for the first.
TEST_F(WindowTest, SecondWindowKeepsTheFirstDrawingSetUp)
{
    PageArea *first = page_->add_area(300, 20, 120, 60, page_->rgb(0, 0, 0));
    PageArea *second = page_->add_area(300, 100, 120, 60, page_->rgb(0, 255, 0));
    BrowserInstance *instance = embed(first);
    PluginInstance *inst = record(instance);
    GC gc = inst->gc;
    ASSERT_EQ(set_window(instance, second), NPERR_NO_ERROR);
    EXPECT_EQ(inst->gc, gc);
    EXPECT_EQ(inst->widget, second->widget);
    EXPECT_EQ(inst->expose_widget, second->widget);
    EXPECT_EQ(inst->draw_window, second->window);
    EXPECT_EQ(XtBuildEventMask(first->widget) & instance_events, instance_events);
    EXPECT_EQ(XtBuildEventMask(second->widget) & instance_events, instance_events);
    EXPECT_EQ(window_name(page_->display(), second->window), "Tarvik Portway for LinuxArm");

    /* The first GC draws white (for black); green alone would get black. */
    Display *d = page_->display();
    WindowPixels pixels = page_->read(second->window);
    ASSERT_TRUE(pixels.valid());
    EXPECT_EQ(pixels.at(0, 0), WhitePixel(d, DefaultScreen(d)));
    EXPECT_EQ(pixels.at(119, 59), WhitePixel(d, DefaultScreen(d)));

    page_->send_expose(first->window, 0, 0, 10, 10, 0);
    page_->dispatch_queued();
    EXPECT_EQ(inst->redraw_timer, 0u) << "exposure of the earlier widget was handled";
    EXPECT_TRUE(XEmptyRegion(inst->expose_region));
    page_->send_expose(second->window, 0, 0, 10, 10, 0);
    page_->dispatch_queued();
    EXPECT_NE(inst->redraw_timer, 0u);

    destroy(instance);
    EXPECT_EQ(XtBuildEventMask(first->widget) & instance_events, 0u);
    EXPECT_EQ(XtBuildEventMask(second->widget) & instance_events, 0u);
    EXPECT_FALSE(has_destroy_callback(first->widget));
    EXPECT_FALSE(has_destroy_callback(second->widget));
}

// A window that no widget knows: the facts are kept and the window named
// (the engine can still be embedded there), but without a widget there are
// no handlers, so there is no drawing either.
TEST_F(WindowTest, WindowWithoutWidgetIsKeptButNotDrawn)
{
    const Pixel background = page_->rgb(10, 20, 30);
    PageArea *plain = page_->add_plain_window(300, 20, 100, 50, background);
    ASSERT_EQ(XtWindowToWidget(page_->display(), plain->window), nullptr);
    BrowserInstance *instance = create(NP_EMBED);
    ASSERT_EQ(set_window(instance, plain), NPERR_NO_ERROR);
    PluginInstance *inst = record(instance);
    EXPECT_EQ(inst->display, page_->display());
    EXPECT_EQ(inst->width, 100u);
    EXPECT_EQ(inst->height, 50u);
    EXPECT_EQ(inst->window, plain->window);
    EXPECT_EQ(inst->draw_window, plain->window);
    EXPECT_EQ(inst->widget, nullptr);
    EXPECT_EQ(inst->gc, nullptr);
    EXPECT_EQ(inst->bound_widget_count, 0);
    EXPECT_NE(inst->saved_data, nullptr);
    EXPECT_EQ(window_name(page_->display(), plain->window), "Tarvik Portway for LinuxArm");
    WindowPixels pixels = page_->read(plain->window);
    ASSERT_TRUE(pixels.valid());
    EXPECT_EQ(pixels.count(background, 0, 0, 100, 50), 100u * 50u);
    EXPECT_EQ(destroy(instance), NPERR_NO_ERROR);
}

// Luminance 0.3 R + 0.59 G + 0.11 B of the 16-bit channels: 30584 and more
// is light (draw black), less is dark (draw white).
TEST_F(WindowTest, ContrastingColourOfTheDefaultColormap)
{
    Display *d = page_->display();
    Visual *visual = DefaultVisual(d, DefaultScreen(d));
    if (visual->c_class != TrueColor || visual->bits_per_rgb != 8)
        GTEST_SKIP() << "needs a TrueColor screen with 8 bits per channel";
    auto contrast = symbol<unsigned long (*)(Display *, Colormap, unsigned long)>(
        "get_constrasting_color");
    ASSERT_NE(contrast, nullptr);
    const unsigned long black = BlackPixel(d, DefaultScreen(d));
    const unsigned long white = WhitePixel(d, DefaultScreen(d));
    // Through an 8-bit colormap a channel is v * 257, so the greys next to
    // the boundary are 119 * 257 = 30583 and 120 * 257 = 30840; the exact
    // grey 30584 cannot be put into this colormap.
    struct Case {
        const char *name;
        unsigned char r, g, b;
        unsigned long expected;
    } cases[] = {
        {"white", 255, 255, 255, black},     {"black", 0, 0, 0, white},
        {"red (19660)", 255, 0, 0, white},   {"green (38665)", 0, 255, 0, black},
        {"blue (7208)", 0, 0, 255, white},   {"grey 30583", 119, 119, 119, white},
        {"grey 30840", 120, 120, 120, black},
    };
    for (const Case &c : cases)
        EXPECT_EQ(contrast(d, page_->colormap(), page_->rgb(c.r, c.g, c.b)), c.expected)
            << c.name;
}

// --- what the binding leaves behind ---------------------------------------------

size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The metrics of the GC's font come from XQueryFont, a client-side copy:
// an instance that does not give it back leaks it at every page.
TEST_F(WindowTest, FontMetricsAreReleasedWithTheInstance)
{
    Display *d = page_->display();
    XFontStruct *probe = XQueryFont(d, XGContextFromGC(DefaultGC(d, DefaultScreen(d))));
    ASSERT_NE(probe, nullptr);
    size_t chars = probe->per_char ? size_t(probe->max_char_or_byte2 - probe->min_char_or_byte2 + 1) *
                                         size_t(probe->max_byte1 - probe->min_byte1 + 1)
                                   : 0;
    const size_t font_bytes = sizeof(XFontStruct) + probe->n_properties * sizeof(XFontProp) +
                              chars * sizeof(XCharStruct);
    XFreeFontInfo(nullptr, probe, 1);

    auto cycle = [&] {
        BrowserInstance *instance = embed(area_);
        ASSERT_NE(record(instance)->font, nullptr);
        destroy(instance);
        browser_free_saved(take_saved(instance));
    };
    for (int i = 0; i < 3; i++)
        cycle(); /* caches of Xlib and Xt fill up here */
    const int cycles = 20;
    size_t before = heap_in_use();
    for (int i = 0; i < cycles; i++)
        cycle();
    size_t after = heap_in_use();
    size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, font_bytes * cycles / 4)
        << "heap grew by " << grown << " bytes over " << cycles << " instances; one font is "
        << font_bytes << " bytes";
}

} // namespace
