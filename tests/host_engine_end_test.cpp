// The end of an engine that is ended from outside, in browsers that differ
// from the plain Xt loop: a toolkit bridge that runs X events and timers but
// never alternate inputs, and a browser with a SIGCHLD handler and children
// of its own, which the plug-in must leave alone while it waits for its
// own ended engines.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// The first engine whose window is up, once it is: its pid, or 0.

std::vector<pid_t> started_engines(const std::string &log)
{
    std::vector<pid_t> pids;
    for (const EngineEvent &e : read_engine_log(log))
        if (e.event == "start")
            pids.push_back(e.pid);
    return pids;
}

// Runs the host while a second thread ends the first embedded engine with
// SIGTERM, `after_ms` after its window is up, as a user or another program
// would. The ended engine's pid comes back in *ended.
HostResult run_and_end_first_engine(const TempDir &home, const std::string &display,
                                    std::vector<std::string> args, int after_ms, pid_t *ended)
{
    home.mkdir(".ORXClient");
    std::string log = home.file("engine.log");
    HostResult result;
    std::thread host([&] {
        result = run_host(plugin_host_run(std::move(args), display, home.path(), log));
    });
    *ended = wait_for_first_window(log);
    if (*ended > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        if (is_engine_process(*ended))
            kill(*ended, SIGTERM);
    }
    host.join();
    end_engines(log);
    return result;
}

// The plug-in area's pixels in a screenshot of the host's window.
bool area_pixels(const HostResult &result, const std::string &png, std::vector<uint32_t> *pixels,
                 std::string *error)
{
    std::vector<std::string> areas = result.starting("area: 0 at ");
    unsigned x = 0, y = 0, w = 0, h = 0;
    if (areas.size() != 1 ||
        std::sscanf(areas[0].c_str(), "area: 0 at %u,%u size %ux%u", &x, &y, &w, &h) != 4) {
        *error = "no area line";
        return false;
    }
    RgbImage image;
    if (!read_host_png(png, &image, error))
        return false;
    if (x + w > image.width || y + h > image.height) {
        *error = "the area lies outside the screenshot";
        return false;
    }
    pixels->clear();
    for (unsigned row = y; row < y + h; row++)
        for (unsigned col = x; col < x + w; col++)
            pixels->push_back(image.at(col, row));
    return true;
}

// In a host that never runs XtAppAddInput callbacks, the end shows within
// about a second: the area is back to the start message (the very pixels
// it showed before the first click), a click starts a new engine, and the
// bridge never spins on an input that is ready but never run.
TEST(HostEngineEndTest, SeenWhereTheHostNeverDispatchesInputs)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    std::string before = home.file("before.png"), after = home.file("after.png");
    pid_t ended = 0;
    HostResult result = run_and_end_first_engine(
        home, server.name(),
        {"--no-input-dispatch", "--embed", sample_file() + ":320x200", "--screenshot",
         before + "@300", "--click", "0@400", "--screenshot", after + "@3200", "--click", "0@3400",
         "--time-limit", "4800"},
        300, &ended);
    ASSERT_GT(ended, 0) << "no engine window came up\n" << result.transcript();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();

    std::vector<uint32_t> start_text, now;
    std::string error;
    ASSERT_TRUE(area_pixels(result, before, &start_text, &error)) << error;
    ASSERT_TRUE(area_pixels(result, after, &now, &error)) << error;
    size_t differing = 0;
    for (size_t i = 0; i < now.size() && i < start_text.size(); i++)
        differing += now[i] != start_text[i];
    EXPECT_EQ(differing, 0u) << "the area should show the start message again";

    std::vector<pid_t> starts = started_engines(home.file("engine.log"));
    ASSERT_EQ(starts.size(), 2u) << "the second click should start an engine\n"
                                 << read_file(home.file("engine.log"));
    EXPECT_EQ(starts[0], ended);
    EXPECT_NE(starts[1], ended);

    /* A loop that sleeps turns a few hundred times in the run; one that
       spins on a ready input turns hundreds of thousands of times. */
    std::vector<std::string> bridge = result.starting("bridge: ");
    ASSERT_EQ(bridge.size(), 1u) << result.transcript();
    long turns = 0;
    ASSERT_EQ(std::sscanf(bridge[0].c_str(), "bridge: %ld turns", &turns), 1);
    EXPECT_LT(turns, 20000) << "the host's loop spins";
}

struct ChildrenCase {
    const char *name;
    std::vector<std::string> page; // what the page does besides the click
    int end_after_ms;              // after the engine's window is up
};

void PrintTo(const ChildrenCase &c, std::ostream *os) { *os << c.name; }

class HostChildrenTest : public ::testing::TestWithParam<ChildrenCase> {};

// A browser with a SIGCHLD handler and children of its own keeps both: the
// handler stays installed, both children are waited for by the browser,
// system() works. The engine that was ended, held by its instance or
// detached with its page, is waited for by the plug-in: no zombie stays.
TEST_P(HostChildrenTest, BrowsersHandlerAndChildrenStayAndNoZombieIsLeft)
{
    const ChildrenCase &c = GetParam();
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    std::vector<std::string> args = {"--own-children", "--embed", sample_file() + ":320x200",
                                      "--click", "0@400", "--time-limit", "5000"};
    args.insert(args.end(), c.page.begin(), c.page.end());
    pid_t ended = 0;
    HostResult result = run_and_end_first_engine(home, server.name(), args, c.end_after_ms, &ended);
    ASSERT_GT(ended, 0) << "no engine window came up\n" << result.transcript();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_TRUE(find_engine_event(home.file("engine.log"), ended, "signal"))
        << read_file(home.file("engine.log"));

    EXPECT_GE(result.find("zombies: 0"), 0) << result.transcript();
    EXPECT_GE(result.find("children: handler kept, waited 2 of 2, system 3"), 0)
        << result.transcript();
}

const ChildrenCase children_cases[] = {
    {"HeldByItsInstance", {}, 300},
    /* Ended while no instance holds it; the page that comes back finds it
       gone. */
    {"DetachedWithItsPage", {"--page-change", "1200:3500"}, 1500},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostChildrenTest, ::testing::ValuesIn(children_cases),
                         [](const ::testing::TestParamInfo<ChildrenCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
