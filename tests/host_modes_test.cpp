// The host's own mechanics in the modes that play harsher browsers, with the
// built plug-in and the stand-in engine (a browser that crashes is in
// host_crash_test.cpp): one that destroys the instance from within
// NPN_Status, one that leaves an Xt input registered on a closed
// descriptor, one that announces a window of 0 with valid window info, one
// that takes an area away with a null window and binds the instance to a
// new one, and one that runs the plug-in in a process of its own inside its
// window.
// These tests check what the host does; how the plug-in fares in each
// browser is for the plug-in's own tests.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <X11/Xlib-xcb.h>

#include "support/engine_log.h"
#include "support/private_host_test.h"
#include "support/x_windows.h"

namespace {

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

pid_t parent_of(pid_t pid)
{
    pid_t parent = 0;
    return process_state(pid, &parent) ? parent : 0;
}

// The area's pixels in a screenshot of the page, its place taken from the
// host's "area:" line.
std::vector<uint32_t> area_pixels(const std::vector<std::string> &lines, const std::string &png)
{
    unsigned x = 0, y = 0, w = 0, h = 0;
    for (const std::string &line : lines)
        if (sscanf(line.c_str(), "area: 0 at %u,%u size %ux%u", &x, &y, &w, &h) == 4)
            break;
    RgbImage image;
    std::string error;
    std::vector<uint32_t> pixels;
    if (w == 0 || !read_host_png(png, &image, &error) || x + w > image.width || y + h > image.height)
        return pixels;
    for (unsigned row = y; row < y + h; row++)
        for (unsigned col = x; col < x + w; col++)
            pixels.push_back(image.at(col, row));
    return pixels;
}

std::string hex(unsigned long id)
{
    char text[32];
    snprintf(text, sizeof text, "0x%lx", id);
    return text;
}

size_t differing(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    size_t count = a.size() == b.size() ? 0 : a.size() + b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        count += a[i] != b[i];
    return count;
}

// An engine's window over the area changes most of what the start text
// showed.
bool covers(const std::vector<uint32_t> &start_text, const std::vector<uint32_t> &now)
{
    return !start_text.empty() && differing(start_text, now) > start_text.size() / 2;
}

class HostModesTest : public PrivateHostTest {
protected:
    // The first engine the log names, once it has made its window: its pid.
    pid_t first_engine_with_window() { return wait_for_first_window(log_); }
};

// --- NPN_Status, the zero window --------------------------------------------------

// The launch's status message is the call inside which the browser destroys
// the instance: the destroy comes between the call's start and the text the
// browser then shows, and the host goes on to a clean end.
TEST_F(HostModesTest, DestroysTheInstanceInsideTheLaunchsStatusCall)
{
    HostResult result = run_host(host_run({"--embed", sample_file() + ":320x200", "--destroy-from",
                                           "status", "--click", "0@300", "--time-limit", "1500"}));
    note_lock_files();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    int click = result.find_prefix("click: 0");
    int inside = result.find("page: status destroys 0");
    ASSERT_GT(click, 0) << result.transcript();
    ASSERT_GT(inside, click) << result.transcript();
    EXPECT_EQ(result.find_prefix("destroy: 0 -> 0"), inside + 1) << result.transcript();
    EXPECT_GT(result.find("status: \"Starting the remote session...\""), inside + 1) << result.transcript();
    EXPECT_EQ(result.starting("page: status destroys").size(), 1u) << result.transcript();
    EXPECT_GE(result.find("end: time-limit"), 0) << result.transcript();
    EXPECT_GE(result.find("shutdown: 0"), 0) << result.transcript();
}

// Every binding of the area, the first and the one after the page comes
// back, is announced with window 0 first, right before the real one.
TEST_F(HostModesTest, ZeroWindowComesBeforeEveryBinding)
{
    HostResult result = run_host(host_run({"--embed", sample_file() + ":320x200", "--zero-window",
                                           "--page-change", "500:800", "--time-limit", "1200"}));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    std::vector<std::string> bindings = result.starting("setwindow: 0 ");
    ASSERT_EQ(bindings.size(), 4u) << result.transcript();
    for (size_t i = 0; i < bindings.size(); i += 2) {
        EXPECT_EQ(bindings[i].rfind("setwindow: 0 window 0x0 ws_info set -> ", 0), 0u) << bindings[i];
        unsigned long window = 0;
        EXPECT_EQ(sscanf(bindings[i + 1].c_str(), "setwindow: 0 window 0x%lx", &window), 1);
        EXPECT_NE(window, 0ul) << bindings[i + 1];
        int zero = result.find(bindings[i], i == 0 ? 0 : result.find("page: back"));
        EXPECT_EQ(result.find(bindings[i + 1], zero), zero + 1) << result.transcript();
    }
}

// --- a new area after a null window ---------------------------------------------

// The browser takes the area away with a null window, unrealizes and
// destroys its widget (the server destroys the area's window and every
// window inside it) and binds the instance to a new area made in its
// place: the engine started in the first area shows in the new one (its
// window mapped there, the area's pixels those of the engine's picture),
// without losing its window or starting again, and the record handed back
// at the end names that engine and window.
TEST_F(HostModesTest, RebindsTheInstanceToANewAreaAfterANullWindow)
{
    std::string before = home_.file("before.png"), embedded = home_.file("embedded.png"),
                rebound = home_.file("rebound.png");
    RunningHost host(host_run({"--embed", sample_file() + ":320x200", "--screenshot",
                               before + "@200", "--click", "0@300", "--screenshot",
                               embedded + "@1300", "--rebind", "1500", "--screenshot",
                               rebound + "@2400", "--time-limit", "2800"}));
    ASSERT_TRUE(host.started());
    pid_t engine = first_engine_with_window();
    ASSERT_GT(engine, 0) << "no engine came up\n" << host.wait().transcript();
    Window top = engine_top_window(log_, engine);
    // The first binding after the rebind's null window: the new area.
    std::string line = host.wait_for_line("page: rebind 0");
    unsigned long area = 0;
    for (size_t from = 0; !line.empty() && area == 0;) {
        const std::vector<std::string> &lines = host.lines();
        from = static_cast<size_t>(std::find(lines.begin() + static_cast<long>(from), lines.end(), line) -
                                   lines.begin()) + 1;
        line = host.wait_for_line("setwindow: 0 window 0x", 15000, from);
        if (sscanf(line.c_str(), "setwindow: 0 window 0x%lx", &area) != 1)
            line.clear();
    }
    ASSERT_NE(area, 0ul) << host.wait().transcript();
    bool shown = wait_until([&] {
        return window_parent(display_, top) == area && window_map_state(display_, top) == IsViewable;
    });
    HostResult result = host.wait();
    note_lock_files();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_TRUE(shown) << "the engine's window is not shown in the new area: parent 0x" << std::hex
                       << window_parent(display_, top);

    // The browser's order: the null window, the old area down, the new one up.
    int at = result.find("page: rebind 0");
    ASSERT_GT(at, 0) << result.transcript();
    int null_window = result.find("setwindow: 0 window 0x0 -> 0", at);
    int unrealized = result.find("page: area of 0 unrealized", at);
    int bound = result.find("setwindow: 0 window " + hex(area) + " -> 0", at);
    EXPECT_EQ(null_window, at + 1) << result.transcript();
    EXPECT_GT(unrealized, null_window) << result.transcript();
    EXPECT_GT(bound, unrealized) << result.transcript();
    EXPECT_EQ(result.find("setwindow: 0 window " + hex(area) + " -> 0"), bound)
        << "the new area's window is a new one\n" << result.transcript();

    std::vector<uint32_t> first = area_pixels(result.lines, embedded);
    EXPECT_TRUE(covers(area_pixels(result.lines, before), first))
        << "the engine's window should cover the first area\n" << result.transcript();
    EXPECT_EQ(differing(first, area_pixels(result.lines, rebound)), 0u)
        << "the new area should show the engine's picture";

    EXPECT_EQ(engine_events(log_, "start").size(), 1u) << read_file(log_);
    EXPECT_FALSE(find_engine_event(log_, engine, "lost-window")) << read_file(log_);
    EXPECT_GE(result.find("destroy: 0 -> 0 saved len 12 reuse 1 window " + hex(top) + " pid " +
                          std::to_string(engine)),
              bound)
        << result.transcript();
}

// --- the stale input ------------------------------------------------------------

struct StaleCase {
    const char *name;
    const char *loop; // the loop that can play it
};

void PrintTo(const StaleCase &c, std::ostream *os) { *os << c.name; }

class HostStaleInputTest : public HostModesTest, public ::testing::WithParamInterface<StaleCase> {};

// A low descriptor, closed, stays registered from start-up (before the
// plug-in is initialized) to the end of the loop, which says whether the
// number was taken again meanwhile. The bridge's figure is a rate; left
// closed, the descriptor alone does not make the bridge spin.
TEST_P(HostStaleInputTest, LeavesAClosedDescriptorRegistered)
{
    const StaleCase &c = GetParam();
    HostResult result = run_host(host_run({"--stale-input", c.loop, "--embed",
                                           sample_file() + ":320x200", "--time-limit", "1500"}));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    std::vector<std::string> stale = result.starting("stale-input: fd ");
    ASSERT_EQ(stale.size(), 2u) << result.transcript();
    int fd = -1;
    ASSERT_EQ(sscanf(stale[0].c_str(), "stale-input: fd %d", &fd), 1) << stale[0];
    EXPECT_EQ(stale[0], "stale-input: fd " + std::to_string(fd));
    EXPECT_GE(fd, 0);
    EXPECT_LT(fd, 64) << "a low number, where the plug-in's own descriptors might land";
    EXPECT_LT(result.find(stale[0]), result.find_prefix("initialize: ")) << result.transcript();
    bool taken_again = stale[1] == "stale-input: fd " + std::to_string(fd) + " reused";
    EXPECT_TRUE(taken_again || stale[1] == "stale-input: fd " + std::to_string(fd) + " free")
        << stale[1];
    EXPECT_GT(result.find(stale[1]), result.find("end: time-limit")) << result.transcript();

    std::vector<std::string> bridge = result.starting("bridge: ");
    if (std::string(c.loop) != "--no-input-dispatch") {
        EXPECT_TRUE(bridge.empty()) << result.transcript();
        return;
    }
    ASSERT_EQ(bridge.size(), 1u) << result.transcript();
    long turns = 0, elapsed = 0, per_second = 0;
    ASSERT_EQ(sscanf(bridge[0].c_str(), "bridge: %ld turns in %ld ms, %ld per second", &turns,
                     &elapsed, &per_second),
              3)
        << bridge[0];
    EXPECT_GT(turns, 0);
    EXPECT_GE(elapsed, 1000) << bridge[0];
    if (!taken_again) {
        EXPECT_LT(per_second, 2000) << "a closed descriptor alone makes the bridge spin: " << bridge[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, HostStaleInputTest,
                         ::testing::Values(StaleCase{"ToolkitBridge", "--no-input-dispatch"},
                                           StaleCase{"PluginProcess", "--plugin-process"}),
                         [](const ::testing::TestParamInfo<StaleCase> &info) {
                             return std::string(info.param.name);
                         });

// Modes that cannot be played together are refused as bad usage.
TEST(HostModesUsage, ModesThatCannotBePlayedTogetherAreRefused)
{
    const std::vector<std::string> refused[] = {
        // Xt's own wait never returns while a closed descriptor is registered.
        {"--stale-input"},
        // The plug-in process runs a loop of its own.
        {"--plugin-process", "--no-input-dispatch"},
    };
    for (const std::vector<std::string> &args : refused) {
        HostRun run;
        run.args = args;
        run.args.push_back(nporx_so_path());
        HostResult result = run_host(run);
        EXPECT_EQ(result.exit_code, 2) << args[0] << "\n" << result.transcript();
        EXPECT_NE(result.err.find("nporx-host: --"), std::string::npos) << result.transcript();
    }
}

// --- the plug-in in a process of its own --------------------------------------------

// The browser process and the plug-in process are two processes on two X
// connections: the page's shell, on the plug-in process's connection, sits
// in the browser's top-level window and holds the area. A click starts the
// engine (a child of the plug-in process) into the area, whose picture
// changes, and a page change carries the engine to the area that comes
// back, as in a browser of one process.
TEST_F(HostModesTest, PluginProcessPlaysThePageInsideTheBrowsersWindow)
{
    std::string before = home_.file("before.png"), after = home_.file("after.png"),
                back = home_.file("back.png");
    RunningHost host(host_run({"--plugin-process", "--embed", sample_file() + ":320x200",
                               "--screenshot", before + "@300", "--click", "0@400", "--screenshot",
                               after + "@1400", "--page-change", "1600:2100", "--screenshot",
                               back + "@2900", "--time-limit", "3200"}));
    ASSERT_TRUE(host.started());
    int browser_pid = 0, plugin_pid = 0;
    unsigned long browser_window = 0, shell = 0, holder = 0, area = 0;
    std::string line = host.wait_for_line("browser-process: ");
    ASSERT_EQ(sscanf(line.c_str(), "browser-process: %d window 0x%lx", &browser_pid, &browser_window), 2)
        << line << "\n" << host.wait().transcript();
    line = host.wait_for_line("plugin-process: ");
    ASSERT_EQ(sscanf(line.c_str(), "plugin-process: %d shell 0x%lx in 0x%lx", &plugin_pid, &shell, &holder), 3)
        << line << "\n" << host.wait().transcript();
    line = host.wait_for_line("setwindow: 0 window 0x");
    ASSERT_EQ(sscanf(line.c_str(), "setwindow: 0 window 0x%lx", &area), 1)
        << line << "\n" << host.wait().transcript();

    // Two processes: the plug-in process is the browser process's child.
    EXPECT_EQ(browser_pid, host.pid());
    EXPECT_NE(plugin_pid, browser_pid);
    EXPECT_EQ(parent_of(plugin_pid), browser_pid);
    // What the server says: the area is inside the shell, the shell in the
    // browser's window, that one on the root window; the area and the shell
    // belong to one client, the browser's window to another.
    EXPECT_EQ(holder, browser_window);
    Window root = DefaultRootWindow(display_), up = area;
    std::vector<Window> ancestors;
    while ((up = window_parent(display_, up)) != None && up != root)
        ancestors.push_back(up);
    ASSERT_GE(ancestors.size(), 2u);
    EXPECT_EQ(ancestors.back(), browser_window);
    EXPECT_EQ(ancestors[ancestors.size() - 2], shell);
    EXPECT_EQ(up, root);
    uint32_t id_mask = xcb_get_setup(XGetXCBConnection(display_))->resource_id_mask;
    EXPECT_EQ(area & ~id_mask, shell & ~id_mask);
    EXPECT_NE(area & ~id_mask, browser_window & ~id_mask);

    // The engine is the plug-in process's child, its window in the area.
    pid_t engine = first_engine_with_window();
    ASSERT_GT(engine, 0) << "no engine came up\n" << host.wait().transcript();
    EXPECT_EQ(parent_of(engine), plugin_pid);
    unsigned long engine_window = 0, parent = 0;
    std::string rest;
    ASSERT_TRUE(find_engine_event(log_, engine, "window", &rest));
    ASSERT_EQ(sscanf(rest.c_str(), "0x%lx parent 0x%lx", &engine_window, &parent), 2) << rest;
    EXPECT_EQ(parent, area);

    HostResult result = host.wait();
    note_lock_files();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_GE(result.find("save-set: " + hex(shell)), 0) << result.transcript();
    EXPECT_EQ(result.lines.back(), "plugin-process: exit 0") << result.transcript();

    std::vector<uint32_t> start_text = area_pixels(result.lines, before);
    ASSERT_FALSE(start_text.empty()) << result.transcript();
    EXPECT_TRUE(covers(start_text, area_pixels(result.lines, after)))
        << "the engine's window should cover the area";
    EXPECT_TRUE(covers(start_text, area_pixels(result.lines, back)))
        << "the engine's window should be back in the area";

    // The page change: the record left with the page comes back with it,
    // the same engine and window, no second engine.
    int leave = result.find("page: leave"), back_at = result.find("page: back");
    ASSERT_GT(leave, 0) << result.transcript();
    ASSERT_GT(back_at, leave) << result.transcript();
    std::string record = "window " + hex(engine_window) + " pid " + std::to_string(engine);
    int left = result.find("destroy: 0 -> 0 saved len 12 reuse 0 " + record, leave);
    EXPECT_GT(left, leave) << result.transcript();
    EXPECT_LT(left, back_at) << result.transcript();
    EXPECT_GT(result.find("destroy: 0 -> 0 saved len 12 reuse 1 " + record, back_at), back_at)
        << result.transcript();
    EXPECT_EQ(engine_events(log_, "start").size(), 1u) << read_file(log_);
}

// Killing the browser process takes the plug-in process along at once: it
// stops nothing, destroys nothing and shuts nothing down.
TEST_F(HostModesTest, PluginProcessQuitsWhenTheBrowserProcessIsKilled)
{
    RunningHost host(host_run({"--plugin-process", "--embed", sample_file() + ":320x200", "--click",
                               "0@300", "--kill-at", "2000", "--time-limit", "8000"}));
    ASSERT_TRUE(host.started());
    int plugin_pid = 0;
    std::string line = host.wait_for_line("plugin-process: ");
    ASSERT_EQ(sscanf(line.c_str(), "plugin-process: %d shell", &plugin_pid), 1)
        << line << "\n" << host.wait().transcript();
    HostResult result = host.wait();
    note_lock_files();
    EXPECT_EQ(result.term_signal, SIGKILL) << result.transcript();
    EXPECT_GE(result.find("kill: self"), 0) << result.transcript();
    EXPECT_TRUE(wait_until([&] { return process_ended(plugin_pid); }))
        << "the plug-in process outlives its browser\n" << result.transcript();

    pid_t engine = first_engine_with_window();
    ASSERT_GT(engine, 0) << "no engine came up\n" << result.transcript();
    EXPECT_GT(result.find("kill: self"), result.find("engine: " + std::to_string(engine) + " running"))
        << result.transcript();
    EXPECT_LT(result.find_prefix("destroy: "), 0) << result.transcript();
    EXPECT_LT(result.find_prefix("shutdown: "), 0) << result.transcript();
    EXPECT_FALSE(find_engine_event(log_, engine, "signal")) << read_file(log_);
}

} // namespace
