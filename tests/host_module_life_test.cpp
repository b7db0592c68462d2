// One browser process's life of the module, played in the host with the
// stand-in engine on an Xvfb of each test's own: browsers that exit right
// after NP_Shutdown without flushing their display, that initialize once per
// instance and shut down as often while other instances live, that exit
// without NP_Shutdown, that unload and load the library again while a
// session waits, and that unload it and run on. What the next browser
// process needs (the registry on the root window, the lock file it names)
// must be there once the host is gone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "handover/registry.h"
#include "support/engine_log.h"
#include "support/handover_state.h"
#include "support/host_runner.h"
#include "support/private_host_test.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// The engines the host saw running ("engine: <pid> running").
std::set<pid_t> engines_seen(const HostResult &result)
{
    std::set<pid_t> pids;
    for (const std::string &line : result.starting("engine: "))
        if (line.find(" running") != std::string::npos)
            pids.insert(static_cast<pid_t>(atoi(line.c_str() + 8)));
    return pids;
}

class HostModuleLifeTest : public PrivateHostTest {
protected:
    // The detached engines wait for the next browser process meanwhile.
    HostResult run(std::vector<std::string> args) { return run_host(host_run(std::move(args))); }

    // The lock files the engines were started with.
    std::set<std::string> engine_lock_files() const
    {
        std::set<std::string> paths;
        for (const EngineEvent &start : engine_events(log_, "start"))
            paths.insert(start_argument(start.rest, "-browserLock"));
        paths.erase("");
        return paths;
    }
};

struct LifeCase {
    const char *name;
    std::vector<std::string> args; // "SAMPLE" stands for the sample file
    size_t engines;
};

void PrintTo(const LifeCase &c, std::ostream *os) { *os << c.name; }

class HostShutdownTest : public HostModuleLifeTest,
                         public ::testing::WithParamInterface<LifeCase> {};

// The host ends with every session detached and kept: the next browser
// process finds all of them in the registry, and the lock file it names.
TEST_P(HostShutdownTest, TheRegistryAndItsLockFileOutliveTheHost)
{
    std::vector<std::string> args = GetParam().args;
    for (std::string &arg : args)
        if (arg.rfind("SAMPLE", 0) == 0)
            arg = sample_file() + arg.substr(6);
    HostResult result = run(args);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    std::set<pid_t> engines = engines_seen(result);
    ASSERT_EQ(engines.size(), GetParam().engines) << result.transcript();

    RootRegistry registry = read_root_registry(display_);
    for (const std::string &path : engine_lock_files())
        lock_files_.push_back(path);
    ASSERT_TRUE(registry.present) << "no registry on the root window\n" << result.transcript();
    lock_files_.push_back(registry.path);
    EXPECT_TRUE(file_exists(registry.path)) << "the registry names " << registry.path;
    EXPECT_EQ(engine_lock_files(), std::set<std::string>{registry.path});
    std::set<pid_t> recorded;
    for (const ConnectionEntry &entry : registry.entries) {
        EXPECT_EQ(entry.instance_id, 0) << "every session is detached";
        recorded.insert(entry.engine_pid);
    }
    EXPECT_EQ(recorded, engines) << result.transcript();
}

const LifeCase shutdown_cases[] = {
    {"ExitsRightAfterShutdown",
     {"--embed", "SAMPLE", "--click", "0@300", "--time-limit", "2000", "--keep-engines",
      "--exit-after-shutdown"},
     1},
    {"InitializesPerInstanceAndShutsDownWhileOthersLive",
     {"--embed", "SAMPLE:300x200", "--embed", "SAMPLE:300x200", "--init-per-instance", "--click",
      "0@300", "--click", "1@800", "--time-limit", "2500", "--keep-engines"},
     2},
    {"DoesBothAsTheStandalonePlayer",
     {"--embed", "SAMPLE:300x200", "--embed", "SAMPLE:300x200", "--init-per-instance", "--click",
      "0@300", "--click", "1@800", "--time-limit", "2500", "--keep-engines",
      "--exit-after-shutdown"},
     2},
};

INSTANTIATE_TEST_SUITE_P(Browsers, HostShutdownTest, ::testing::ValuesIn(shutdown_cases),
                         [](const ::testing::TestParamInfo<LifeCase> &info) {
                             return std::string(info.param.name);
                         });

// A browser that unloads the library after its shut-down and loads it again
// for the next page, three times, while the session waits between pages:
// each load takes the same engine and the same lock file over, and the
// process never holds more than one descriptor on that file.
TEST_F(HostModuleLifeTest, EveryReloadKeepsTheOneLockDescriptor)
{
    HostResult result = run({"--embed", sample_file(), "--click", "0@300", "--time-limit", "1500",
                             "--keep-engines", "--reload", "3"});
    for (const std::string &path : engine_lock_files())
        lock_files_.push_back(path);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_EQ(engines_seen(result).size(), 1u) << result.transcript();
    std::vector<std::string> counts = result.starting("lock-descriptors: ");
    ASSERT_EQ(counts.size(), 4u) << result.transcript();
    std::set<std::string> locks = engine_lock_files();
    ASSERT_EQ(locks.size(), 1u) << read_file(log_);
    for (const std::string &line : counts)
        EXPECT_EQ(line, "lock-descriptors: 1 \"" + *locks.begin() + "\"") << result.transcript();
    RootRegistry registry = read_root_registry(display_);
    EXPECT_TRUE(registry.present);
    EXPECT_EQ(registry.path, *locks.begin());
}

// A browser that unloads the library once its shut-down is done and runs
// on, the page still there: the plug-in leaves nothing registered with the
// toolkit (no timer, no input, no handler) that would call into its
// unloaded code, whatever it was doing when the page ended: an engine just
// started for one area, the other area idle, the engine kept running.
TEST_F(HostModuleLifeTest, AfterItsUnloadNothingOfThePluginRunsInTheBrowser)
{
    HostResult result = run({"--embed", sample_file() + ":300x200", "--embed",
                             sample_file() + ":300x200", "--click", "0@300", "--end-on",
                             "engine: ", "--keep-engines", "--run-after-unload", "2500"});
    ASSERT_EQ(result.term_signal, 0) << "the host died after the unload\n" << result.transcript();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    int shutdown = result.find("shutdown: 0");
    EXPECT_GT(shutdown, 0) << result.transcript();
    EXPECT_GT(result.find("unload: unmapped"), shutdown)
        << "the library's code is still there: the run proves nothing\n"
        << result.transcript();
    EXPECT_GE(result.find("end: after-unload"), 0) << result.transcript();
    EXPECT_EQ(engines_seen(result).size(), 1u) << result.transcript();
}

// A browser that exits without NP_Shutdown: its toolkit is closed and its
// functions are gone when the library's unload runs at the exit; the
// record the last NPP_Destroy left for a later release is not released
// through them.
TEST_F(HostModuleLifeTest, AnExitWithoutShutdownCallsNothingOfTheBrowser)
{
    HostResult result = run({"--embed", sample_file(), "--no-shutdown", "--time-limit", "800"});
    EXPECT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_GE(result.find_prefix("destroy: 0 -> 0"), 0) << result.transcript();
    EXPECT_EQ(result.find_prefix("shutdown:"), -1) << result.transcript();
    EXPECT_EQ(result.err.find("late-call:"), std::string::npos) << result.transcript();
    // No engine ran: nothing needs the browser's lock file once it is gone.
    if (tmp_.ok()) {
        EXPECT_EQ(lock_files_in_folder(), std::vector<std::string>{});
    }
}

} // namespace
