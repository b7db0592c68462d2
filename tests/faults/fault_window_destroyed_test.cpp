// Engine-like windows ("Orxeng_scroll" at the foot of a chain of parents)
// destroyed by another X client while the plug-in walks the tree under its
// area, round after round, with Xlib's default error handler in place: any
// X error the plug-in does not trap ends the walking process. The walks are
// those of the status update (called directly and from the area's
// structure events) and of a page that comes back and looks for the window
// it adopted before, after the page that left handed that window off.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>

#include "plugin/window.h"
#include "engine/window_search.h"
#include "session/status.h"
#include "plugin/entry.h"
#include "plugin/instance.h"
#include "instance/records.h"
#include "npbrowser.h"
#include "support/engine_log.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

const long kWalks = 300; // status updates called directly; the area's events add more

int ignore_error(Display *, XErrorEvent *) { return 0; }

// The other client: builds a subtree under the area, named like an engine's
// windows at most rounds, and destroys it again (the scroll window's parent
// first, which the plug-in may have moved away by then), until `stop` can be
// read or its writer has gone. Errors of windows already gone are its own
// business.
[[noreturn]] void churn(Window area, int ready, int stop)
{
    Display *d = open_test_display();
    if (!d)
        _exit(1);
    XSetErrorHandler(ignore_error);
    if (write(ready, "x", 1) != 1)
        _exit(1);
    for (unsigned round = 0;; round++) {
        struct pollfd wait_stop = {stop, POLLIN, 0};
        if (poll(&wait_stop, 1, 0) != 0)
            break;
        Window top = XCreateSimpleWindow(d, area, 0, 0, 40, 30, 0, 0, 0);
        XStoreName(d, top, "engine top");
        Window parent = top;
        for (unsigned level = 0; level < round % 7; level++)
            parent = XCreateSimpleWindow(d, parent, 0, 0, 30, 20, 0, 0, 0);
        for (int i = 0; i < 5; i++)
            XCreateSimpleWindow(d, top, 0, 0, 5, 5, 0, 0, 0);
        Window scroll = XCreateSimpleWindow(d, parent, 0, 0, 20, 10, 0, 0, 0);
        XStoreName(d, scroll, round % 4 == 3 ? "Orxeng_scrolled" : ENGINE_WINDOW_NAME);
        XMapSubwindows(d, top);
        XFlush(d);
        usleep(round % 3 * 400);
        XDestroyWindow(d, parent);
        XDestroyWindow(d, top);
        XFlush(d);
    }
    XSync(d, False);
    XCloseDisplay(d);
    _exit(0);
}

// A browser's page in the process that walks: the plug-in initialized, an Xt
// area and an embedded instance bound to it. Whatever goes wrong is said in
// `problems`.
class Walker {
public:
    Walker(pid_t engine) : engine_(engine) {}

    bool open()
    {
        browser_reset();
        browser_fill_table(&table_, sizeof table_);
        funcs_.size = sizeof funcs_;
        if (NP_Initialize(&table_, &funcs_) != NPERR_NO_ERROR)
            return fail("NP_Initialize failed");
        initialized_ = true;
        XtToolkitInitialize();
        app_ = XtCreateApplicationContext();
        int argc = 0;
        display_ = XtOpenDisplay(app_, nullptr, "nporx-fault", "NporxFault", nullptr, 0, &argc,
                                 nullptr);
        if (!display_)
            return fail("no display");
        shell_ = XtVaAppCreateShell("nporx-fault", "NporxFault", applicationShellWidgetClass,
                                    display_, XtNwidth, 320, XtNheight, 200, nullptr);
        area_ = XtVaCreateManagedWidget("area", coreWidgetClass, shell_, XtNwidth, 320,
                                        XtNheight, 200, nullptr);
        XtRealizeWidget(shell_);
        XSync(display_, False);
        return create(nullptr);
    }

    void close()
    {
        destroy(nullptr);
        if (initialized_)
            NP_Shutdown();
        if (browser_record.live_blocks != 0)
            fail("blocks from NPN_MemAlloc not given back");
        if (shell_)
            XtDestroyWidget(shell_);
        if (app_)
            XtDestroyApplicationContext(app_);
    }

    // A page on the area, as a browser makes one (with the saved record of
    // the page that left, when there is one).
    bool create(NPSavedData *saved)
    {
        if (NPP_New("application/x-orx", &npp_, NP_EMBED, 0, nullptr, nullptr, saved) !=
            NPERR_NO_ERROR)
            return fail("NPP_New failed");
        inst_ = static_cast<PluginInstance *>(npp_.pdata);
        ws_info_.type = 1;
        ws_info_.display = display_;
        ws_info_.visual = DefaultVisual(display_, DefaultScreen(display_));
        ws_info_.colormap = DefaultColormap(display_, DefaultScreen(display_));
        ws_info_.depth = static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_)));
        NPWindow window{};
        window.window = reinterpret_cast<void *>(XtWindow(area_));
        window.width = 320;
        window.height = 200;
        window.ws_info = &ws_info_;
        window.type = NPWindowTypeWindow;
        if (NPP_SetWindow(&npp_, &window) != NPERR_NO_ERROR)
            return fail("NPP_SetWindow failed");
        return true;
    }

    // The page leaves; its saved record goes to *saved (or is released).
    void destroy(NPSavedData **saved)
    {
        if (!inst_)
            return;
        NPSavedData *record = nullptr;
        NPP_Destroy(&npp_, &record);
        inst_ = nullptr;
        if (saved)
            *saved = record;
        else
            browser_free_saved(record);
    }

    // An engine that runs and whose window has not been seen yet: the next
    // update searches for it.
    void await_window()
    {
        if (inst_->engine_pid != engine_) {
            inst_->engine_pid = engine_;
            inst_->engine_pidfd = -1;
            inst_->engine_stat_fd = -1;
            inst_->engine_start_time = 0;
        }
        inst_->engine_window = None;
        inst_->launch_state = LAUNCH_INITIALIZE;
    }

    // The walks, while the other client builds and destroys; then it is
    // told to stop.
    void walk(pid_t churner, int stop)
    {
        // Xlib's own handler: it prints the error and exits the process.
        XSetErrorHandler(nullptr);
        XErrorHandler xlib_default = XSetErrorHandler(nullptr);
        for (long direct = 0; direct < kWalks; direct++) {
            // The area's structure events, each with a search to do: a few
            // at a time, since the other client may make them faster than
            // they are handled.
            XFlush(display_);
            for (int events = 0; events < 16 && XtAppPending(app_); events++) {
                await_window();
                XtAppProcessEvent(app_, XtIMAll);
                walks++;
                found += inst_->engine_window != None;
            }
            await_window();
            update_engine_status(inst_);
            walks++;
            if (inst_->engine_window != None && found++ % 4 == 0) {
                // The page leaves with the window found (unmapped and moved
                // off the area) and comes back to look for it again.
                NPSavedData *saved = nullptr;
                destroy(&saved);
                if (!create(saved))
                    break;
                page_changes++;
            }
        }
        if (write(stop, "x", 1) != 1)
            fail("cannot stop the other client");
        int status = 0;
        while (waitpid(churner, &status, 0) < 0 && errno == EINTR) {
        }
        XSync(display_, False); // an error that escaped would end the process here
        if (XSetErrorHandler(xlib_default) != xlib_default)
            fail("the plug-in left a handler of its own in place");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("the other client failed");

        // The other client and its windows are gone: nothing is found any more.
        await_window();
        update_engine_status(inst_);
        if (inst_->engine_window != None || inst_->launch_state != LAUNCH_INITIALIZE)
            fail("a window was found after the other client had ended");
    }

    Window area() const { return XtWindow(area_); }

    std::string problems;
    long walks = 0, found = 0, page_changes = 0;

private:
    bool fail(const std::string &what)
    {
        problems += what + "\n";
        return false;
    }

    pid_t engine_;
    NPNetscapeFuncs table_{};
    NPPluginFuncs funcs_{};
    bool initialized_ = false;
    XtAppContext app_ = nullptr;
    Display *display_ = nullptr;
    Widget shell_ = nullptr, area_ = nullptr;
    NPSetWindowCallbackStruct ws_info_{};
    NPP_t npp_{};
    PluginInstance *inst_ = nullptr;
};

// The walking browser runs in a child of the test, so that an error that
// reaches Xlib's handler shows as that child's exit status, and the test
// still ends its X server and its stand-in engine.
std::string walk_in_child(pid_t engine, long *walks, long *found, long *page_changes)
{
    ChildRun run = run_in_child([engine] {
        Walker page(engine);
        if (page.open()) {
            int ready[2], stop[2];
            if (pipe(ready) != 0 || pipe(stop) != 0)
                _exit(3);
            pid_t churner = fork();
            if (churner < 0)
                _exit(3);
            if (churner == 0) {
                ::close(ready[0]);
                ::close(stop[1]);
                churn(page.area(), ready[1], stop[0]);
            }
            ::close(ready[1]);
            ::close(stop[0]);
            char byte;
            if (read(ready[0], &byte, 1) == 1)
                page.walk(churner, stop[1]);
            else
                page.problems += "the other client did not start\n";
        }
        page.close();
        return std::to_string(page.walks) + " " + std::to_string(page.found) + " " +
               std::to_string(page.page_changes) + "\n" + page.problems;
    });
    if (!run.exited_zero())
        return "the walking process ended with status " + std::to_string(run.status) +
               " (an X error that reached Xlib's handler exits with 1; see its standard error)";
    if (sscanf(run.text.c_str(), "%ld %ld %ld", walks, found, page_changes) != 3)
        return "no report from the walking process";
    return run.text.substr(run.text.find('\n') + 1);
}

TEST(FaultWindowDestroyed, WalksOverVanishingWindowsUnderTheDefaultHandler)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok()) << "could not start a private Xvfb";
    TempDir work;
    work.mkdir(".ORXClient");
    ScopedEnv env;
    env.set("DISPLAY", server.name());
    env.set("HOME", work.path());
    env.set("ORXROOT", nporx_data_dir());
    env.set("ORX_PLUGIN", nporx_engine_path());
    pid_t engine = start_sleeper(); // a live process that stands for a running engine
    long walks = 0, found = 0, page_changes = 0;
    std::string problems = walk_in_child(engine, &walks, &found, &page_changes);
    end_child(engine);
    EXPECT_EQ(problems, "");
    RecordProperty("walks", static_cast<int>(walks));
    RecordProperty("found", static_cast<int>(found));
    RecordProperty("page_changes", static_cast<int>(page_changes));
}

} // namespace
