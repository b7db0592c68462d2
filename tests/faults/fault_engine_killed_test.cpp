// The engine killed (SIGKILL: no goodbye, no X clean-up of its own) at each
// stage of its life in the host, which keeps Xlib's default error handler:
// before its window appears, once embedded, while a new page re-embeds it,
// while its page is away, and between two page changes. The host lives
// through it, gives every block back, never hands the dead engine on (no
// saved record, no registry entry names it) and a later click starts a
// new engine.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_host_test.h"
#include "support/private_xserver.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 15000;

// The engine's window as the test sees it from a connection of its own.
class EngineView {
public:
    EngineView(Display *display, const std::string &log) : display_(display), log_(log) {}

    pid_t first_pid() const
    {
        for (const EngineEvent &e : read_engine_log(log_))
            if (e.event == "start")
                return e.pid;
        return 0;
    }
    Window top(pid_t pid) const
    {
        return engine_top_window(log_, pid);
    }
    Window parent(Window w) const
    {
        return window_parent(display_, w);
    }
    bool mapped(Window w) const
    {
        return window_map_state(display_, w) != IsUnmapped;
    }
    bool detached(Window w) const
    {
        return parent(w) == DefaultRootWindow(display_) && !mapped(w);
    }
    bool embedded(Window w) const
    {
        Window p = parent(w);
        return p != None && p != DefaultRootWindow(display_) && mapped(w);
    }
    bool has_root_property(const char *name) const
    {
        return root_has_property(display_, name);
    }

private:
    Display *display_;
    std::string log_;
};

struct KillStage {
    const char *name;
    std::vector<std::string> args; // host options before the plug-in; SAMPLE is the file
    std::vector<std::pair<std::string, std::string>> env;
    // Waits for the stage and stops the engine there; false when the stage
    // never came.
    std::function<bool(const EngineView &, pid_t)> reach;
};

void PrintTo(const KillStage &s, std::ostream *os) { *os << s.name; }

const KillStage kill_stages[] = {
    {"BeforeItsWindow",
     {"--embed", "SAMPLE:300x200", "--click", "0@300", "--click", "0@1800", "--time-limit", "3000"},
     {{"ORXENG_WINDOW_DELAY_MS", "20000"}},
     [](const EngineView &, pid_t) { return true; }},
    {"OnceEmbedded",
     {"--embed", "SAMPLE:300x200", "--click", "0@300", "--click", "0@2200", "--time-limit", "3200"},
     {},
     [](const EngineView &v, pid_t pid) {
         return wait_until([&] { return v.top(pid) != None && v.embedded(v.top(pid)); },
                           kPatienceMs);
     }},
    // The page leaves; a new page with the same file finds the detached
    // engine and sends it the command to move. The engine, stopped while it
    // waits, never answers and dies once the command is out.
    {"WhileANewPageReembedsIt",
     {"--embed", "SAMPLE:300x200", "--click", "0@300", "--new-page", "1500:2000", "--click",
      "0@3000", "--time-limit", "4000"},
     {},
     [](const EngineView &v, pid_t pid) {
         if (!wait_until([&] { return v.top(pid) != None && v.detached(v.top(pid)); },
                         kPatienceMs))
             return false;
         kill(pid, SIGSTOP);
         return wait_until([&] { return v.has_root_property("_TRV_ICC_COMMAND"); }, kPatienceMs);
     }},
    {"WhileItsPageIsAway",
     {"--embed", "SAMPLE:300x200", "--click", "0@300", "--page-change", "1500:2200", "--click",
      "0@3000", "--time-limit", "4000"},
     {},
     [](const EngineView &v, pid_t pid) {
         return wait_until([&] { return v.top(pid) != None && v.detached(v.top(pid)); },
                           kPatienceMs);
     }},
    {"BetweenTwoPageChanges",
     {"--embed", "SAMPLE:300x200", "--click", "0@300", "--page-change", "1300:1700",
      "--page-change", "2600:3000", "--click", "0@3400", "--time-limit", "4400"},
     {},
     [](const EngineView &v, pid_t pid) {
         // Away, then shown again with the saved record: embedded anew.
         return wait_until([&] { return v.top(pid) != None && v.detached(v.top(pid)); },
                           kPatienceMs) &&
                wait_until([&] { return v.embedded(v.top(pid)); }, kPatienceMs);
     }},
};

class FaultEngineKilled : public PrivateHostTest, public ::testing::WithParamInterface<KillStage> {
};

TEST_P(FaultEngineKilled, HostLivesOnAndANewEngineStarts)
{
    const KillStage &stage = GetParam();
    std::vector<std::string> args = {"--xerror-default", "--print-registry"};
    for (const std::string &arg : stage.args)
        args.push_back(arg.compare(0, 6, "SAMPLE") == 0
                           ? nporx_data_dir() + "/sample.orx" + arg.substr(6)
                           : arg);
    HostRun run = host_run(std::move(args));
    for (const auto &e : stage.env)
        run.env.push_back(e);

    HostResult result;
    std::thread host([&] { result = run_host(run); });
    EngineView view(display_, log_);
    pid_t first = 0;
    bool started = wait_until([&] { return (first = view.first_pid()) > 0; }, kPatienceMs);
    bool reached = started && stage.reach(view, first);
    if (started)
        kill(first, SIGKILL);
    host.join();
    for (const std::string &line : result.starting("registry: path \""))
        lock_files_.push_back(line.substr(16, line.find('"', 16) - 16));

    ASSERT_TRUE(started) << result.transcript();
    ASSERT_TRUE(reached) << "the stage never came\n" << read_file(log_) << result.transcript();
    EXPECT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_EQ(result.err.find("X Error"), std::string::npos) << result.transcript();
    EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
    EXPECT_GE(result.find("objects: 0"), 0) << result.transcript();

    std::vector<pid_t> starts;
    for (const EngineEvent &e : read_engine_log(log_))
        if (e.event == "start")
            starts.push_back(e.pid);
    ASSERT_EQ(starts.size(), 2u) << "the click after the kill starts one new engine\n"
                                 << read_file(log_) << result.transcript();
    EXPECT_NE(starts[1], first);

    // Once dead, the engine is handed on nowhere: no saved record after the
    // kill and no registry entry names it.
    std::string dead = " pid " + std::to_string(first);
    for (const std::string &line : result.starting("registry: entry "))
        EXPECT_EQ(line.find(dead + " "), std::string::npos) << result.transcript();
    std::vector<std::string> destroys = result.starting("destroy: ");
    ASSERT_FALSE(destroys.empty()) << result.transcript();
    const std::string &last = destroys.back();
    EXPECT_EQ(last.compare(last.size() - dead.size(), dead.size(), dead) == 0, false)
        << result.transcript();
}

INSTANTIATE_TEST_SUITE_P(, FaultEngineKilled, ::testing::ValuesIn(kill_stages),
                         [](const ::testing::TestParamInfo<KillStage> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
