// Why a start did not happen, on standard error, as whoever runs the browser
// from a terminal (or reads its log) sees it: one line per failed start that
// names its cause (execv's error and what lies at the path, the engine's
// exit status or the signal that ended it, the places searched for an
// engine that is not installed or cannot run, and what was found there
// instead, the last once per process), and no line at all for a start that
// works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// The plug-in's lines on standard error.
std::vector<std::string> plugin_lines(const HostResult &result)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < result.err.size()) {
        size_t end = result.err.find('\n', start);
        if (end == std::string::npos)
            end = result.err.size();
        std::string line = result.err.substr(start, end - start);
        if (line.compare(0, 7, "nporx: ") == 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void set_env(HostRun *run, const std::string &name, const std::string &value)
{
    for (auto &entry : run->env)
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    run->env.push_back({name, value});
}

std::string plugin_dir()
{
    std::string so = nporx_so_path();
    return so.substr(0, so.rfind('/'));
}

// What the case puts where the plug-in looks for the engine.
enum class Made { NOTHING, FILE, DIRECTORY, LINK_TO_NOTHING };

struct ReasonCase {
    const char *name;
    Made made;
    // The file's text and mode, for Made::FILE.
    const char *engine_text;
    int engine_mode;
    // What the plug-in is told where to look, and so where the case puts
    // the engine: "ORX_PLUGIN" ({HOME}/engines/orxeng, named outright),
    // "ORXROOT" ({ROOT}/orxeng) or "" (no variable: the default places, the
    // engine put at the one below {HOME}).
    const char *where;
    int pages; // full pages, each a failed start unless the engine runs
    // The expected lines; {ENGINE} stands for the engine's path, {HOME} and
    // {PLUGIN_DIR} for those folders, {ROOT} for the folder ORXROOT names.
    std::vector<std::string> expected;
};

void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

const char *const tail = "; one installed now is found when the browser starts again";

const ReasonCase reason_cases[] = {
    {"ExecvFailsWithItsError", Made::NOTHING, nullptr, 0, "ORX_PLUGIN", 1,
     {"nporx: execv {ENGINE} failed: No such file or directory"}},
    {"NotExecutable", Made::FILE, "#!/bin/sh\nexit 0\n", 0644, "ORX_PLUGIN", 1,
     {"nporx: execv {ENGINE} failed: Permission denied; it is not executable (mode 0644)"}},
    {"EndsWithAnExitStatus", Made::FILE, "#!/bin/sh\nexit 3\n", 0755, "ORX_PLUGIN", 1,
     {"nporx: the engine {ENGINE} ended within 100 ms with exit status 3"}},
    {"EndsByASignal", Made::FILE, "#!/bin/sh\nkill -KILL $$\n", 0755, "ORX_PLUGIN", 1,
     {"nporx: the engine {ENGINE} ended within 100 ms by signal 9 (Killed)"}},
    {"NotInstalledUnderOrxroot", Made::NOTHING, nullptr, 0, "ORXROOT", 2,
     {std::string("nporx: the engine orxeng is not installed; searched only {ROOT}/orxeng, since "
                  "ORXROOT is set") + tail}},
    {"NotExecutableUnderOrxroot", Made::FILE, "#!/bin/sh\nexit 0\n", 0640, "ORXROOT", 2,
     {std::string("nporx: the engine orxeng cannot run: {ROOT}/orxeng is not executable (mode "
                  "0640); searched only {ROOT}/orxeng, since ORXROOT is set") + tail}},
    {"NotInstalledAnywhere", Made::NOTHING, nullptr, 0, "", 2,
     {std::string("nporx: the engine orxeng is not installed; searched, in order: "
                  "{PLUGIN_DIR}/orxeng, {HOME}/ORXClient/linuxarm/orxeng, "
                  "/usr/lib/ORXClient/orxeng") + tail}},
    {"ADirectoryAtADefaultPlace", Made::DIRECTORY, nullptr, 0, "", 1,
     {std::string("nporx: the engine orxeng cannot run: {ENGINE} is a directory; searched, in "
                  "order: {PLUGIN_DIR}/orxeng, {ENGINE}, /usr/lib/ORXClient/orxeng") + tail}},
    {"ALinkToNothingAtADefaultPlace", Made::LINK_TO_NOTHING, nullptr, 0, "", 1,
     {std::string("nporx: the engine orxeng cannot run: {ENGINE} is a symbolic link to nothing; "
                  "searched, in order: {PLUGIN_DIR}/orxeng, {ENGINE}, /usr/lib/ORXClient/orxeng") +
      tail}},
};

std::string with_places(std::string line, const std::vector<std::pair<std::string, std::string>> &places)
{
    for (const auto &place : places)
        for (size_t at; (at = line.find(place.first)) != std::string::npos;)
            line.replace(at, place.first.size(), place.second);
    return line;
}

class HostStartReasons : public ::testing::TestWithParam<ReasonCase> {
protected:
    PrivateXServer server_;
    TempDir home_;
};

TEST_P(HostStartReasons, NameTheirCauseOnceOnStandardError)
{
    const ReasonCase &c = GetParam();
    ASSERT_TRUE(server_.ok()) << "could not start a private Xvfb";
    // An engine installed on this machine is hidden from the host, so that
    // the search finds none where the case puts none.
    std::string why;
    if (!hide_installed_folder("/usr/lib/ORXClient", &why))
        GTEST_SKIP() << why;
    std::string where = c.where;
    std::string root = home_.mkdir("root");
    std::string engine_name = where == "ORX_PLUGIN" ? "engines/orxeng"
                              : where == "ORXROOT"  ? "root/orxeng"
                                                    : "ORXClient/linuxarm/orxeng";
    std::string engine = home_.file(engine_name);
    if (c.made == Made::FILE) {
        home_.write(engine_name, c.engine_text, c.engine_mode);
    } else if (c.made == Made::DIRECTORY) {
        home_.mkdir(engine_name);
    } else if (c.made == Made::LINK_TO_NOTHING) {
        home_.mkdir(engine_name.substr(0, engine_name.rfind('/')));
        ASSERT_EQ(symlink(home_.file("no-such-engine").c_str(), engine.c_str()), 0);
    }

    std::vector<std::string> args;
    for (int i = 0; i < c.pages; i++)
        args.insert(args.end(), {"--full", sample_file()});
    args.insert(args.end(), {"--time-limit", "600"});
    HostRun run = plugin_host_run(args, server_.name(), home_.path(), home_.file("engine.log"));
    if (where == "ORX_PLUGIN") {
        set_env(&run, "ORX_PLUGIN", engine);
    } else {
        run.unset_env.push_back("ORX_PLUGIN");
        if (where == "ORXROOT")
            set_env(&run, "ORXROOT", root);
        else
            run.unset_env.push_back("ORXROOT");
    }
    if (where != "ORXROOT")
        for (auto it = run.env.begin(); it != run.env.end();)
            it = it->first == "ORXROOT" ? run.env.erase(it) : it + 1;
    HostResult result = run_host(run);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();

    std::vector<std::string> expected;
    for (const std::string &line : c.expected)
        expected.push_back(with_places(line, {{"{ENGINE}", engine},
                                              {"{ROOT}", root},
                                              {"{PLUGIN_DIR}", plugin_dir()},
                                              {"{HOME}", home_.path()}}));
    EXPECT_EQ(plugin_lines(result), expected) << result.transcript();
}

INSTANTIATE_TEST_SUITE_P(, HostStartReasons, ::testing::ValuesIn(reason_cases),
                         [](const ::testing::TestParamInfo<ReasonCase> &info) {
                             return std::string(info.param.name);
                         });

// Starts that work, and a session's normal end, print nothing there.
TEST(HostStartReasonsNormalRun, PrintsNothing)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    HostResult result = run_host(plugin_host_run(
        {"--full", sample_file(), "--embed", sample_file(), "--click", "0@200", "--time-limit",
         "1200"},
        server.name(), home.path(), home.file("engine.log")));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_GE(result.find_prefix("engine: "), 0) << result.transcript();
    EXPECT_EQ(plugin_lines(result), std::vector<std::string>{}) << result.transcript();
}

// A full page in a browser without a status line: its window shows why the
// start failed, in the words of the resource file, readable whole, and a
// click on it tries again; the start that works then wipes the text (the
// engine has a window of its own).
TEST(HostStartReasonsFullPage, ShownInItsWindowAndAClickTriesAgain)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    std::string tried = home.file("tried");
    std::string engine = home.write("engines/orxeng",
                                    "#!/bin/sh\nif [ -e " + tried + " ]; then exec " +
                                        nporx_engine_path() + " \"$@\"; fi\ntouch " + tried +
                                        "\nexit 2\n",
                                    0755);
    std::string failed = home.file("failed.png"), started = home.file("started.png");
    HostRun run = plugin_host_run({"--full", sample_file(), "--full-window", "--no-status",
                                   "--screenshot", failed + "@400", "--click", "0@500",
                                   "--screenshot", started + "@1400", "--time-limit", "1600"},
                                  server.name(), home.path(), home.file("engine.log"));
    set_env(&run, "ORX_PLUGIN", engine);
    HostResult result = run_host(run);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();

    Display *display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(area_shows_text(result, failed, display,
                              "The remote session could not be started; click here to try again"),
              "")
        << result.transcript();
    EXPECT_EQ(result.find_prefix("status: "), -1) << "a status line without NPN_Status";
    EXPECT_GE(result.find_prefix("engine: "), 0) << "the click started no engine\n"
                                                 << result.transcript();
    EXPECT_EQ(area_shows_text(result, started, display, ""), "");
    XCloseDisplay(display);
    EXPECT_EQ(plugin_lines(result),
              std::vector<std::string>{"nporx: the engine " + engine +
                                       " ended within 100 ms with exit status 2"});
}

} // namespace
