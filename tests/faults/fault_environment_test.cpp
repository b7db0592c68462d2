// A broken environment in the host: "HOME" unset, empty, unreadable, naming
// a file or a folder that does not exist; and every variable the plug-in
// reads ("HOME", "ORX_PLUGIN", "ORXROOT", "TARVIK_SESSION_ID") 5,000
// characters long, one at a time and all at once. The host lives through
// each, gives every block and object back, the connection file lands where
// it can be written and the engine starts whenever it can be found.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_host_test.h"
#include "support/test_env.h"

namespace {

const size_t kLong = 5000;

std::string long_path() { return "/" + std::string(kLong - 1, 'x'); }

// The folder the engine's -file argument lies in; empty without an engine.
std::string copy_folder(const std::string &log)
{
    for (const EngineEvent &e : read_engine_log(log)) {
        if (e.event != "start")
            continue;
        std::string::size_type at = e.rest.find("-file ");
        if (at == std::string::npos)
            return "";
        std::string path = e.rest.substr(at + 6);
        return path.substr(0, path.rfind('/'));
    }
    return "";
}

// The home has no .ORXClient: the copies go to /tmp unless a case's HOME
// says otherwise.
class EnvironmentFault : public PrivateHostTest {
protected:
    EnvironmentFault() : PrivateHostTest(CopiesFolder::absent) {}
    void SetUp() override
    {
        PrivateHostTest::SetUp();
        // A page: the connection file and a script that asks the object.
        home_.write("page.orx", read_file(nporx_data_dir() + "/sample.orx"));
        home_.write("page.js", "print(plugin.IsPassThrough());\n");
    }

    HostResult play(const std::vector<std::pair<std::string, std::string>> &env,
                    const std::vector<std::string> &unset = {})
    {
        HostRun run = host_run({"--full", home_.file("page.orx"), "--time-limit", "700"}, nullptr);
        for (const auto &e : env) {
            for (auto it = run.env.begin(); it != run.env.end();)
                it = it->first == e.first ? run.env.erase(it) : it + 1;
            run.env.push_back(e);
        }
        run.unset_env = {"ORX_PLUGIN", "TARVIK_SESSION_ID"};
        for (const std::string &name : unset) {
            for (auto it = run.env.begin(); it != run.env.end();)
                it = it->first == name ? run.env.erase(it) : it + 1;
            run.unset_env.push_back(name);
        }
        return run_host(run);
    }

    static void expect_clean_end(const HostResult &result)
    {
        EXPECT_EQ(result.exit_code, 0) << result.transcript();
        EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
        EXPECT_GE(result.find("objects: 0"), 0) << result.transcript();
    }
};

// --- HOME ---------------------------------------------------------------------

struct HomeCase {
    const char *name;
    enum { UNSET, EMPTY, UNREADABLE, A_FILE, MISSING } kind;
};

void PrintTo(const HomeCase &c, std::ostream *os) { *os << c.name; }

class FaultHome : public EnvironmentFault, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(FaultHome, CopyGoesWhereItCanAndTheEngineStarts)
{
    const HomeCase &c = GetParam();
    std::string home;
    switch (c.kind) {
    case HomeCase::UNSET:
        break;
    case HomeCase::EMPTY:
        home = "";
        break;
    case HomeCase::UNREADABLE:
        home = home_.mkdir("home");
        home_.mkdir("home/.ORXClient");
        chmod(home.c_str(), 0);
        break;
    case HomeCase::A_FILE:
        home = home_.write("home-file", "not a folder\n");
        break;
    case HomeCase::MISSING:
        home = home_.file("no-such-home");
        break;
    }
    HostResult result = c.kind == HomeCase::UNSET ? play({}, {"HOME"}) : play({{"HOME", home}});
    if (c.kind == HomeCase::UNREADABLE)
        chmod(home.c_str(), 0755);

    expect_clean_end(result);
    EXPECT_GE(result.find("destroystream: 0 reason 0 -> 0"), 0) << result.transcript();
    // The home folder's copy place only when this user can write there
    // (root can, whatever the mode); otherwise /tmp.
    std::string own = home + "/.ORXClient";
    bool home_usable = c.kind == HomeCase::UNREADABLE && access(own.c_str(), W_OK) == 0;
    EXPECT_EQ(copy_folder(log_), home_usable ? own : "/tmp") << read_file(log_);
}

const HomeCase home_cases[] = {
    {"Unset", HomeCase::UNSET},        {"Empty", HomeCase::EMPTY},
    {"Unreadable", HomeCase::UNREADABLE}, {"AFile", HomeCase::A_FILE},
    {"Missing", HomeCase::MISSING},
};

INSTANTIATE_TEST_SUITE_P(, FaultHome, ::testing::ValuesIn(home_cases),
                         [](const ::testing::TestParamInfo<HomeCase> &info) {
                             return std::string(info.param.name);
                         });

// --- variables of 5,000 characters ---------------------------------------------

struct LongCase {
    const char *name;
    std::vector<std::string> variables; // set to 5,000 characters each
    bool engine_starts;                 // found through ORXROOT still
};

void PrintTo(const LongCase &c, std::ostream *os) { *os << c.name; }

class FaultLongVariable : public EnvironmentFault,
                          public ::testing::WithParamInterface<LongCase> {};

TEST_P(FaultLongVariable, IsSkippedAndNothingOverruns)
{
    const LongCase &c = GetParam();
    std::vector<std::pair<std::string, std::string>> env;
    for (const std::string &name : c.variables)
        env.push_back({name, name == "TARVIK_SESSION_ID" ? std::string(kLong, '7') : long_path()});
    HostResult result = play(env);

    expect_clean_end(result);
    bool pass_through = false;
    for (const std::string &name : c.variables)
        pass_through = pass_through || name == "TARVIK_SESSION_ID";
    EXPECT_GE(result.find(std::string("script: 0 ") + (pass_through ? "true" : "false")), 0)
        << result.transcript();
    if (c.engine_starts) {
        EXPECT_GE(result.find("destroystream: 0 reason 0 -> 0"), 0) << result.transcript();
        // A home folder too long for the copy's name: the copy goes to /tmp.
        EXPECT_EQ(copy_folder(log_), "/tmp") << read_file(log_);
    } else {
        // An installation root too long to name the engine: no engine, and
        // the full page says so.
        EXPECT_GE(result.find("destroystream: 0 reason 0 -> 1"), 0) << result.transcript();
        EXPECT_TRUE(read_engine_log(log_).empty()) << read_file(log_);
        EXPECT_GE(result.find_prefix("status: \"The remote session cannot start"), 0)
            << result.transcript();
    }
}

const LongCase long_cases[] = {
    {"Home", {"HOME"}, true},
    {"OrxPlugin", {"ORX_PLUGIN"}, true},
    {"Orxroot", {"ORXROOT"}, false},
    {"TarvikSessionId", {"TARVIK_SESSION_ID"}, true},
    {"AllAtOnce", {"HOME", "ORX_PLUGIN", "ORXROOT", "TARVIK_SESSION_ID"}, false},
};

INSTANTIATE_TEST_SUITE_P(, FaultLongVariable, ::testing::ValuesIn(long_cases),
                         [](const ::testing::TestParamInfo<LongCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
