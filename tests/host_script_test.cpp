// Page scripts played in the host on its JavaScript engine: the plug-in's
// scriptable object called from a script, the full-screen test evaluated in
// the page for a full-page launch, a browser table too short for scripting,
// and a script that removes the plug-in while it holds its object. Every
// run ends with no memory block and no object left alive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "npapi/npapi.h"
#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

const char kVersionFile[] = "ID_VERSION=7.2.1000\nLANGUAGE=de\nINFO_FILE=Debian\n";

// An engine installation of the test's own (the stand-in engine, a version
// file, optionally settings) and a page: the connection file with its
// script beside it.
class HostScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok());
        std::string root = install_.mkdir("ORXClient");
        ASSERT_EQ(symlink(nporx_engine_path().c_str(), (root + "/orxeng").c_str()), 0);
        install_.write("ORXClient/pkginf/Ver.core.", kVersionFile);
        home_.mkdir(".ORXClient");
        document_ = page_.write("page.orx", read_file(nporx_data_dir() + "/sample.orx"));
    }

    void TearDown() override { end_engines(home_.file("engine.log")); }

    void settings(const std::string &text) { install_.write("ORXClient/config/plugin.ini", text); }
    void script(const std::string &text) { page_.write("page.js", text); }

    HostResult run(const std::string &mode, std::vector<std::string> extra = {},
                   std::vector<std::pair<std::string, std::string>> env = {})
    {
        HostRun run;
        run.args = {mode, document_, "--time-limit", "1500"};
        run.args.insert(run.args.end(), extra.begin(), extra.end());
        run.args.push_back(nporx_so_path());
        run.env = {{"ORXROOT", install_.file("ORXClient")},
                   {"DISPLAY", server_.name()},
                   {"HOME", home_.path()},
                   {"ORXENG_LOG", home_.file("engine.log")}};
        run.env.insert(run.env.end(), env.begin(), env.end());
        run.unset_env = {"ORX_PLUGIN", "TARVIK_SESSION_ID"};
        return run_host(run);
    }

    // The arguments after the engine's path of the first engine started.
    std::string engine_args()
    {
        std::string log = home_.file("engine.log");
        std::string args;
        wait_until([&] {
            for (const EngineEvent &e : read_engine_log(log))
                if (e.event == "start") {
                    args = e.rest;
                    return true;
                }
            return false;
        });
        return args;
    }

    // Every block and every object the plug-in took was given back.
    static void expect_clean_end(const HostResult &result)
    {
        EXPECT_EQ(result.exit_code, 0) << result.transcript();
        EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
        EXPECT_GE(result.find("objects: 0"), 0) << result.transcript();
    }

    PrivateXServer server_{"1280x1024x24"};
    TempDir install_, home_, page_;
    std::string document_;
};

TEST_F(HostScriptTest, PageScriptCallsThePluginsObject)
{
    script("print(plugin.GetPropValue('ClientVersion'), plugin.GetPropValue('Locale'),\n"
           "      plugin.GetPropValue('PackageType'));\n"
           "print(plugin.IsPassThrough(), typeof plugin.GetPropValue, typeof plugin.ClientVersion);\n"
           "var calls = ['plugin.GetPropValue(\"locale\")', 'plugin.GetPropValue(\"Locale \")',\n"
           "             'plugin.GetPropValue()', 'plugin.GetPropValue(1)',\n"
           "             'plugin.GetPropValue(\"Locale\", \"Locale\")', 'plugin.IsPassThrough(1)'];\n"
           "for (var i = 0; i < calls.length; i++) {\n"
           "  try { eval(calls[i]); print('no error for', calls[i]); }\n"
           "  catch (e) { print('error for', calls[i]); }\n"
           "}\n"
           "var n = 0;\n"
           "for (var j = 0; j < 2000; j++) n += plugin.GetPropValue('PackageType').length;\n"
           "print('answers', n);\n");
    HostResult result = run("--embed", {}, {{"TARVIK_SESSION_ID", "12"}});
    EXPECT_GE(result.find("scriptable: 0 -> 0"), 0) << result.transcript();
    EXPECT_GE(result.find("script: 0 7.2.1000 de deb"), 0) << result.transcript();
    EXPECT_GE(result.find("script: 0 true function undefined"), 0) << result.transcript();
    EXPECT_EQ(result.starting("script: 0 error for").size(), 6u) << result.transcript();
    EXPECT_TRUE(result.starting("script: 0 no error").empty()) << result.transcript();
    EXPECT_GE(result.find("script: 0 answers 6000"), 0) << result.transcript();
    EXPECT_TRUE(result.starting("script-error:").empty()) << result.transcript();
    expect_clean_end(result);
}

TEST_F(HostScriptTest, ScriptThatThrowsIsReportedAndReleasesEverything)
{
    script("var kept = plugin;\nprint(kept.GetPropValue('Locale'));\nthrow new Error('page broke');\n");
    HostResult result = run("--embed");
    EXPECT_GE(result.find("script: 0 de"), 0) << result.transcript();
    EXPECT_GE(result.find("script-error: 0 Error: page broke"), 0) << result.transcript();
    expect_clean_end(result);
}

struct FullScreenCase {
    const char *name;
    const char *test; // the Full-screen-test setting; null: none
    const char *evaluated; // the host's account of the answer; null: not evaluated
    bool full_screen;
};

void PrintTo(const FullScreenCase &c, std::ostream *os) { *os << c.name; }

class FullScreenTest : public HostScriptTest, public ::testing::WithParamInterface<FullScreenCase> {};

TEST_P(FullScreenTest, FullPageEngineGetsTheOptionOnlyForBooleanTrue)
{
    const FullScreenCase &c = GetParam();
    if (c.test)
        settings(std::string("Full-screen-test = ") + c.test + "\n");
    HostResult result = run("--full");
    std::string args = engine_args();
    ASSERT_FALSE(args.empty()) << result.transcript();
    EXPECT_EQ(args.rfind("-PX_is_FS ", 0) == 0, c.full_screen) << args;
    EXPECT_EQ(args.find("-PX_is_FS") != std::string::npos, c.full_screen) << args;
    std::vector<std::string> evaluations = result.starting("evaluate: ");
    if (c.evaluated) {
        ASSERT_EQ(evaluations.size(), 1u) << result.transcript();
        EXPECT_EQ(evaluations[0], std::string("evaluate: 0 \"") + c.test + "\" -> " + c.evaluated);
    } else {
        EXPECT_TRUE(evaluations.empty()) << result.transcript();
    }
    expect_clean_end(result);
}

const FullScreenCase full_screen_cases[] = {
    {"NoSetting", nullptr, nullptr, false},
    {"WideScreen", "screen.width >= 1024", "bool true", true},
    {"NarrowerThanAsked", "screen.width >= 4096", "bool false", false},
    {"TheTextTrue", "'true'", "string \"true\"", false},
    {"ANumber", "1", "int32 1", false},
    {"AFraction", "0.5", "double 0.500000", false},
    {"Null", "null", "null", false},
    {"AnObject", "({full: true})", "object", false},
    {"TheWindow", "window", "object", false},
    {"AThrownError", "noSuchFunction()", "error ReferenceError: 'noSuchFunction' is not defined", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FullScreenTest, ::testing::ValuesIn(full_screen_cases),
                         [](const ::testing::TestParamInfo<FullScreenCase> &info) {
                             return std::string(info.param.name);
                         });

// A browser whose table ends before the scripting entries: the page gets no
// object, the full-screen test is not evaluated, and nothing breaks.
TEST_F(HostScriptTest, ShortBrowserTableGivesNoObjectAndNoFullScreen)
{
    settings("Full-screen-test = screen.width >= 1024\n");
    script("print(typeof plugin);\n");
    std::string size = std::to_string(NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, forceredraw));
    HostResult result = run("--full", {"--browser-size", size});
    EXPECT_GE(result.find("initialize: 0"), 0) << result.transcript();
    EXPECT_GE(result.find("scriptable: 0 -> 1"), 0) << result.transcript();
    EXPECT_GE(result.find("script: 0 undefined"), 0) << result.transcript();
    EXPECT_TRUE(result.starting("evaluate: ").empty()) << result.transcript();
    std::string args = engine_args();
    ASSERT_FALSE(args.empty()) << result.transcript();
    EXPECT_EQ(args.find("-PX_is_FS"), std::string::npos) << args;
    expect_clean_end(result);
}

// The page removes the plug-in while its script holds the object, and goes
// on calling it: the object knows no instance.
TEST_F(HostScriptTest, ObjectOutlivesTheInstanceThePageRemoved)
{
    script("var kept = plugin;\n"
           "removePlugin();\n"
           "print('after', kept.GetPropValue('Locale'), kept.IsPassThrough());\n");
    HostResult result = run("--embed");
    int destroyed = result.find_prefix("destroy: 0 -> 0");
    int after = result.find("script: 0 after de false");
    EXPECT_GE(destroyed, 0) << result.transcript();
    EXPECT_GT(after, destroyed) << result.transcript();
    EXPECT_EQ(result.starting("destroy: ").size(), 1u) << result.transcript();
    expect_clean_end(result);
}

// Later, from the event loop, while the engine runs: a timer of the page
// removes the plug-in and goes on calling the object it kept. A timer that
// throws is reported; one still pending when the page goes never runs.
TEST_F(HostScriptTest, TimerRemovesThePluginWhileItsEngineRuns)
{
    script("var kept = plugin;\n"
           "setTimeout(function () { throw new Error('timer broke'); }, 100);\n"
           "setTimeout(function () {\n"
           "  removePlugin();\n"
           "  print('removed', kept.GetPropValue('Locale'));\n"
           "}, 400);\n"
           "setTimeout(function () { print('too late'); }, 100000);\n");
    HostResult result = run("--full");
    int running = result.find_prefix("engine: ");
    int destroyed = result.find_prefix("destroy: 0 -> 0");
    int removed = result.find("script: 0 removed de");
    EXPECT_GE(result.find("script-error: 0 Error: timer broke"), 0) << result.transcript();
    EXPECT_GE(running, 0) << result.transcript();
    EXPECT_GT(destroyed, running) << result.transcript();
    EXPECT_GT(removed, destroyed) << result.transcript();
    EXPECT_EQ(result.starting("destroy: ").size(), 1u) << result.transcript();
    EXPECT_EQ(result.find("script: 0 too late"), -1) << result.transcript();
    expect_clean_end(result);
}

// Leaving the page releases its objects; coming back makes a new page that
// runs its script again with a new object.
TEST_F(HostScriptTest, EveryPageHasItsOwnObject)
{
    script("print('locale', plugin.GetPropValue('Locale'));\n");
    HostResult result = run("--embed", {"--page-change", "300:700"});
    EXPECT_EQ(result.starting("script: 0 locale de").size(), 2u) << result.transcript();
    EXPECT_EQ(result.starting("scriptable: 0 -> 0").size(), 2u) << result.transcript();
    EXPECT_EQ(result.starting("destroy: ").size(), 2u) << result.transcript();
    expect_clean_end(result);
}

// The full-screen test itself removes the plug-in: the launch that asked
// must not go on with the released instance.
TEST_F(HostScriptTest, FullScreenTestThatRemovesThePlugin)
{
    settings("Full-screen-test = removePlugin(), true\n");
    HostResult result = run("--full");
    EXPECT_GE(result.find("evaluate: 0 \"removePlugin(), true\" -> bool true"), 0)
        << result.transcript();
    EXPECT_EQ(result.starting("destroy: ").size(), 1u) << result.transcript();
    expect_clean_end(result);
}

} // namespace
