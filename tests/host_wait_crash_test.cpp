// A browser killed inside one of the two fixed waits, when the engine's
// window is already inside its area: right after a start (the engine has
// made its window in the area) and right after the command that asks a
// detached engine back (the engine has moved its window into the area).
// The kill comes from a thread of the test that watches the engine's log
// (tests/support/log_killer.h), not from the host's own loop, which the
// wait blocks. The engine and its window live on, hidden at the root
// window, and the next browser process takes the session back.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/log_killer.h"
#include "support/private_host_test.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 20000;

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

enum class Wait { launch, reembed };

struct WaitCrashCase {
    const char *name;
    Wait wait;
    int delay_ms; // after the engine's window line ("window" or "move")
};

void PrintTo(const WaitCrashCase &c, std::ostream *os) { *os << c.name; }

class WaitCrash : public PrivateHostTest, public ::testing::WithParamInterface<WaitCrashCase> {
protected:
    size_t count(const std::string &event) const { return engine_events(log_, event).size(); }
};

TEST_P(WaitCrash, TheNextBrowserTakesTheEngineBack)
{
    const WaitCrashCase &c = GetParam();
    Window root = DefaultRootWindow(display_);
    if (c.wait == Wait::reembed) {
        /* A browser leaves the session detached and ends: the next one asks
           the engine back at its stream's end. */
        HostResult first = run_host(host_run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                              "--new-page", "1500:99999", "--time-limit", "2500",
                                              "--keep-engines"}));
        ASSERT_EQ(first.exit_code, 0) << first.transcript();
        ASSERT_EQ(count("start"), 1u) << read_file(log_);
    }
    size_t moves_before = count("move");
    std::vector<std::string> args = {"--embed", sample_file() + ":300x200", "--time-limit", "8000",
                                     "--keep-engines"};
    if (c.wait == Wait::launch)
        args.insert(args.end(), {"--click", "0@300"});
    RunningHost crashing(host_run(args));
    ASSERT_TRUE(crashing.started());
    /* The window line of the launch comes once; a move line is the one of
       this browser's command. */
    LogKiller killer(log_, c.wait == Wait::launch ? "window" : "move", c.delay_ms, crashing.pid(),
                     c.wait == Wait::launch ? 0 : engine_events(log_, "start").size() + moves_before);
    bool killed = killer.wait();
    HostResult crashed = crashing.wait();
    ASSERT_TRUE(killed) << "the engine's window never came\n" << crashed.transcript() << read_file(log_);
    ASSERT_EQ(crashed.term_signal, SIGKILL) << crashed.transcript();
    if (c.delay_ms <= 5) {
        /* The wait had not ended: nothing after it had been done. */
        if (c.wait == Wait::launch) {
            EXPECT_LT(crashed.find_prefix("status: "), 0) << "killed after the wait\n" << crashed.transcript();
        } else {
            EXPECT_LT(crashed.find_prefix("destroystream: "), 0) << "killed after the wait\n"
                                                                   << crashed.transcript();
        }
    }

    std::vector<EngineEvent> starts = engine_events(log_, "start");
    ASSERT_EQ(starts.size(), 1u) << read_file(log_);
    pid_t engine = starts[0].pid;
    Window top = engine_top_window(log_, engine);
    ASSERT_NE(top, None) << read_file(log_);
    bool waiting = wait_until(
        [&] { return window_parent(display_, top) == root && window_map_state(display_, top) == IsUnmapped; },
        kPatienceMs);
    EXPECT_TRUE(waiting) << "the engine's window is not waiting at the root window (killed "
                         << killer.late_ms() << " ms after its line)\n"
                         << read_file(log_);
    EXPECT_TRUE(is_engine_process(engine)) << read_file(log_);
    EXPECT_FALSE(find_engine_event(log_, engine, "lost-window")) << read_file(log_);

    size_t moves = count("move");
    HostResult next = run_host(host_run({"--embed", sample_file() + ":320x180", "--time-limit", "3000",
                                         "--keep-engines"}));
    ASSERT_EQ(next.exit_code, 0) << next.transcript();
    EXPECT_GT(count("move"), moves) << "the next browser does not take the engine back\n"
                                    << read_file(log_);
    EXPECT_EQ(count("start"), 1u) << "the next browser started an engine\n" << read_file(log_);
    last_browser_clears_up();
}

// The kill lands at these times after the engine's window came into the
// area: at once, and later inside the wait.
const WaitCrashCase wait_crash_cases[] = {
    {"RightAfterTheEngineMadeItsWindow", Wait::launch, 2},
    {"WellInsideTheLaunchWait", Wait::launch, 30},
    {"LateInTheLaunchWait", Wait::launch, 60},
    {"RightAfterTheEngineMovedItsWindowIn", Wait::reembed, 2},
    {"WellInsideTheReembeddingWait", Wait::reembed, 30},
    {"LateInTheReembeddingWait", Wait::reembed, 60},
};

INSTANTIATE_TEST_SUITE_P(Offsets, WaitCrash, ::testing::ValuesIn(wait_crash_cases),
                         [](const ::testing::TestParamInfo<WaitCrashCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
