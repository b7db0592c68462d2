// Each instance's view of its engine, on the real display: the search for
// the engine's window by name, the launch-state transitions of an update,
// and the click that starts (or restarts) an embedded engine.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <fcntl.h>
#include <pthread.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>

#include "display/resources.h"
#include "plugin/window.h"
#include "handover/lock_files.h"
#include "engine/window_search.h"
#include "plugin/xt_handlers.h"
#include "session/status.h"
#include "browser/browser_calls.h"
#include "plugin/entry.h"
#include "plugin/instance.h"
#include "instance/records.h"
#include "plugin/stream.h"
#include "settings/config.h"
#include "npbrowser.h"
#include "support/engine_log.h"
#include "support/private_xserver.h"
#include "support/signal_keeper.h"
#include "support/test_env.h"
#include "support/x_windows.h"
#include "support/xt_page.h"

namespace {

// Errors that reach the handler installed by the "browser" (this test).
int browser_errors = 0;
int count_browser_error(Display *, XErrorEvent *)
{
    browser_errors++;
    return 0;
}

struct EngineWindows {
    Window top = None, parent = None, scroll = None;
};

// "<top> parent <0x..> scroll <0x..>" of the engine's "window" line.
bool engine_windows(const std::string &log, pid_t pid, EngineWindows *w)
{
    std::string rest;
    if (!find_engine_event(log, pid, "window", &rest))
        return false;
    unsigned long top = 0, parent = 0, scroll = 0;
    if (sscanf(rest.c_str(), "%lx parent %lx scroll %lx", &top, &parent, &scroll) != 3)
        return false;
    w->top = top;
    w->parent = parent;
    w->scroll = scroll;
    return true;
}

// The static copy of the library, an Xt display and an area widget of the
// kind a browser hands an embedded instance.
class StatusTest : public ::testing::Test {
protected:
    explicit StatusTest(const std::vector<std::string> &server_options = {})
        : xserver_("1024x768x24", server_options)
    {
    }
    void SetUp() override
    {
        browser_reset();
        browser_errors = 0;
        // The area and the engines' windows are mapped: not on the shared
        // server, where other tests read pixels.
        ASSERT_TRUE(xserver_.ok());
        env_.set("DISPLAY", xserver_.name());
        work_.mkdir(".ORXClient");
        env_.set("HOME", work_.path());
        env_.set("ORXROOT", nporx_data_dir()); // the default status texts
        env_.set("ORX_PLUGIN", nporx_engine_path());
        env_.set("ORXENG_LOG", log_);
        env_.set("ORXENG_TICK_MS", "50"); // the engines' own clock, for "nothing came" checks
        for (const char *name : {"ORXENG_EXIT_AT_ONCE", "ORXENG_WINDOW_DELAY_MS",
                                 "ORXENG_DESTROY_AFTER_MS", "ORXENG_CHURN_MS",
                                 "ORXENG_SCROLL_NAME"})
            env_.unset(name);

        browser_fill_table(&table_, sizeof table_);
        funcs_.size = sizeof funcs_;
        ASSERT_EQ(NP_Initialize(&table_, &funcs_), NPERR_NO_ERROR);
        initialized_ = true;

        XtToolkitInitialize();
        app_ = XtCreateApplicationContext();
        int argc = 0;
        display_ = XtOpenDisplay(app_, nullptr, "nporx-test", "NporxTest", nullptr, 0, &argc,
                                 nullptr);
        ASSERT_NE(display_, nullptr) << "no X display; set DISPLAY";
        XSetErrorHandler(count_browser_error);
        shell_ = XtVaAppCreateShell("nporx-test", "NporxTest", applicationShellWidgetClass,
                                    display_, XtNwidth, 320, XtNheight, 200, nullptr);
        area_ = XtVaCreateManagedWidget("area", coreWidgetClass, shell_, XtNwidth, 320,
                                        XtNheight, 200, nullptr);
        XtRealizeWidget(shell_);
        area_window_ = XtWindow(area_);
        sleeper_ = start_signal_keeper("orxeng");
    }

    void TearDown() override
    {
        end_engines(log_, {inst_ ? inst_->engine_pid : 0});
        destroy();
        end_signal_keeper(sleeper_);
        if (lockfile >= 0)
            close(lockfile);
        if (strncmp(tempfile, "/tmp/nporx", 10) == 0)
            unlink(tempfile);
        lockfile = -1;
        tempfile[0] = '\0';
        if (initialized_)
            NP_Shutdown();
        EXPECT_EQ(browser_record.live_blocks, 0) << "blocks from NPN_MemAlloc not given back";
        if (shell_)
            XtDestroyWidget(shell_);
        if (app_)
            XtDestroyApplicationContext(app_);
        EXPECT_EQ(browser_errors, 0) << "an X error reached the browser's handler";
        signal(SIGCHLD, SIG_DFL);
    }

    // Binds the instance to the area as a browser does.
    void bind()
    {
        ws_info_.type = 1;
        ws_info_.display = display_;
        ws_info_.visual = DefaultVisual(display_, DefaultScreen(display_));
        ws_info_.colormap = DefaultColormap(display_, DefaultScreen(display_));
        ws_info_.depth = static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_)));
        NPWindow window{};
        window.window = reinterpret_cast<void *>(area_window_);
        window.width = 320;
        window.height = 200;
        window.ws_info = &ws_info_;
        window.type = NPWindowTypeWindow;
        EXPECT_EQ(NPP_SetWindow(&npp_, &window), NPERR_NO_ERROR);
    }

    // A new instance; an embedded one is bound to the area.
    PluginInstance *create(uint16_t mode)
    {
        EXPECT_EQ(NPP_New("application/x-orx", &npp_, mode, 0, nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        inst_ = static_cast<PluginInstance *>(npp_.pdata);
        if (mode == NP_EMBED) {
            bind();
            EXPECT_EQ(inst_->draw_window, area_window_);
            EXPECT_NE(inst_->saved_data, nullptr);
        }
        return inst_;
    }

    void destroy()
    {
        if (!inst_)
            return;
        NPSavedData *saved = nullptr;
        NPP_Destroy(&npp_, &saved);
        browser_free_saved(saved);
        inst_ = nullptr;
    }

    SavedSession *session() { return static_cast<SavedSession *>(inst_->saved_data->buf); }

    // Gives the instance its connection file as the browser does. Embedded
    // and bound: the default resources ask for no automatic start.
    void deliver_file()
    {
        NPStream stream{};
        uint16_t stype = 0;
        ASSERT_EQ(NPP_NewStream(&npp_, "application/x-orx", &stream, 0, &stype), NPERR_NO_ERROR);
        char bytes[] = "status test connection";
        ASSERT_EQ(NPP_Write(&npp_, &stream, 0, sizeof bytes - 1, bytes),
                  static_cast<int32_t>(sizeof bytes - 1));
        ASSERT_EQ(NPP_DestroyStream(&npp_, &stream, NPRES_DONE), NPERR_NO_ERROR);
    }

    void press()
    {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.type = ButtonPress;
        event.xbutton.display = display_;
        event.xbutton.window = area_window_;
        event.xbutton.button = Button1;
        Boolean go_on = True;
        on_button_press(area_, inst_, &event, &go_on);
    }

    // Runs the Xt event loop (the handlers of the binding) until the
    // condition holds.
    bool pump_until(const std::function<bool()> &condition, int timeout_ms = 5000)
    {
        return wait_until(
            [&] {
                XFlush(display_);
                while (XtAppPending(app_))
                    XtAppProcessEvent(app_, XtIMAll);
                return condition();
            },
            timeout_ms);
    }

    // Repaints of the area, counted by the status text each one looks up.
    long lookups() const { return browser_record.alloc_calls; }

    Window child(Window parent, const char *name = nullptr)
    {
        Window w = XCreateSimpleWindow(display_, parent, 0, 0, 50, 40, 0, 0, 0);
        if (name)
            XStoreName(display_, w, name);
        return w;
    }

    PrivateXServer xserver_;
    TempDir work_;
    ScopedEnv env_;
    std::string log_ = work_.file("engine.log");
    NPNetscapeFuncs table_{};
    NPPluginFuncs funcs_{};
    bool initialized_ = false;
    XtAppContext app_ = nullptr;
    Display *display_ = nullptr;
    Widget shell_ = nullptr, area_ = nullptr;
    Window area_window_ = None;
    NPSetWindowCallbackStruct ws_info_{};
    NPP_t npp_{};
    PluginInstance *inst_ = nullptr;
    pid_t sleeper_ = -1; // a live process that stands for a running engine, keeping signals
};

// --- the search by name -------------------------------------------------------

struct TreeNode {
    int parent; // index of an earlier node; -1 for the root of the search
    const char *name;
    bool raise = false; // raised above its siblings once all exist
};

struct TreeCase {
    const char *name;
    std::vector<TreeNode> nodes;
    int expected; // index of the window found, -1 for none
};

TEST_F(StatusTest, FindEngineWindowTakesTheFirstExactNameInPreOrder)
{
    const TreeCase cases[] = {
        {"the root itself", {{-1, "Orxeng_scroll"}}, 0},
        {"two levels below", {{-1, nullptr}, {0, "Orxeng_top"}, {1, "Orxeng_scroll"}}, 2},
        {"deep in the first subtree before a shallow later sibling",
         {{-1, nullptr}, {0, nullptr}, {1, "Orxeng_scroll"}, {0, "Orxeng_scroll"}},
         2},
        {"stacking order, not creation order",
         {{-1, nullptr}, {0, nullptr, true}, {1, "Orxeng_scroll"}, {0, "Orxeng_scroll"}},
         3},
        {"a parent before its children",
         {{-1, nullptr}, {0, "Orxeng_scroll"}, {1, "Orxeng_scroll"}},
         1},
        {"near misses are not taken",
         {{-1, nullptr},
          {0, "orxeng_scroll"},
          {0, "Orxeng_scroll2"},
          {0, "Orxeng_scrol"},
          {0, "ORXENG_SCROLL"},
          {0, " Orxeng_scroll"},
          {0, ""}},
         -1},
        {"the exact name after near misses",
         {{-1, nullptr}, {0, "Orxeng_scroll2"}, {1, "orxeng_scroll"}, {0, "Orxeng_scroll"}},
         3},
        {"no names at all", {{-1, nullptr}, {0, nullptr}, {1, nullptr}}, -1},
    };
    Window root = DefaultRootWindow(display_);
    for (const TreeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Window> windows;
        for (const TreeNode &n : c.nodes)
            windows.push_back(child(n.parent < 0 ? root : windows[n.parent], n.name));
        for (size_t i = 0; i < windows.size(); i++)
            if (c.nodes[i].raise)
                XRaiseWindow(display_, windows[i]);
        XSync(display_, False);
        Window expected = c.expected < 0 ? None : windows[c.expected];
        EXPECT_EQ(find_engine_window(display_, windows[0]), expected);
        XDestroyWindow(display_, windows[0]);
    }
}

TEST_F(StatusTest, VanishingWindowsNeverReachTheBrowsersHandler)
{
    Window gone = child(DefaultRootWindow(display_), "Orxeng_scroll");
    XDestroyWindow(display_, gone);
    XSync(display_, False);
    EXPECT_EQ(find_engine_window(display_, gone), None);
    EXPECT_EQ(browser_errors, 0);

    // Another client builds and destroys named subtrees under the area while
    // it is searched: windows vanish between the name fetch and the tree
    // query of the search.
    Window target = area_window_;
    pid_t churner = fork();
    if (churner == 0) {
        Display *other = XOpenDisplay(nullptr);
        if (!other)
            _exit(1);
        for (;;) {
            Window chain = XCreateSimpleWindow(other, target, 0, 0, 10, 10, 0, 0, 0);
            Window w = chain;
            for (int depth = 0; depth < 6; depth++)
                w = XCreateSimpleWindow(other, w, 0, 0, 10, 10, 0, 0, 0);
            XStoreName(other, w, "Orxeng_scroll");
            XFlush(other);
            XDestroyWindow(other, chain);
            XFlush(other);
        }
    }
    ASSERT_GT(churner, 0);
    for (int i = 0; i < 400; i++) {
        find_engine_window(display_, target);
        XSync(display_, False);
    }
    end_child(churner);
    EXPECT_EQ(browser_errors, 0);
}

// --- the transitions of an update ----------------------------------------------

enum Engine { NO_ENGINE, ALIVE, DEAD };
enum Expect { WINDOW_NONE, WINDOW_TOP, WINDOW_PRESET };

struct TransitionCase {
    const char *name;
    uint16_t mode;
    LaunchState from;
    Engine engine;
    bool preset_window; // an engine window adopted from an earlier page
    bool tree;          // the engine's windows exist under the area
    LaunchState to;
    Expect window;
    bool status_cleared;
    bool session_written;
    bool repaint;
};

TEST_F(StatusTest, UpdateTransitions)
{
    const uint16_t E = NP_EMBED, F = NP_FULL;
    const TransitionCase cases[] = {
        {"F start, alive", F, LAUNCH_START, ALIVE, false, false, LAUNCH_LAUNCHED, WINDOW_NONE, false, false, false},
        {"F initialize, alive", F, LAUNCH_INITIALIZE, ALIVE, false, false, LAUNCH_LAUNCHED, WINDOW_NONE, false, false, false},
        {"F launched, alive", F, LAUNCH_LAUNCHED, ALIVE, false, false, LAUNCH_LAUNCHED, WINDOW_NONE, false, false, false},
        {"F launched, dead", F, LAUNCH_LAUNCHED, DEAD, false, false, LAUNCH_START, WINDOW_NONE, false, false, false},
        {"E start, alive, no window yet", E, LAUNCH_START, ALIVE, false, false, LAUNCH_INITIALIZE, WINDOW_NONE, false, false, true},
        {"E initialize, alive, no window yet", E, LAUNCH_INITIALIZE, ALIVE, false, false, LAUNCH_INITIALIZE, WINDOW_NONE, false, false, false},
        {"E start, alive, window there", E, LAUNCH_START, ALIVE, false, true, LAUNCH_LAUNCHED, WINDOW_TOP, true, true, true},
        {"E initialize, alive, window there", E, LAUNCH_INITIALIZE, ALIVE, false, true, LAUNCH_LAUNCHED, WINDOW_TOP, true, true, true},
        {"E initialize, alive, window adopted", E, LAUNCH_INITIALIZE, ALIVE, true, true, LAUNCH_LAUNCHED, WINDOW_PRESET, false, false, true},
        {"E launched, alive: nothing searched", E, LAUNCH_LAUNCHED, ALIVE, true, true, LAUNCH_LAUNCHED, WINDOW_PRESET, false, false, false},
        {"E launched, dead", E, LAUNCH_LAUNCHED, DEAD, true, true, LAUNCH_START, WINDOW_NONE, false, false, true},
        {"E initialize, dead", E, LAUNCH_INITIALIZE, DEAD, false, true, LAUNCH_START, WINDOW_NONE, false, false, true},
        {"E start, no engine", E, LAUNCH_START, NO_ENGINE, false, true, LAUNCH_START, WINDOW_NONE, false, false, false},
    };
    const SavedSession earlier = {7, 0xABCDEF, 4242};
    pid_t gone = dead_pid();
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(c.name);
        PluginInstance *inst = create(c.mode);
        Window top = None, preset = None;
        /* The engine's windows are made by the engine's process. */
        std::unique_ptr<XClientProcess> engine;
        if (c.tree) {
            engine = std::make_unique<XClientProcess>();
            ASSERT_TRUE(engine->ok());
            top = engine->create(area_window_, "engine top");
            engine->create(top, "Orxeng_scroll");
            ASSERT_TRUE(engine->idle_as_engine());
        }
        if (c.preset_window)
            preset = child(area_window_, "adopted engine");
        XSync(display_, False);

        pid_t alive = engine ? engine->pid() : sleeper_;
        pid_t pid = c.engine == ALIVE ? alive : c.engine == DEAD ? gone : 0;
        inst->engine_pid = pid;
        inst->launch_state = c.from;
        inst->engine_window = preset;
        if (inst->saved_data)
            *session() = earlier;
        browser_record.status_texts.clear();
        long before = lookups();

        update_engine_status(inst);

        EXPECT_EQ(inst->launch_state, c.to);
        EXPECT_EQ(inst->engine_pid, c.engine == ALIVE ? pid : 0);
        Window expected = c.window == WINDOW_TOP ? top : c.window == WINDOW_PRESET ? preset : None;
        EXPECT_EQ(inst->engine_window, expected);
        EXPECT_EQ(browser_record.status_texts,
                  c.status_cleared ? std::vector<std::string>{""} : std::vector<std::string>{});
        if (inst->saved_data) {
            SavedSession s = *session();
            EXPECT_EQ(s.reuse_count, earlier.reuse_count);
            if (c.session_written) {
                EXPECT_EQ(s.engine_window, static_cast<uint32_t>(top));
                EXPECT_EQ(s.engine_pid, pid);
            } else {
                EXPECT_EQ(s.engine_window, earlier.engine_window);
                EXPECT_EQ(s.engine_pid, earlier.engine_pid);
            }
        }
        EXPECT_EQ(lookups() - before, c.repaint ? 1 : 0) << "repaints";

        inst->engine_window = None; // the test's windows stay where they are
        destroy();
        if (preset)
            XDestroyWindow(display_, preset);
    }
}

TEST_F(StatusTest, EmbeddedInstanceWithoutDisplaySkipsTheSearch)
{
    PluginInstance *inst = create(NP_EMBED);
    Window top = child(area_window_, "engine top");
    child(top, "Orxeng_scroll");
    XSync(display_, False);
    Display *display = inst->display;
    inst->display = nullptr;
    inst->engine_pid = sleeper_;
    update_engine_status(inst);
    EXPECT_EQ(inst->launch_state, LAUNCH_INITIALIZE);
    EXPECT_EQ(inst->engine_window, None);
    inst->display = display;
}

// --- the click --------------------------------------------------------------

TEST_F(StatusTest, PressWithoutFileOnlyUpdates)
{
    const struct {
        const char *name;
        bool engine_runs;
        LaunchState to;
    } cases[] = {{"no engine", false, LAUNCH_START}, {"an engine runs", true, LAUNCH_INITIALIZE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PluginInstance *inst = create(NP_EMBED);
        ASSERT_EQ(inst->temp_path, nullptr);
        inst->engine_pid = c.engine_runs ? sleeper_ : 0;
        press();
        EXPECT_EQ(inst->launch_state, c.to);
        EXPECT_EQ(inst->engine_pid, c.engine_runs ? sleeper_ : 0);
        EXPECT_FALSE(signalled(sleeper_)) << "nothing may be signalled";
        EXPECT_FALSE(file_exists(log_)) << "no engine may be started";
        EXPECT_EQ(lockfile, -1);
        destroy();
    }
}

TEST_F(StatusTest, PressStartsTheEngineAndItsWindowIsFound)
{
    PluginInstance *inst = create(NP_EMBED);
    deliver_file();
    ASSERT_EQ(inst->engine_pid, 0) << "the default resources ask for no automatic start";
    browser_record.status_texts.clear();

    press();
    pid_t first = inst->engine_pid;
    ASSERT_GT(first, 0);
    EXPECT_TRUE(is_engine_process(first));
    char window_id[32];
    snprintf(window_id, sizeof window_id, "0x%lx", area_window_);
    std::string args;
    ASSERT_TRUE(wait_for_engine_event(log_, first, "start"));
    find_engine_event(log_, first, "start", &args);
    EXPECT_EQ(args, std::string("-windowID ") + window_id + " -browserLock " + tempfile +
                        " -file " + inst->engine_file);
    ASSERT_FALSE(browser_record.status_texts.empty());
    EXPECT_EQ(browser_record.status_texts.front(), "Starting the remote session...");

    // The engine's windows appear; the child-window handler finds them.
    ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }))
        << "state " << inst->launch_state;
    EngineWindows w;
    ASSERT_TRUE(engine_windows(log_, first, &w));
    EXPECT_EQ(w.parent, area_window_);
    EXPECT_EQ(inst->engine_window, w.top);
    EXPECT_EQ(browser_record.status_texts.back(), "");
    EXPECT_EQ(session()->engine_window, static_cast<uint32_t>(w.top));
    EXPECT_EQ(session()->engine_pid, first);
}

// Another client plants windows named like the engine's in the area before
// the engine starts: one right below the area (its parent, the area, would
// pass for the engine's window, which NPP_Destroy moves to the root window)
// and one below a window of its own. The area is never taken; where the
// server names the makers of windows (X-Resource), the engine's own window
// is found and the planted ones are passed over, else the name and the
// depth decide.
struct PlantedCase {
    const char *name;
    bool resource_extension;
};

void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> without_x_resource = {"-extension", "X-Resource"};

class PlantedWindows : public StatusTest, public ::testing::WithParamInterface<PlantedCase> {
protected:
    PlantedWindows()
        : StatusTest(GetParam().resource_extension ? std::vector<std::string>{} : without_x_resource)
    {
    }
};

TEST_P(PlantedWindows, AreNotTakenForTheEngine)
{
    XSync(display_, False); /* the area exists on the server */
    ForeignClient intruder;
    ASSERT_TRUE(intruder.ok());
    intruder.create(area_window_, "Orxeng_scroll");
    Window decoy = intruder.create(area_window_, "decoy");
    intruder.create(decoy, "Orxeng_scroll");
    Window shell_window = XtWindow(shell_);
    int area_state = window_map_state(display_, area_window_);

    PluginInstance *inst = create(NP_EMBED);
    deliver_file();
    press();
    pid_t engine = inst->engine_pid;
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(wait_for_engine_event(log_, engine, "window"));
    EngineWindows w;
    ASSERT_TRUE(engine_windows(log_, engine, &w));
    ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));
    EXPECT_NE(inst->engine_window, area_window_);
    Window expected = GetParam().resource_extension ? w.top : decoy;
    EXPECT_EQ(inst->engine_window, expected);
    EXPECT_EQ(session()->engine_window, static_cast<uint32_t>(expected));

    destroy();
    XSync(display_, False);
    EXPECT_EQ(window_parent(display_, area_window_), shell_window) << "the browser's area was moved";
    EXPECT_EQ(window_map_state(display_, area_window_), area_state);
    if (GetParam().resource_extension) {
        EXPECT_EQ(window_parent(display_, w.top), DefaultRootWindow(display_))
            << "the engine's window was not handed to the root window";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PlantedWindows,
                         ::testing::Values(PlantedCase{"WithXResource", true},
                                           PlantedCase{"WithoutXResource", false}),
                         [](const ::testing::TestParamInfo<PlantedCase> &info) {
                             return std::string(info.param.name);
                         });

// A click that reaches the plug-in's window while the session runs (an
// engine window that takes no clicks, the area's border) keeps the session.
TEST_F(StatusTest, PressWhileTheEngineRunsKeepsIt)
{
    PluginInstance *inst = create(NP_EMBED);
    deliver_file();
    press();
    pid_t first = inst->engine_pid;
    ASSERT_GT(first, 0);
    ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));

    size_t before = engine_event_count(log_, first);
    press();
    EXPECT_EQ(inst->engine_pid, first);
    EXPECT_EQ(inst->launch_state, LAUNCH_LAUNCHED);
    /* A signal sent by the press is logged before the engine's second tick. */
    ASSERT_TRUE(wait_for_engine_ticks(log_, first, before, 2));
    EXPECT_FALSE(find_engine_event(log_, first, "signal")) << "the engine was signalled";
    EXPECT_TRUE(is_engine_process(first));
    int starts = 0;
    for (const EngineEvent &e : read_engine_log(log_))
        starts += e.event == "start";
    EXPECT_EQ(starts, 1) << "a second engine was started";
}

// The engine whose window was found dies, and the click comes before any
// status update has seen that: the click starts a new engine, and the new
// engine's window is searched for and taken in its place.
TEST_F(StatusTest, PressAfterTheEmbeddedEngineDiedFindsTheNewEnginesWindow)
{
    PluginInstance *inst = create(NP_EMBED);
    deliver_file();
    press();
    pid_t first = inst->engine_pid;
    ASSERT_GT(first, 0);
    ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));

    /* No event is dispatched meanwhile: neither the watch nor the window's
       destruction reaches the instance before the click. */
    kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return process_ended(first); }));
    ASSERT_EQ(inst->launch_state, LAUNCH_LAUNCHED) << "an update came before the click";
    browser_record.status_texts.clear();
    press();
    pid_t second = inst->engine_pid;
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first);

    ASSERT_TRUE(wait_for_engine_event(log_, second, "window"));
    EngineWindows w;
    ASSERT_TRUE(engine_windows(log_, second, &w));
    EXPECT_EQ(w.parent, area_window_);
    EXPECT_TRUE(pump_until([&] { return inst->engine_window == w.top; }))
        << "the new engine's window was never searched for: state " << inst->launch_state
        << ", window 0x" << std::hex << inst->engine_window;
    EXPECT_EQ(inst->launch_state, LAUNCH_LAUNCHED);
    EXPECT_EQ(session()->engine_window, static_cast<uint32_t>(w.top))
        << "the next page gets another window";
    EXPECT_EQ(session()->engine_pid, second);
    ASSERT_FALSE(browser_record.status_texts.empty());
    EXPECT_EQ(browser_record.status_texts.back(), "")
        << "the launch message stays on the status line";
    XWindowAttributes area = {}, top = {};
    ASSERT_TRUE(XGetWindowAttributes(display_, area_window_, &area));
    ASSERT_TRUE(XGetWindowAttributes(display_, w.top, &top));
    EXPECT_EQ(top.map_state, IsViewable);
    EXPECT_TRUE(top.x <= 0 && top.y <= 0 && top.x + top.width >= area.width &&
                top.y + top.height >= area.height)
        << "the area is not covered by the new engine's window";
}

// A page the browser has hidden: its area is unmapped, so the focus that a
// start gives it fails with BadMatch. The start goes on, and the error,
// which nothing waits for, is dropped whenever it arrives.
TEST_F(StatusTest, StartInAHiddenAreaRaisesNoError)
{
    PluginInstance *inst = create(NP_EMBED);
    deliver_file();
    XtUnmapWidget(shell_);
    XSync(display_, False);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display_, area_window_, &attributes));
    ASSERT_NE(attributes.map_state, IsViewable);

    press();
    ASSERT_GT(inst->engine_pid, 0);
    XSync(display_, False);
    ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));
    XSync(display_, False);
    EXPECT_EQ(browser_errors, 0) << "the failed focus reached the browser's handler";
}

struct EngineEndCase {
    const char *name;
    const char *variable; // how the stand-in engine misbehaves
    const char *value;
    bool embedded_first; // its window was found before it ended
};

// Case names in test listings rather than bytes.
void PrintTo(const EngineEndCase &c, std::ostream *os) { *os << c.name; }

class EngineEnds : public StatusTest, public ::testing::WithParamInterface<EngineEndCase> {};

const EngineEndCase engine_end_cases[] = {
    {"BeforeItsWindowAppears", "ORXENG_WINDOW_DELAY_MS", "4000", false},
    {"AfterItWasEmbedded", "ORXENG_DESTROY_AFTER_MS", "300", true},
};

// The copy of the connection file an engine was started with (its -file).
std::string engine_copy(const std::string &log, pid_t pid)
{
    std::string args;
    if (!wait_for_engine_event(log, pid, "start") || !find_engine_event(log, pid, "start", &args))
        return "";
    size_t at = args.find("-file ");
    return at == std::string::npos ? "" : args.substr(at + 6);
}

TEST_P(EngineEnds, InstanceGoesBackToStart)
{
    const EngineEndCase &c = GetParam();
    env_.set(c.variable, c.value);
    PluginInstance *inst = create(NP_EMBED);
    deliver_file();
    press();
    pid_t pid = inst->engine_pid;
    ASSERT_GT(pid, 0);
    std::string copy = engine_copy(log_, pid);
    ASSERT_FALSE(copy.empty()) << read_file(log_);
    SavedSession remembered = *session();
    if (c.embedded_first) {
        ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));
        remembered = *session();
        EXPECT_EQ(remembered.engine_pid, pid);
        EXPECT_NE(remembered.engine_window, 0u);
    } else {
        /* The watch, once a second, runs before a timer of the test's own
           due in 1.1 s: it has looked at the engine and found it running. */
        EXPECT_GE(timers_run_before(app_, 1100), 1) << "the engine's watch never ran";
        EXPECT_EQ(inst->launch_state, LAUNCH_INITIALIZE);
        kill(pid, SIGKILL);
    }
    /* The end arrives on the event loop by itself, also when the engine
       leaves no X event behind (it had no window yet). */
    ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_START; }))
        << "the engine's end was not noticed";
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(inst->engine_pid, 0);
    EXPECT_EQ(inst->engine_window, None);
    EXPECT_EQ(session()->engine_window, 0u) << "the saved session forgets the ended engine";
    EXPECT_EQ(session()->engine_pid, 0);
    /* Its copy is gone once its end was seen. One that was killed could not
       remove it itself: the update that saw the end did, before any later
       start or the page's end. */
    EXPECT_FALSE(file_exists(copy)) << "the ended engine's copy stays: " << copy;
    (void)remembered;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineEnds, ::testing::ValuesIn(engine_end_cases),
                         [](const ::testing::TestParamInfo<EngineEndCase> &info) {
                             return std::string(info.param.name);
                         });


// The watch of the engine is a timer that looks once a second. It goes
// when the engine has ended and the area is back to its start, and when
// the page goes while the engine runs on: no timer of the plug-in stays in
// the browser's application context to wake it for nothing, or to run
// for a record that is gone.
TEST_F(StatusTest, NoWatchTimerOutlivesTheEnginesEndOrThePage)
{
    const struct {
        const char *name;
        bool engine_ends; // else the page goes while the engine runs
    } cases[] = {{"the engine ended", true}, {"the page went", false}};
    /* No engine window: no exposure of the area, and so no repaint timer. */
    env_.set("ORXENG_WINDOW_DELAY_MS", "30000");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PluginInstance *inst = create(NP_EMBED);
        deliver_file();
        press();
        pid_t engine = inst->engine_pid;
        ASSERT_GT(engine, 0);
        ASSERT_TRUE(wait_for_engine_event(log_, engine, "start"));
        if (c.engine_ends) {
            kill(engine, SIGKILL);
            ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_START; }))
                << "the engine's end was not noticed";
        } else {
            destroy();
        }
        pump_until([] { return false; }, 200);
        /* A watch left running looks once a second: it would run before a
           timer of the test's own due 1.1 s from now. (The module's own
           watch of an engine that no instance holds any more, started now,
           looks every two seconds: it is not due by then.) */
        EXPECT_EQ(timers_run_before(app_, 1100), 0) << "a timer of the plug-in is still pending";
        destroy();
        end_engines(log_);
    }
}

// --- the engine's identity, its start and the session kept ------------------

// Who an engine is and how it was started, read from /proc as anyone could.
std::string proc_status_field(pid_t pid, const std::string &field)
{
    return proc_file_field("/proc/" + std::to_string(pid) + "/status", field);
}

std::vector<std::string> open_files(pid_t pid)
{
    std::vector<std::string> targets;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 1024; fd++) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0)
            targets.push_back(std::string(target, size_t(n)));
    }
    return targets;
}

int count_events(const std::string &log, const std::string &event)
{
    int n = 0;
    for (const EngineEvent &e : read_engine_log(log))
        n += e.event == event;
    return n;
}

void on_usr1(int) {}

class EngineLifeTest : public StatusTest {
protected:
    // A new embedded instance that the browser hands the saved record.
    PluginInstance *create_with_saved(int32_t engine_pid, uint32_t engine_window)
    {
        NPSavedData *saved = static_cast<NPSavedData *>(NPN_MemAlloc(sizeof(NPSavedData)));
        SavedSession *record = static_cast<SavedSession *>(NPN_MemAlloc(sizeof(SavedSession)));
        record->reuse_count = 1;
        record->engine_window = engine_window;
        record->engine_pid = engine_pid;
        saved->len = sizeof *record;
        saved->buf = record;
        EXPECT_EQ(NPP_New("application/x-orx", &npp_, NP_EMBED, 0, nullptr, nullptr, saved),
                  NPERR_NO_ERROR);
        inst_ = static_cast<PluginInstance *>(npp_.pdata);
        bind();
        return inst_;
    }
    void stream(const std::string &bytes)
    {
        NPStream s{};
        uint16_t stype = 0;
        ASSERT_EQ(NPP_NewStream(&npp_, "application/x-orx", &s, 0, &stype), NPERR_NO_ERROR);
        if (!bytes.empty()) {
            ASSERT_EQ(NPP_Write(&npp_, &s, 0, int32_t(bytes.size()), const_cast<char *>(bytes.data())),
                      int32_t(bytes.size()));
        }
        last_stream_result_ = NPP_DestroyStream(&npp_, &s, NPRES_DONE);
    }
    // Starts the module again with the environment as it is now (the engine
    // path is searched at start-up).
    void restart_module()
    {
        destroy();
        NP_Shutdown();
        browser_fill_table(&table_, sizeof table_);
        funcs_.size = sizeof funcs_;
        ASSERT_EQ(NP_Initialize(&table_, &funcs_), NPERR_NO_ERROR);
    }
    // A resource folder whose Nporx asks for the automatic start.
    void ask_for_auto_start()
    {
        std::string defaults = read_file(nporx_data_dir() + "/Nporx");
        resources_.write("Nporx", defaults + "\nNporx.Options.Auto-start: True\n");
        env_.set("ORXROOT", resources_.path());
    }
    TempDir resources_;
    NPError last_stream_result_ = NPERR_NO_ERROR;
};

// A saved record's pid may have been reused by another program of the user:
// that program is neither taken for the engine nor signalled by a click.
TEST_F(EngineLifeTest, ReusedPidIsNeitherAdoptedNorSignalled)
{
    pid_t other = start_signal_keeper("sleep");
    ASSERT_GT(other, 0);
    PluginInstance *inst = create_with_saved(other, 0);
    EXPECT_EQ(inst->engine_pid, 0) << "another program was adopted as the engine";
    EXPECT_EQ(session()->engine_pid, 0);
    deliver_file();
    press();
    EXPECT_GT(inst->engine_pid, 0);
    EXPECT_NE(inst->engine_pid, other);
    /* A signal sent would wait on it now: it keeps every one pending. */
    EXPECT_FALSE(signalled(other)) << "the program that took the pid was signalled";
    end_signal_keeper(other);
}

// The engine starts as if from a fresh login: no signal blocked by the
// browser's thread, in a session of its own, SIGCHLD ignored, and none of
// the browser's descriptors beyond 0, 1 and 2.
TEST_F(EngineLifeTest, EngineStartsWithoutTheBrowsersMaskAndDescriptors)
{
    TempDir files;
    std::string marker = files.write("browser-file", "kept open by the browser");
    int inherited = open(marker.c_str(), O_RDONLY); /* no close-on-exec */
    ASSERT_GE(inherited, 0);
    struct sigaction caught = {}, previous = {};
    caught.sa_handler = on_usr1;
    sigaction(SIGUSR1, &caught, &previous);
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);

    PluginInstance *inst = create(NP_EMBED);
    deliver_file();
    press();
    pid_t pid = inst->engine_pid;
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
    close(inherited);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_engine_event(log_, pid, "start"));

    EXPECT_EQ(proc_status_field(pid, "SigBlk"), "0000000000000000");
    unsigned long long ignored = std::stoull(proc_status_field(pid, "SigIgn"), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGCHLD - 1))) << "SIGCHLD is not ignored";
    unsigned long long handled = std::stoull(proc_status_field(pid, "SigCgt"), nullptr, 16);
    EXPECT_FALSE(handled & (1ull << (SIGUSR1 - 1))) << "the browser's handler came along";
    EXPECT_EQ(getsid(pid), pid) << "not a session of its own";
    for (const std::string &target : open_files(pid))
        EXPECT_NE(target, marker) << "the engine inherited a descriptor of the browser";
}

// A page that comes back with its running engine keeps that session, also
// when the resources ask for an automatic start.
TEST_F(EngineLifeTest, AutoStartKeepsTheSessionTakenOverFromTheSavedRecord)
{
    ask_for_auto_start();
    PluginInstance *inst = create(NP_EMBED);
    deliver_file(); /* starts the engine by itself */
    pid_t engine = inst->engine_pid;
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(pump_until([&] { return inst->launch_state == LAUNCH_LAUNCHED; }));
    SavedSession left = *session();
    destroy();

    inst = create_with_saved(left.engine_pid, left.engine_window);
    EXPECT_EQ(inst->engine_pid, engine);
    size_t before = engine_event_count(log_, engine);
    stream("status test connection");
    EXPECT_EQ(inst->engine_pid, engine) << "a new engine replaced the session";
    /* A signal sent by the stream's end is logged before the engine's second tick. */
    ASSERT_TRUE(wait_for_engine_ticks(log_, engine, before, 2));
    EXPECT_FALSE(find_engine_event(log_, engine, "signal")) << "the session was ended";
    EXPECT_EQ(count_events(log_, "start"), 1);
}

// A browser may deliver the stream before the window: the first binding
// makes the decision the stream's end could not.
TEST_F(EngineLifeTest, StreamBeforeTheWindowStartsAtTheFirstBinding)
{
    ask_for_auto_start();
    EXPECT_EQ(NPP_New("application/x-orx", &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_NO_ERROR);
    inst_ = static_cast<PluginInstance *>(npp_.pdata);
    stream("status test connection");
    EXPECT_EQ(inst_->engine_pid, 0) << "nothing can start without a window";
    bind();
    EXPECT_GT(inst_->engine_pid, 0) << "the automatic start was lost";
    EXPECT_TRUE(wait_for_engine_event(log_, inst_->engine_pid, "start"));
}

// Starts that cannot happen say why, in the area and on the status line.
TEST_F(EngineLifeTest, StartsThatCannotHappenAreExplained)
{
    struct Case {
        const char *name;
        const char *engine; // null: the stand-in
        std::string file;
        int32_t failure;
        const char *text;
    } cases[] = {
        {"not executable", "/nonexistent/orxeng", "connection", START_FAILURE_ENDED,
         "The remote session could not be started; click here to try again"},
        {"empty file", nullptr, "", START_FAILURE_EMPTY_FILE,
         "The page delivered an empty connection file; nothing to start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("ORX_PLUGIN", c.engine ? c.engine : nporx_engine_path());
        restart_module();
        PluginInstance *inst = create(NP_EMBED);
        stream(c.file);
        browser_record.status_texts.clear();
        press();
        EXPECT_EQ(inst->launch_state, LAUNCH_START);
        EXPECT_EQ(inst->start_failure, c.failure);
        ASSERT_FALSE(browser_record.status_texts.empty());
        EXPECT_EQ(browser_record.status_texts.back(), c.text);
        if (!c.engine) {
            EXPECT_EQ(inst->engine_pid, 0);
            EXPECT_EQ(count_events(log_, "start"), 0) << "an engine started on an empty file";
        }
    }
}

// The children of this process, running or ended and not yet waited for,
// as the kernel lists them for each of its threads.
std::set<pid_t> children_of_this_process()
{
    std::set<pid_t> children;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return children;
    while (struct dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        FILE *f = fopen((std::string("/proc/self/task/") + task->d_name + "/children").c_str(), "r");
        if (!f)
            continue;
        int pid = 0;
        while (fscanf(f, "%d", &pid) == 1)
            children.insert(pid);
        fclose(f);
    }
    closedir(tasks);
    return children;
}

// With no engine installed nothing runs from the browser's working
// directory and no settings are read from there.
TEST_F(EngineLifeTest, NothingRunsOrIsReadFromTheWorkingDirectory)
{
    TempDir cwd, empty_root;
    std::string marker = cwd.file("ran");
    cwd.write("orxeng", "#!/bin/sh\ntouch " + marker + "\n", 0755);
    cwd.mkdir("config");
    cwd.write("config/plugin.ini", "Full-screen-test = planted()\n");
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    env_.unset("ORX_PLUGIN");
    env_.set("ORXROOT", empty_root.path());
    restart_module();
    const std::set<pid_t> children = children_of_this_process();

    EXPECT_EQ(plugin_param_values[0], nullptr) << "settings were read from the working directory";
    for (uint16_t mode : {uint16_t(NP_FULL), uint16_t(NP_EMBED)}) {
        SCOPED_TRACE(mode == NP_FULL ? "full page" : "embedded");
        destroy();
        PluginInstance *inst = create(mode);
        browser_record.status_texts.clear();
        stream("connection");
        if (mode == NP_EMBED)
            press();
        EXPECT_EQ(inst->engine_pid, 0);
        EXPECT_EQ(inst->start_failure, START_FAILURE_NO_ENGINE);
        ASSERT_FALSE(browser_record.status_texts.empty());
        EXPECT_EQ(browser_record.status_texts.back(),
                  "The remote session cannot start: its engine orxeng is not installed");
    }
    /* An engine is started as a child of the browser, which waits for it
       to have begun its program: one that ran would be a child of this
       process now, running or ended, until someone waits for it. */
    EXPECT_EQ(children_of_this_process(), children) << "a process was started";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a planted orxeng was run";
    ASSERT_EQ(chdir(previous), 0);
}

} // namespace
