// A browser that crashes (SIGKILL) with its session's engine embedded or
// detached, in the host's own process or in a plug-in process of its own,
// played with the host and the stand-in engine on an Xvfb of each test's
// own: the crash comes at its time with nothing of the browser's own end
// after it, the engine and its window live on (the window moved to the root
// window, as after a page change), the next browser process opening the
// same file takes that engine back, starts no other and holds the lock file
// the engine watches, and once the engine has ended a later browser leaves
// nothing of the crash in /tmp or the home. Also: a page destroyed inside
// the call that shows the launch's message leaves its engine detached, not
// orphaned; and a host whose loop watches a closed descriptor stays idle
// through a whole session.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_host_test.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 20000;

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

struct CrashCase {
    const char *name;
    std::vector<std::string> page; // what the crashing browser does besides the click
    bool detached;                 // the engine has left the page before the crash
    const char *window_delay_ms = nullptr; // the engine makes its windows this late
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

class BrowserCrash : public PrivateHostTest, public ::testing::WithParamInterface<CrashCase> {};
class HostCrashTest : public PrivateHostTest {};

TEST_P(BrowserCrash, TheNextBrowserTakesTheEngineBack)
{
    const CrashCase &c = GetParam();
    Window root = DefaultRootWindow(display_);
    std::vector<std::string> args = {"--embed", sample_file() + ":300x200", "--click", "0@300",
                                     "--kill-at", "2500", "--time-limit", "8000"};
    args.insert(args.end(), c.page.begin(), c.page.end());
    HostRun run = host_run(args);
    if (c.window_delay_ms)
        run.env.push_back({"ORXENG_WINDOW_DELAY_MS", c.window_delay_ms});
    HostResult crashed = run_host(run);
    /* The crash at its time, after what came before it and with nothing of
       the browser's own end: no instance destroyed afterwards, no
       shut-down, no engine stopped or signalled. */
    EXPECT_EQ(crashed.term_signal, SIGKILL) << crashed.transcript();
    int killed = crashed.find("kill: self");
    ASSERT_GE(killed, 0) << crashed.transcript();
    /* Only a plug-in process of its own says a word after it: its last. */
    std::vector<std::string> after(crashed.lines.begin() + killed + 1, crashed.lines.end());
    EXPECT_TRUE(after.empty() || after == std::vector<std::string>{"plugin-process: browser gone"})
        << crashed.transcript();
    ASSERT_LT(crashed.find_prefix("shutdown: "), 0) << crashed.transcript();
    EXPECT_LT(crashed.find_prefix("end: "), 0) << crashed.transcript();
    int left = crashed.find("page: leave");
    if (c.detached) {
        EXPECT_GT(left, 0) << crashed.transcript();
        EXPECT_GT(killed, crashed.find_prefix("destroy: 0 -> 0 saved len 12", left))
            << crashed.transcript();
    } else {
        EXPECT_LT(crashed.find_prefix("destroy: "), 0) << crashed.transcript();
    }

    std::vector<EngineEvent> starts = engine_events(log_, "start");
    ASSERT_EQ(starts.size(), 1u) << read_file(log_);
    pid_t engine = starts[0].pid;
    EXPECT_GT(killed, crashed.find("engine: " + std::to_string(engine) + " running"))
        << crashed.transcript();
    EXPECT_FALSE(find_engine_event(log_, engine, "signal")) << read_file(log_);
    std::string lock = start_argument(starts[0].rest, "-browserLock");
    std::string copy = start_argument(starts[0].rest, "-file");
    Window top = engine_top_window(log_, engine);
    ASSERT_NE(top, None) << read_file(log_);
    /* The crashed browser's windows are gone, the engine's lives on,
       hidden at the root window as after a page change. */
    bool waiting = wait_until(
        [&] {
            return window_parent(display_, top) == root &&
                   window_map_state(display_, top) == IsUnmapped;
        },
        kPatienceMs);
    EXPECT_TRUE(waiting) << "the engine's window is not waiting at the root window: parent 0x"
                         << std::hex << window_parent(display_, top);
    EXPECT_TRUE(is_engine_process(engine)) << read_file(log_);
    EXPECT_FALSE(locked_by_other_process(lock)) << "nobody should hold the crashed one's lock file";

    RunningHost next(host_run({"--embed", sample_file() + ":320x180", "--time-limit", "20000",
                              "--keep-engines"}));
    bool held = wait_until([&] { return locked_by_other_process(lock); }, kPatienceMs);
    bool shown = wait_until(
        [&] {
            Window parent = window_parent(display_, top);
            return parent != None && parent != root &&
                   window_map_state(display_, top) == IsViewable;
        },
        kPatienceMs);
    /* The engine's copy of the file stays while it runs. */
    bool copy_kept = file_exists(copy);
    next.ask_to_end();
    HostResult second = next.wait();
    ASSERT_EQ(second.exit_code, 0) << second.transcript();
    EXPECT_TRUE(held) << "the next browser does not hold the engine's lock file " << lock;
    EXPECT_TRUE(copy_kept) << "the running engine's copy went: " << copy;
    EXPECT_TRUE(shown) << "the engine's window does not come into the next page";
    EXPECT_TRUE(find_engine_event(log_, engine, "icc")) << read_file(log_);
    EXPECT_EQ(engine_events(log_, "start").size(), 1u) << "the next browser started an engine\n"
                                               << read_file(log_);
    last_browser_clears_up();
}

const CrashCase crash_cases[] = {
    {"WithItsEngineEmbedded", {}, false},
    {"WithItsEngineDetached", {"--new-page", "1500:99999"}, true},
    /* The engine moved into a new area after a null window. */
    {"WithItsEngineInANewArea", {"--rebind", "1500"}, false},
    /* The page left with the engine and came back with its saved data,
       which took the engine back into the new area. */
    {"AfterThePageCameBackWithItsSavedData", {"--page-change", "1200:1700"}, true},
    /* The browser process dies; the plug-in process, which made the area,
       quits at once without a word to the plug-in. */
    {"InAPluginProcessOfItsOwn", {"--plugin-process"}, false},
    /* The engine's window came after the launch's wait: the status update
       that found it put it in the save-set. */
    {"WithItsEngineWindowMadeAfterTheWait", {}, false, "400"},
};

INSTANTIATE_TEST_SUITE_P(Crashes, BrowserCrash, ::testing::ValuesIn(crash_cases),
                         [](const ::testing::TestParamInfo<CrashCase> &info) {
                             return std::string(info.param.name);
                         });

// The browser destroys the instance inside the status call of a click's
// launch: the engine started is recorded as detached, as if the page had
// been left, and the next browser process with the same file takes it back.
TEST_F(HostCrashTest, APageGoneInsideTheLaunchLeavesItsEngineDetachedNotOrphaned)
{
    HostResult first = run_host(host_run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                         "--destroy-from", "status", "--time-limit", "2500",
                                         "--keep-engines"}));
    ASSERT_EQ(first.exit_code, 0) << first.transcript();
    ASSERT_GE(first.find_prefix("page: status destroys 0"), 0) << first.transcript();
    std::vector<EngineEvent> starts = engine_events(log_, "start");
    ASSERT_EQ(starts.size(), 1u) << read_file(log_);
    pid_t engine = starts[0].pid;
    ASSERT_TRUE(is_engine_process(engine)) << read_file(log_);

    /* The next browser runs until the engine has come to it. */
    RunningHost next(host_run({"--embed", sample_file() + ":300x200", "--time-limit", "20000",
                              "--keep-engines"}));
    bool taken = wait_until([&] { return find_engine_event(log_, engine, "icc"); }, kPatienceMs);
    next.ask_to_end();
    HostResult second = next.wait();
    ASSERT_EQ(second.exit_code, 0) << second.transcript();
    EXPECT_TRUE(taken) << "the engine was orphaned\n" << read_file(log_);
    EXPECT_EQ(engine_events(log_, "start").size(), 1u) << read_file(log_);
    last_browser_clears_up();
}

// A host that left a closed descriptor registered as an Xt input and never
// dispatches inputs (a toolkit bridge) spins whenever a descriptor opened
// at that number reads as ready. Its loop stays idle through a download, an
// engine's life and end, a page change and a detached engine's end: nothing
// the plug-in keeps open lands there.
TEST_F(HostCrashTest, AHostsStaleInputStaysIdleThroughASession)
{
    HostRun run = host_run({"--stale-input", "--no-input-dispatch", "--embed",
                           sample_file() + ":300x200", "--stream-pause", "40@1200", "--click",
                           "0@600", "--page-change", "3000:3600", "--click", "0@4200",
                           "--new-page", "6000:99999", "--time-limit", "9000"});
    /* Each engine ends by itself: the first while its page shows, the
       second after its page has gone. */
    run.env.push_back({"ORXENG_DESTROY_AFTER_MS", "1500"});
    HostResult result = run_host(run);
    note_lock_files();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    ASSERT_GE(result.find_prefix("stale-input: fd "), 0) << result.transcript();
    EXPECT_GE(engine_events(log_, "start").size(), 2u) << read_file(log_);
    EXPECT_GE(engine_events(log_, "exit").size(), 2u) << read_file(log_);
    std::vector<std::string> bridge = result.starting("bridge: ");
    ASSERT_EQ(bridge.size(), 1u) << result.transcript();
    long turns = 0, ms = 0, rate = 0;
    ASSERT_EQ(sscanf(bridge[0].c_str(), "bridge: %ld turns in %ld ms, %ld per second", &turns, &ms,
                     &rate),
              3)
        << bridge[0];
    /* Idle, the bridge turns about a hundred times a second; spinning, tens
       of thousands. */
    EXPECT_LT(rate, 2000) << "the host's loop spins: " << bridge[0] << "\n" << result.transcript();
}

} // namespace
