// Browser processes whose lives overlap, played with the host and the
// stand-in engine on an Xvfb of each test's own: a session left detached by
// one process survives the shut-down of another that ran beside it and is
// taken back by a later one; a process that holds a lock file of its own and
// takes over an engine started with another's holds that file too; engines
// that end while no instance holds them are waited for however many there
// are; and a browser that exits right after its shut-down leaves no copy of
// an ended engine behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_host_test.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 20000;
// A page change that never comes back within a run.
const char kLeaveForGood[] = "99999";

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

class HostOverlapTest : public PrivateHostTest {
protected:
    // A browser process started after delay_ms on a thread of its own; its
    // engines log a tick every tick_ms when that is set.
    std::thread browser(std::vector<std::string> args, int delay_ms, HostResult *result,
                        const char *grace_ms = "60000", int tick_ms = 0)
    {
        HostRun run = host_run(std::move(args), grace_ms);
        if (tick_ms > 0)
            run.env.push_back({"ORXENG_TICK_MS", std::to_string(tick_ms)});
        return std::thread([run, delay_ms, result] {
            usleep(static_cast<useconds_t>(delay_ms) * 1000);
            *result = run_host(run);
        });
    }
    std::vector<EngineEvent> events(const std::string &event) const
    {
        return engine_events(log_, event);
    }
    // The engine started for the file (by its -file copy's bytes): its pid
    // and lock file; 0 when none.
    pid_t engine_of(const std::string &file, std::string *lock = nullptr)
    {
        std::string bytes = read_file(file);
        for (const EngineEvent &start : events("start")) {
            std::string copy = start_argument(start.rest, "-file");
            std::string l = start_argument(start.rest, "-browserLock");
            if (!l.empty())
                lock_files_.push_back(l);
            /* The copy may be gone: the engine's file line gives the size. */
            std::string size;
            if (find_engine_event(log_, start.pid, "file", &size) &&
                size == std::to_string(bytes.size()) + " bytes") {
                if (lock)
                    *lock = l;
                return start.pid;
            }
        }
        return 0;
    }
};

struct OverlapCase {
    const char *name;
    int a_ends_ms, b_starts_ms, b_ends_ms; // b_ends_ms: the time limit of B
    bool b_has_session;                    // B leaves an engine of its own (another file)
};

void PrintTo(const OverlapCase &c, std::ostream *os) { *os << c.name; }

class OverlappingBrowsers : public HostOverlapTest,
                            public ::testing::WithParamInterface<OverlapCase> {};

// Browser A leaves its engine detached and runs on; browser B starts while A
// runs, loads what the server holds at its stream end, and ends in some
// order with A. Neither removes nor overwrites what the other handed on:
// browser C, started after both, takes back every engine they left, starts
// none, and once those engines have ended a last browser leaves nothing of
// them in /tmp or the home.
TEST_P(OverlappingBrowsers, EveryProcessesSessionSurvivesForTheNext)
{
    const OverlapCase &c = GetParam();
    std::string other = home_.write("other.orx", read_file(sample_file()) + "; B's session\n");
    HostResult a, b, third;
    std::thread first = browser({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                 "--new-page", std::string("1500:") + kLeaveForGood, "--time-limit",
                                 std::to_string(c.a_ends_ms), "--keep-engines"},
                                0, &a);
    std::vector<std::string> b_args = {"--embed", other + ":300x200", "--time-limit",
                                       std::to_string(c.b_ends_ms - c.b_starts_ms),
                                       "--keep-engines"};
    if (c.b_has_session)
        b_args.insert(b_args.end(), {"--click", "0@300", "--new-page",
                                     std::string("1200:") + kLeaveForGood});
    std::thread second = browser(b_args, c.b_starts_ms, &b);
    first.join();
    second.join();
    ASSERT_EQ(a.exit_code, 0) << a.transcript();
    ASSERT_EQ(b.exit_code, 0) << b.transcript();
    pid_t engine_a = engine_of(sample_file());
    pid_t engine_b = c.b_has_session ? engine_of(other) : 0;
    ASSERT_GT(engine_a, 0) << read_file(log_);
    ASSERT_TRUE(is_engine_process(engine_a));
    size_t started = events("start").size();

    /* C runs until both engines have come back to it. */
    RunningHost c_host(host_run({"--embed", sample_file() + ":300x200", "--embed",
                                 other + ":300x200", "--time-limit", "20000", "--keep-engines"}));
    bool back = wait_until(
        [&] {
            return find_engine_event(log_, engine_a, "icc") &&
                   (!engine_b || find_engine_event(log_, engine_b, "icc"));
        },
        kPatienceMs);
    c_host.ask_to_end();
    third = c_host.wait();
    ASSERT_EQ(third.exit_code, 0) << third.transcript();
    EXPECT_TRUE(back) << "C did not take back A's engine" << (engine_b ? " and B's" : "") << "\n"
                      << read_file(log_);
    EXPECT_EQ(events("start").size(), started) << "C starts no engine: " << read_file(log_);
    last_browser_clears_up();
}

const OverlapCase overlap_cases[] = {
    /* A ends first; B, which took nothing, ends after it. */
    {"BEndsAfterAWithoutSessions", 4000, 2500, 6000, false},
    {"BEndsAfterAWithASessionOfItsOwn", 4000, 2500, 6000, true},
    /* B ends first, while A still holds its engine in memory. */
    {"BEndsBeforeA", 6000, 2500, 4500, true},
};

INSTANTIATE_TEST_SUITE_P(Orders, OverlappingBrowsers, ::testing::ValuesIn(overlap_cases),
                         [](const ::testing::TestParamInfo<OverlapCase> &info) {
                             return std::string(info.param.name);
                         });

// Browser B holds a lock file of its own (its engine runs) when it takes
// over the engine that browser A left: it holds A's lock file too, so that
// engine lives on past its grace after A has gone.
TEST_F(HostOverlapTest, AProcessWithALockOfItsOwnHoldsTheOneItsNewEngineWatches)
{
    const char grace[] = "2000";
    const int kTickMs = 500;
    HostResult a;
    std::thread first = browser({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                 "--new-page", std::string("1200:") + kLeaveForGood,
                                 "--time-limit", "2000", "--keep-engines"},
                                0, &a, grace, kTickMs);
    /* B starts before A ends, clicks its own engine, and comes back with a
       new page after A has ended: that stream end takes A's session. B runs
       until the test has seen what it waits for. */
    usleep(500 * 1000);
    HostRun b_run = host_run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                              "--new-page", "2800:3000", "--time-limit", "25000", "--keep-engines"},
                             grace);
    RunningHost b_host(b_run);
    first.join();
    std::string lock_a;
    pid_t engine_a = 0;
    ASSERT_TRUE(wait_until([&] {
        std::vector<EngineEvent> starts = events("start");
        if (starts.empty())
            return false;
        engine_a = starts[0].pid;
        lock_a = start_argument(starts[0].rest, "-browserLock");
        return true;
    }))
        << read_file(log_);
    lock_files_.push_back(lock_a);
    bool held = wait_until([&] { return locked_by_other_process(lock_a); }, kPatienceMs);
    /* Then A's grace runs out twice over on A's engine's own clock. */
    bool ticked = held && wait_for_engine_ticks(log_, engine_a, engine_event_count(log_, engine_a),
                                                2 * atoi(grace) / kTickMs + 1);
    bool alive = is_engine_process(engine_a);
    b_host.ask_to_end();
    HostResult b = b_host.wait();
    ASSERT_EQ(a.exit_code, 0) << a.transcript();
    ASSERT_EQ(b.exit_code, 0) << b.transcript();
    EXPECT_TRUE(held) << "B does not hold A's lock file " << lock_a;
    EXPECT_TRUE(ticked && alive) << "A's engine ended while B held its session\n" << read_file(log_);
    last_browser_clears_up();
}

class LingeringBrowser : public HostOverlapTest, public ::testing::WithParamInterface<bool> {};

// Browser A shuts down and its process lives on (as a browser that keeps
// its window a while) past the grace of its detached engine; browser B,
// started then, takes that engine at its stream end and starts none, also
// when an X client has removed the table meanwhile (A's lock file says what
// it hands on). The engine never finds its lock file free, not while A
// lives nor after, and B holds it once A exits.
TEST_P(LingeringBrowser, AShutDownHandsItsSessionsOnWhileItsProcessLives)
{
    bool table_removed = GetParam();
    const char grace[] = "1000";
    const int kTickMs = 250;
    const int kGraceTicks = atoi(grace) / kTickMs;
    HostRun a_run = host_run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                              "--new-page", std::string("1200:") + kLeaveForGood,
                              "--time-limit", "2500", "--keep-engines", "--run-after-shutdown",
                              "6000"},
                             grace);
    a_run.env.push_back({"ORXENG_TICK_MS", std::to_string(kTickMs)});
    RunningHost a_host(a_run);
    bool shut_down = !a_host.wait_for_line("shutdown:", kPatienceMs).empty();
    pid_t engine = 0;
    std::string lock;
    std::vector<EngineEvent> starts = events("start");
    if (!starts.empty()) {
        engine = starts[0].pid;
        lock = start_argument(starts[0].rest, "-browserLock");
        lock_files_.push_back(lock);
    }
    if (table_removed) {
        XDeleteProperty(display_, DefaultRootWindow(display_),
                        XInternAtom(display_, "_TRV_PLUGIN_DATA", False));
        XSync(display_, False);
    }
    /* The grace runs out twice over on the engine's clock before B starts. */
    bool outlived = shut_down && engine > 0 &&
                    wait_for_engine_ticks(log_, engine, engine_event_count(log_, engine),
                                          2 * kGraceTicks + 1) &&
                    is_engine_process(engine);
    RunningHost b_host(host_run({"--embed", sample_file() + ":300x200", "--time-limit", "25000",
                                 "--keep-engines"},
                                grace));
    bool taken = outlived && wait_until([&] { return find_engine_event(log_, engine, "icc"); },
                                        kPatienceMs);
    HostResult a = a_host.wait();
    /* A has exited: the grace runs out twice over again. */
    bool held = taken && wait_until([&] { return locked_by_other_process(lock); }, kPatienceMs);
    bool ticked = held && wait_for_engine_ticks(log_, engine, engine_event_count(log_, engine),
                                                2 * kGraceTicks + 1);
    bool alive = engine > 0 && is_engine_process(engine);
    b_host.ask_to_end();
    HostResult b = b_host.wait();
    ASSERT_TRUE(shut_down) << a.transcript();
    ASSERT_GT(engine, 0) << read_file(log_);
    ASSERT_EQ(a.exit_code, 0) << a.transcript();
    ASSERT_EQ(b.exit_code, 0) << b.transcript();
    EXPECT_TRUE(outlived) << "the engine ended while A lived on after its shut-down\n"
                          << read_file(log_);
    EXPECT_TRUE(taken) << "B did not take A's engine\n" << b.transcript() << read_file(log_);
    EXPECT_EQ(events("start").size(), 1u) << "B starts no engine: " << read_file(log_);
    EXPECT_FALSE(find_engine_event(log_, engine, "lock-free")) << read_file(log_);
    EXPECT_TRUE(held) << "B does not hold the lock file " << lock;
    EXPECT_TRUE(ticked && alive) << "the engine ended while B held its session\n"
                                 << read_file(log_);
    last_browser_clears_up();
}

INSTANTIATE_TEST_SUITE_P(Tables, LingeringBrowser, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "TheTableRemoved" : "TheTableKept");
                         });

// A browser that shuts the plug-in down after every page and starts it again
// for the next: the next page takes back the session the last shut-down
// handed on, and holds it as its own again, so that another browser that
// starts then takes nothing of it.
TEST_F(HostOverlapTest, AModuleStartedAgainTakesBackWhatItHandedOn)
{
    RunningHost a_host(host_run({"--init-per-instance", "--embed", sample_file() + ":300x200",
                                 "--click", "0@300", "--new-page", "1200:2000", "--time-limit",
                                 "20000", "--keep-engines"}));
    pid_t engine = 0;
    bool back = wait_until(
        [&] {
            std::vector<EngineEvent> starts = events("start");
            if (!starts.empty()) {
                engine = starts[0].pid;
                lock_files_.push_back(start_argument(starts[0].rest, "-browserLock"));
            }
            return engine > 0 && find_engine_event(log_, engine, "icc");
        },
        kPatienceMs);
    HostResult b;
    if (back)
        b = run_host(host_run({"--embed", sample_file() + ":300x200", "--time-limit", "3000",
                               "--keep-engines"}));
    size_t moves = engine > 0 ? engine_events(log_, "icc").size() : 0;
    a_host.ask_to_end();
    HostResult a = a_host.wait();
    ASSERT_TRUE(back) << "A's next page did not take its engine back\n"
                      << a.transcript() << read_file(log_);
    ASSERT_EQ(a.exit_code, 0) << a.transcript();
    ASSERT_EQ(b.exit_code, 0) << b.transcript();
    EXPECT_EQ(moves, 1u) << "B took A's engine\n" << b.transcript() << read_file(log_);
    EXPECT_EQ(events("start").size(), 1u) << read_file(log_);
}

// Twenty engines that end while no instance holds them (their page has
// gone, none came back) are all waited for by the plug-in, without another
// page or launch: no zombie stays, and the browser's own children and its
// SIGCHLD handler are left as they were.
TEST_F(HostOverlapTest, EnginesThatEndWhileNoInstanceHoldsThemAreAllWaitedFor)
{
    const int kEngines = 20;
    /* The page goes once every engine runs, however long the launches take;
       the run ends once every engine has been waited for. */
    std::vector<std::string> args = {"--own-children", "--new-page",
                                     "engines=" + std::to_string(kEngines) + ":" + kLeaveForGood,
                                     "--until-engines-collected", "--time-limit", "25000"};
    for (int i = 0; i < kEngines; i++) {
        args.insert(args.end(), {"--embed", sample_file() + ":60x40", "--click",
                                 std::to_string(i) + "@" + std::to_string(300 + 40 * i)});
    }
    RunningHost host(host_run(args));
    /* Then every engine ends. */
    bool left = !host.wait_for_line("page: leave", kPatienceMs).empty();
    if (left)
        end_engines(log_);
    HostResult result = host.wait();
    ASSERT_TRUE(left) << result.transcript();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_EQ(events("start").size(), static_cast<size_t>(kEngines)) << read_file(log_);
    EXPECT_GE(result.find("end: engines-collected"), 0) << result.transcript();
    EXPECT_GE(result.find("zombies: 0"), 0) << result.transcript();
    EXPECT_GE(result.find("children: handler kept, waited 2 of 2, system 3"), 0)
        << result.transcript();
}

// A detached engine that ends while no instance exists, in a browser that
// exits right after NP_Shutdown without unloading the library: its copy of
// the file goes at the shut-down.
TEST_F(HostOverlapTest, TheShutDownRemovesTheCopiesOfEndedEngines)
{
    RunningHost host(host_run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                               "--new-page", std::string("1000:") + kLeaveForGood,
                               "--time-limit", "20000", "--exit-after-shutdown"}));
    pid_t engine = 0;
    std::string copy;
    bool detached = wait_until(
        [&] {
            std::vector<EngineEvent> starts = events("start");
            if (starts.empty())
                return false;
            engine = starts[0].pid;
            copy = start_argument(starts[0].rest, "-file");
            Window top = engine_top_window(log_, engine);
            return top != None && window_parent(display_, top) == DefaultRootWindow(display_);
        },
        kPatienceMs);
    /* Killed, it cannot remove its copy itself; the browser shuts down
       once it has ended. */
    if (engine > 0)
        kill(engine, SIGKILL);
    bool copy_there = file_exists(copy);
    wait_until([&] { return process_ended(engine); });
    host.ask_to_end();
    HostResult result = host.wait();
    ASSERT_TRUE(detached) << result.transcript() << read_file(log_);
    ASSERT_TRUE(copy_there) << "the engine's copy was gone before its end: " << copy;
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_FALSE(file_exists(copy)) << "the ended engine's copy stays: " << copy;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

} // namespace
