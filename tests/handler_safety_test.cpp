// Nothing the instance registered may run once its record is released, and
// no X error from a window that vanished may reach the browser's handler.
// Run under AddressSanitizer too: a handler or timer that runs on the freed
// record is a heap-use-after-free there.
#include "support/xt_page.h" // first: gtest before the X headers

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <X11/StringDefs.h>
#include <X11/Xatom.h>
#include "engine/window_search.h"
#include "instance/records.h"

namespace {

const EventMask instance_events = ButtonPressMask | SubstructureNotifyMask | ExposureMask;

bool has_destroy_callback(Widget widget)
{
    return XtHasCallbacks(widget, const_cast<char *>(XtNdestroyCallback)) == XtCallbackHasSome;
}

// The browser's X error handler in these tests: it counts what reaches it.
int browser_errors = 0;
int browser_error_handler(Display *, XErrorEvent *)
{
    browser_errors++;
    return 0;
}

struct UserAgentCase {
    const char *name;
    const char *user_agent;
};

void PrintTo(const UserAgentCase &c, std::ostream *os) { *os << c.name; }

class HandlerSafetyTest : public XtPluginTest,
                          public ::testing::WithParamInterface<UserAgentCase> {
protected:
    HandlerSafetyTest() : XtPluginTest(true) {}
    void SetUp() override
    {
        XtPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        browser_record.user_agent = GetParam().user_agent;
        ASSERT_TRUE(start());
        area_ = page_->add_area(0, 0, 160, 80, page_->rgb(255, 255, 255));
        base_mask_ = XtBuildEventMask(area_->widget);
        browser_errors = 0;
        previous_handler_ = XSetErrorHandler(browser_error_handler);
    }
    void TearDown() override
    {
        if (page_ && page_->ok())
            XSync(page_->display(), False);
        XSetErrorHandler(previous_handler_);
        XtPluginTest::TearDown();
    }
    void start_repaint_timer(PluginInstance *inst, Window window)
    {
        page_->send_expose(window, 0, 0, 20, 20, 0);
        page_->dispatch_queued();
        ASSERT_NE(inst->redraw_timer, 0u);
    }
    bool damaged(Window window)
    {
        return page_->read(window).count(page_->rgb(255, 0, 255), 1, 1, 3, 3) > 0;
    }
    void damage(Window window)
    {
        XGCValues values;
        values.foreground = page_->rgb(255, 0, 255);
        GC gc = XCreateGC(page_->display(), window, GCForeground, &values);
        XFillRectangle(page_->display(), window, gc, 0, 0, 160, 80);
        XFreeGC(page_->display(), gc);
        XSync(page_->display(), False);
    }

    // NPP_Destroy. For Konqueror 3 the instance skips its X clean-up and
    // leaves its GC and exposure region behind; the test releases them, so
    // that LeakSanitizer reports only what these tests are about.
    NPError destroy_instance_of(BrowserInstance *instance)
    {
        PluginInstance *inst = record(instance);
        Region left_region = konqueror3() ? inst->expose_region : nullptr;
        GC left_gc = konqueror3() ? inst->gc : nullptr;
        NPError result = destroy(instance);
        if (left_region)
            XDestroyRegion(left_region);
        if (left_gc)
            XFreeGC(page_->display(), left_gc);
        return result;
    }
    bool konqueror3() const { return strstr(GetParam().user_agent, "Konqueror/3") != nullptr; }

    PageArea *area_ = nullptr;
    EventMask base_mask_ = 0;
    XErrorHandler previous_handler_ = nullptr;
};

// Events already queued when the instance goes are dispatched afterwards.
TEST_P(HandlerSafetyTest, QueuedEventsAfterDestroyTouchNothing)
{
    LiveProcess engine;
    BrowserInstance *instance = embed(area_);
    PluginInstance *inst = record(instance);
    inst->engine_pid = engine.pid(); /* makes every status update do work */

    page_->send_button_press(area_->window, 5, 5);
    page_->send_expose(area_->window, 0, 0, 20, 20, 1);
    page_->send_expose(area_->window, 30, 0, 20, 20, 0);
    Window child = XCreateSimpleWindow(page_->display(), area_->window, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(page_->display(), child);
    XSync(page_->display(), False);
    ASSERT_GE(XEventsQueued(page_->display(), QueuedAlready), 4);

    ASSERT_EQ(destroy_instance_of(instance), NPERR_NO_ERROR);
    EXPECT_EQ(XtBuildEventMask(area_->widget), base_mask_);
    EXPECT_FALSE(has_destroy_callback(area_->widget));

    page_->pump(250);
    XDestroyWindow(page_->display(), child); /* one more SubstructureNotify */
    page_->pump(50);
    EXPECT_EQ(browser_errors, 0);
}

TEST_P(HandlerSafetyTest, PendingRepaintTimerIsRemoved)
{
    BrowserInstance *instance = embed(area_);
    start_repaint_timer(record(instance), area_->window);
    ASSERT_EQ(destroy_instance_of(instance), NPERR_NO_ERROR);
    damage(area_->window);
    page_->pump(300);
    EXPECT_TRUE(damaged(area_->window)) << "the timer repainted after the instance went";
    EXPECT_EQ(browser_errors, 0);
}

// The browser destroys the current widget (with a repaint pending) before the
// instance: the instance forgets it, keeps the earlier widget's handlers,
// and draws nothing into the window that went with it.
TEST_P(HandlerSafetyTest, WidgetDestroyedBeforeTheInstance)
{
    LiveProcess engine;
    PageArea *later = page_->add_area(0, 90, 160, 80, page_->rgb(255, 255, 255));
    BrowserInstance *instance = embed(area_);
    PluginInstance *inst = record(instance);
    ASSERT_EQ(set_window(instance, later), NPERR_NO_ERROR);
    start_repaint_timer(inst, later->window);

    XtDestroyWidget(later->widget);
    page_->pump(300); /* the repaint would draw into a destroyed window */
    EXPECT_EQ(inst->redraw_timer, 0u);
    EXPECT_EQ(inst->bound_widget_count, 1);

    /* A click on the earlier widget changes the launch state and repaints. */
    inst->engine_pid = engine.pid();
    page_->send_button_press(area_->window, 5, 5);
    page_->dispatch_queued();
    EXPECT_EQ(inst->launch_state, LAUNCH_INITIALIZE);
    XSync(page_->display(), False);
    EXPECT_EQ(browser_errors, 0) << "drew into the destroyed widget's window";

    inst->engine_pid = 0;
    ASSERT_EQ(destroy_instance_of(instance), NPERR_NO_ERROR);
    EXPECT_EQ(XtBuildEventMask(area_->widget), base_mask_);
    EXPECT_FALSE(has_destroy_callback(area_->widget));
    XtDestroyWidget(area_->widget);
    page_->pump(50);
    EXPECT_EQ(browser_errors, 0);
}

// More windows in one instance's life than it keeps track of at once: the
// oldest widgets lose their handlers on the way, and none is left at the end.
TEST_P(HandlerSafetyTest, ManyWindowsInOneLifeLeaveNoHandlers)
{
    std::vector<PageArea *> areas;
    BrowserInstance *instance = create(NP_EMBED);
    for (int i = 0; i < BOUND_WIDGETS_MAX + 3; i++) {
        areas.push_back(page_->add_area(200, 10 * i, 40, 10, page_->rgb(255, 255, 255)));
        ASSERT_EQ(set_window(instance, areas.back()), NPERR_NO_ERROR);
    }
    ASSERT_EQ(destroy_instance_of(instance), NPERR_NO_ERROR);
    for (size_t i = 0; i < areas.size(); i++) {
        EXPECT_EQ(XtBuildEventMask(areas[i]->widget) & instance_events, 0u) << "area " << i;
        EXPECT_FALSE(has_destroy_callback(areas[i]->widget)) << "area " << i;
    }
    for (PageArea *area : areas)
        page_->send_button_press(area->window, 1, 1);
    page_->pump(50);
    EXPECT_EQ(browser_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, HandlerSafetyTest,
    ::testing::Values(
        UserAgentCase{"Default", "Mozilla/5.0 (X11; Linux armv7l) nporx-host/1.0"},
        UserAgentCase{"Konqueror3",
                      "Mozilla/5.0 (compatible; Konqueror/3.5; Linux) KHTML/3.5.10 (like Gecko)"}),
    [](const ::testing::TestParamInfo<UserAgentCase> &info) { return info.param.name; });

// --- X errors from vanished windows ------------------------------------------------------

class VanishedWindowTest : public XtPluginTest {
protected:
    void SetUp() override
    {
        XtPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(start());
        ASSERT_TRUE(engine_.ok());
        area_ = page_->add_area(0, 0, 160, 80, page_->rgb(255, 255, 255));
        gone_ = engine_.create_engine_tree();
        engine_.destroy(gone_);
        browser_errors = 0;
        previous_handler_ = XSetErrorHandler(browser_error_handler);
    }
    void TearDown() override
    {
        XSetErrorHandler(previous_handler_);
        XtPluginTest::TearDown();
    }

    ForeignClient engine_;
    PageArea *area_ = nullptr;
    Window gone_ = None;
    XErrorHandler previous_handler_ = nullptr;
};

// Each request on the engine's vanished window is trapped; the browser's
// handler is in place again afterwards and still gets its own errors.
TEST_F(VanishedWindowTest, ErrorsNeverReachTheBrowser)
{
    Display *d = page_->display();
    EXPECT_EQ(find_engine_window(d, gone_), Window(None));
    EXPECT_EQ(browser_errors, 0) << "window search";

    BrowserInstance *adopting = create(NP_EMBED, make_saved(2, uint32_t(gone_), 0));
    ASSERT_EQ(set_window(adopting, area_), NPERR_NO_ERROR);
    EXPECT_EQ(record(adopting)->engine_window, 0u) << "a destroyed window was taken over";
    EXPECT_EQ(static_cast<SavedSession *>(record(adopting)->saved_data->buf)->reuse_count, 0);
    EXPECT_EQ(browser_errors, 0) << "binding with saved data";

    record(adopting)->engine_window = gone_;
    ASSERT_EQ(destroy(adopting), NPERR_NO_ERROR);
    XSync(d, False);
    EXPECT_EQ(browser_errors, 0) << "destroy with a vanished engine window";
    ASSERT_NE(adopting->saved, nullptr);
    /* No engine runs: the vanished window is not handed on either. */
    EXPECT_EQ(static_cast<SavedSession *>(adopting->saved->buf)->engine_window, 0u);

    EXPECT_EQ(XSetErrorHandler(browser_error_handler), browser_error_handler)
        << "the browser's handler was not put back";
    XMapWindow(d, gone_); /* the browser's own request */
    EXPECT_EQ(find_engine_window(d, area_->window), Window(None));
    EXPECT_EQ(browser_errors, 1) << "an earlier error of the browser was swallowed";
}

// Another process destroys and recreates the engine's windows all the time
// while the plug-in walks them, with Xlib's default handler (which exits the
// process) in place.
TEST_F(VanishedWindowTest, WindowSearchOverAChurningTree)
{
    XSetErrorHandler(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t churn = fork();
    if (churn == 0) {
        close(fds[0]);
        Display *d = open_test_display();
        if (!d)
            _exit(1);
        Window top = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
        XSync(d, False);
        if (write(fds[1], &top, sizeof top) != ssize_t(sizeof top))
            _exit(1);
        auto start = std::chrono::steady_clock::now();
        unsigned seed = 1;
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
            Window branch[6];
            for (Window &w : branch) {
                w = XCreateSimpleWindow(d, top, 0, 0, 10, 10, 0, 0, 0);
                Window inner = XCreateSimpleWindow(d, w, 0, 0, 5, 5, 0, 0, 0);
                XStoreName(d, inner, (seed = seed * 1103515245 + 12345) % 3 ? "other"
                                                                            : "Orxeng_scroll");
            }
            XFlush(d);
            usleep((seed >> 8) % 2000);
            for (Window w : branch)
                XDestroyWindow(d, w);
            XFlush(d);
        }
        XCloseDisplay(d);
        _exit(0);
    }
    close(fds[1]);
    Window top = None;
    ASSERT_EQ(read(fds[0], &top, sizeof top), ssize_t(sizeof top));
    close(fds[0]);

    Display *d = page_->display();
    int walks = 0, found = 0;
    for (;;) {
        int status = 0;
        bool ended = waitpid(churn, &status, WNOHANG) == churn;
        found += find_engine_window(d, top) != None;
        walks++;
        if (ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
    }
    /* The churning client is gone, and its windows with it. */
    EXPECT_EQ(find_engine_window(d, top), Window(None));
    EXPECT_GT(walks, 10);
    RecordProperty("walks", walks);
    RecordProperty("found", found);
}

} // namespace
