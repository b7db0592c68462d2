// The plug-in in the host playing particular browsers, end to end with the
// stand-in engine: browsers that destroy an instance while the plug-in is
// about to run for it (from the area's destroy callback, from a ButtonPress
// handler that runs before the plug-in's, from the page script of
// NPN_Evaluate, from NPN_SetValue or NPN_GetValue), that initialize once per
// instance and shut down as often (also from within a page script),
// never hand saved data back, have no NPN_Status, answer no display or
// application context, take the window away before the destroy (also
// unrealizing the area's widget, or binding a new area after it), or stream
// before the window; and other X clients that plant windows named like the
// engine's in the area or hang a chain of windows far deeper than any
// engine's under it. Under the sanitizers any read of a released record ends
// the host with a report, so every case asks for a clean end with every
// block given back.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// The top-level window of the engine's last "window" line and its parent
// there; 0 when the engine made none.
unsigned long engine_window(const std::vector<EngineEvent> &events, unsigned long *parent)
{
    unsigned long top = 0, scroll = 0;
    for (const EngineEvent &e : events)
        if (e.event == "window")
            sscanf(e.rest.c_str(), "%lx parent %lx scroll %lx", &top, parent, &scroll);
    return top;
}

struct BrowserCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> expected; // prefixes of lines that must appear, in this order
    bool full_screen_test = false;     // the installation has a full-screen test to evaluate
};

void PrintTo(const BrowserCase &c, std::ostream *os) { *os << c.name; }

// The stand-in engine in an installation of its own, whose settings carry a
// full-screen test: the page script that a full-page launch evaluates.
std::string install_with_full_screen_test(const TempDir &dir)
{
    std::string root = dir.mkdir("install");
    EXPECT_EQ(symlink(nporx_engine_path().c_str(), (root + "/orxeng").c_str()), 0);
    dir.write("install/config/plugin.ini", "Full-screen-test=window.fullScreen\n");
    return root;
}

class HostBrowserTest : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(HostBrowserTest, PluginSurvivesAndReturnsEverything)
{
    const BrowserCase &c = GetParam();
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    home.mkdir(".ORXClient");

    HostRun run;
    run.args = c.args;
    for (std::string &arg : run.args)
        if (arg == "SAMPLE")
            arg = sample_file();
    run.args.push_back(nporx_so_path());
    run.env = host_engine_env();
    if (c.full_screen_test)
        run.env = {{"ORXROOT", install_with_full_screen_test(home)}};
    run.env.push_back({"DISPLAY", server.name()});
    run.env.push_back({"HOME", home.path()});
    HostResult result = run_host(run);

    EXPECT_EQ(result.exit_code, 0) << result.transcript();
    int at = 0;
    for (const std::string &line : c.expected) {
        int found = result.find_prefix(line, at);
        EXPECT_GE(found, 0) << "no \"" << line << "\" after line " << at << "\n"
                            << result.transcript();
        if (found >= 0)
            at = found + 1;
    }
    EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
}

const BrowserCase browser_cases[] = {
    {"DestroyFromTheAreasDestroyCallback",
     {"--embed", "SAMPLE", "--destroy-from", "destroy-callback", "--page-change", "600:1000",
      "--time-limit", "1500"},
     {"page: leave", "page: area of 0 destroyed", "destroy: 0 -> 0 saved len 12", "page: back",
      "new: 0", "setwindow: 0", "end: time-limit", "destroy: 0 -> 0", "shutdown: 0"}},
    {"DestroyFromAButtonPressHandlerBeforeThePlugins",
     {"--embed", "SAMPLE", "--destroy-from", "button-press", "--click", "0@600",
      "--time-limit", "1500"},
     {"click: 0", "page: click destroys 0", "destroy: 0 -> 0", "end: time-limit", "shutdown: 0"}},
    {"DestroyFromThePageScriptOfTheFullScreenTest",
     {"--full", "SAMPLE", "--destroy-from", "evaluate", "--time-limit", "800"},
     {"newstream: 0 -> 0", "page: script destroys 0", "destroy: 0 -> 0 saved none",
      "destroystream: 0", "end: time-limit", "shutdown: 0"},
     true},
    {"DestroyFromNPN_SetValueWhileNPP_NewRuns",
     {"--embed", "SAMPLE", "--destroy-from", "set-value", "--time-limit", "800"},
     {"page: set-value destroys 0", "destroy: 0 -> 0 saved none", "new: 0 mode 1 -> 0",
      "end: time-limit", "shutdown: 0"}},
    // The destroy comes while the browser hands out the page's window object:
    // the plug-in evaluates nothing on the dead instance and gives the
    // reference back.
    {"DestroyFromNPN_GetValueOfThePagesWindowObject",
     {"--full", "SAMPLE", "--destroy-from", "get-value", "--time-limit", "800"},
     {"newstream: 0 -> 0", "page: get-value destroys 0", "destroy: 0 -> 0 saved none",
      "destroystream: 0", "end: time-limit", "shutdown: 0", "memory: 0", "objects: 0"},
     true},
    // The page script removes the only instance and the browser, which shuts
    // the module down with its last instance, does so inside NPN_Evaluate:
    // the text being evaluated must outlive the settings it came from.
    {"ShutsDownFromThePageScriptOfTheFullScreenTest",
     {"--full", "SAMPLE", "--destroy-from", "evaluate", "--init-per-instance", "--time-limit",
      "800"},
     {"newstream: 0 -> 0", "page: script destroys 0", "destroy: 0 -> 0 saved none",
      "shutdown: 0", "destroystream: 0", "end: time-limit"},
     true},
    {"InitializeOncePerInstanceAndShutDownAsOften",
     {"--embed", "SAMPLE", "--embed", "SAMPLE", "--init-per-instance", "--page-change",
      "600:1000", "--time-limit", "1500"},
     {"initialize: 0", "new: 0", "initialize: 0", "new: 1", "page: leave", "destroy: 0",
      "shutdown: 0", "destroy: 1", "shutdown: 0", "page: back", "initialize: 0", "new: 0",
      "initialize: 0", "new: 1", "end: time-limit", "destroy: 0", "shutdown: 0", "destroy: 1",
      "shutdown: 0"}},
    {"ShutsDownInTheClickThatDestroys",
     {"--embed", "SAMPLE", "--destroy-from", "button-press", "--init-per-instance", "--click",
      "0@600", "--time-limit", "1500"},
     {"click: 0", "page: click destroys 0", "destroy: 0 -> 0", "shutdown: 0", "end: time-limit"}},
    {"NeverHandsSavedDataBack",
     {"--embed", "SAMPLE", "--no-saved-data", "--click", "0@500", "--page-change", "1200:1600",
      "--time-limit", "2200"},
     {"click: 0", "engine: ", "page: leave", "destroy: 0 -> 0 saved none", "page: back",
      "new: 0", "end: time-limit"}},
    {"HasNoStatusLine",
     {"--embed", "SAMPLE", "--no-status", "--click", "0@500", "--time-limit", "1500"},
     {"click: 0", "engine: ", "end: time-limit", "destroy: 0 -> 0"}},
    {"AnswersNoDisplayOrApplicationContext",
     {"--embed", "SAMPLE", "--no-xt-values", "--click", "0@500", "--time-limit", "1500"},
     {"setwindow: 0", "click: 0", "engine: ", "end: time-limit", "destroy: 0 -> 0"}},
    {"TakesTheWindowAwayBeforeTheDestroy",
     {"--embed", "SAMPLE", "--null-window", "--click", "0@500", "--time-limit", "1500"},
     {"click: 0", "engine: ", "end: time-limit", "setwindow: 0 window 0x0 -> 0",
      "destroy: 0 -> 0"}},
    {"TakesTheAreaDownAfterANullWindow",
     {"--embed", "SAMPLE", "--unrealize-area-first", "--click", "0@500", "--page-change",
      "1200:1600", "--time-limit", "2200"},
     {"click: 0", "engine: ", "page: leave", "setwindow: 0 window 0x0 -> 0",
      "page: area of 0 unrealized", "page: area of 0 destroyed first",
      "destroy: 0 -> 0 saved len 12 reuse 0 window 0x", "page: back", "new: 0",
      "setwindow: 0 window 0x", "end: time-limit", "setwindow: 0 window 0x0 -> 0",
      "page: area of 0 unrealized", "destroy: 0 -> 0 saved len 12 reuse 1 window 0x",
      "shutdown: 0"}},
    {"BindsANewAreaAfterANullWindow",
     {"--embed", "SAMPLE", "--click", "0@500", "--rebind", "1200", "--time-limit", "2000"},
     {"click: 0", "engine: ", "page: rebind 0", "setwindow: 0 window 0x0 -> 0",
      "page: area of 0 unrealized", "area: 0 at", "setwindow: 0 window 0x", "end: time-limit",
      "destroy: 0 -> 0 saved len 12 reuse 1 window 0x", "shutdown: 0"}},
    {"StreamsBeforeTheWindow",
     {"--embed", "SAMPLE", "--stream-first", "--click", "0@500", "--time-limit", "1500"},
     {"destroystream: 0 reason 0 -> 0", "setwindow: 0", "click: 0", "engine: ",
      "end: time-limit", "destroy: 0 -> 0"}},
};

INSTANTIATE_TEST_SUITE_P(Browsers, HostBrowserTest, ::testing::ValuesIn(browser_cases),
                         [](const ::testing::TestParamInfo<BrowserCase> &info) {
                             return std::string(info.param.name);
                         });

// A second X client plants windows named like the engine's in the area
// before the click: one right below the area and one below a window of its
// own. The area is never taken for the engine's window (NPP_Destroy would
// move it to the root window); where the server names the makers of windows
// (X-Resource) the real engine's window is the one recorded, else the
// planted one at the right depth is.
struct PlantedCase {
    const char *name;
    std::vector<std::string> server_options;
    bool names_makers;
};

void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

class HostPlantedWindows : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(HostPlantedWindows, AreaStaysAndTheEngineIsFound)
{
    const PlantedCase &c = GetParam();
    PrivateXServer server("1024x768x24", c.server_options);
    ASSERT_TRUE(server.ok());
    TempDir home;
    home.mkdir(".ORXClient");
    std::string log = home.file("engine.log");
    HostResult result = run_host(plugin_host_run(
        {"--embed", sample_file(), "--plant-windows", "0", "--click", "0@300", "--time-limit",
         "2000"},
        server.name(), home.path(), log));
    std::vector<EngineEvent> events = read_engine_log(log);
    end_engines(log);

    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    unsigned long area = 0, direct = 0, deeper = 0, holder = 0;
    std::vector<std::string> set = result.starting("setwindow: 0 window ");
    std::vector<std::string> planted = result.starting("planted: 0 ");
    ASSERT_EQ(set.size(), 1u) << result.transcript();
    ASSERT_EQ(planted.size(), 1u) << result.transcript();
    ASSERT_EQ(sscanf(set[0].c_str(), "setwindow: 0 window %lx", &area), 1);
    ASSERT_EQ(sscanf(planted[0].c_str(), "planted: 0 %lx %lx in %lx", &direct, &deeper, &holder), 3);
    EXPECT_LT(result.find_prefix("planted: 0 "), result.find_prefix("click: 0")) << result.transcript();

    unsigned long parent = 0;
    const unsigned long engine_top = engine_window(events, &parent);
    ASSERT_NE(engine_top, 0ul) << "the engine made no window\n" << result.transcript();
    EXPECT_EQ(parent, area);

    std::vector<std::string> destroyed = result.starting("destroy: 0 -> 0 saved len 12 ");
    ASSERT_EQ(destroyed.size(), 1u) << result.transcript();
    unsigned long recorded = 0;
    ASSERT_EQ(sscanf(destroyed[0].c_str(), "destroy: 0 -> 0 saved len 12 reuse %*d window %lx",
                     &recorded),
              1)
        << destroyed[0];
    EXPECT_NE(recorded, area) << "the area was taken for the engine's window";
    EXPECT_EQ(recorded, c.names_makers ? engine_top : holder) << result.transcript();
    EXPECT_GE(result.find("area-after-destroy: 0 parent page mapped"), 0) << result.transcript();
}

INSTANTIATE_TEST_SUITE_P(Servers, HostPlantedWindows,
                         ::testing::Values(PlantedCase{"WithXResource", {}, true},
                                           PlantedCase{"WithoutXResource",
                                                       {"-extension", "X-Resource"}, false}),
                         [](const ::testing::TestParamInfo<PlantedCase> &info) {
                             return std::string(info.param.name);
                         });

// Another X client hangs a chain of 5,000 windows under the area before
// the click (the server takes a quarter of a second to make them, each
// level longer than the one above). The launch's status updates look no deeper than an
// engine's window can lie: the stand-in engine's window, made right in the
// area, is found and embedded, and the page's record names it.
TEST(HostHostileTree, TheEngineEmbedsBesideADeepChain)
{
    PrivateXServer server("1024x768x24");
    ASSERT_TRUE(server.ok());
    Display *hostile = XOpenDisplay(server.name().c_str());
    ASSERT_NE(hostile, nullptr);
    TempDir home;
    home.mkdir(".ORXClient");
    std::string log = home.file("engine.log");
    RunningHost host(plugin_host_run({"--embed", sample_file(), "--click", "0@3000", "--time-limit", "6000"},
                                     server.name(), home.path(), log));
    ASSERT_TRUE(host.started());
    unsigned long area = 0;
    std::string set = host.wait_for_line("setwindow: 0 window ");
    ASSERT_EQ(sscanf(set.c_str(), "setwindow: 0 window %lx", &area), 1) << set;
    Window w = area;
    for (int level = 0; level < 5000; level++)
        w = XCreateSimpleWindow(hostile, w, 0, 0, 10, 10, 0, 0, 0);
    XSync(hostile, False);
    bool before_click = true;
    for (const std::string &line : host.lines())
        before_click = before_click && line.compare(0, 6, "click:") != 0;
    HostResult result = host.wait();
    std::vector<EngineEvent> events = read_engine_log(log);
    end_engines(log);
    XCloseDisplay(hostile);

    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    ASSERT_TRUE(before_click) << "the chain came after the click\n" << result.transcript();
    unsigned long parent = 0;
    const unsigned long engine_top = engine_window(events, &parent);
    ASSERT_NE(engine_top, 0ul) << "the engine made no window\n" << result.transcript();
    EXPECT_EQ(parent, area);
    char recorded[128];
    snprintf(recorded, sizeof recorded, " window 0x%lx pid ", engine_top);
    std::vector<std::string> destroyed = result.starting("destroy: 0 -> 0 saved len 12 ");
    ASSERT_EQ(destroyed.size(), 1u) << result.transcript();
    EXPECT_NE(destroyed[0].find(recorded), std::string::npos)
        << "the engine's window was not found: " << destroyed[0];
}

} // namespace
