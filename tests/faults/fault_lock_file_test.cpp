// The browser lock file tampered with while the host holds it: removed,
// replaced by a symbolic link to another file, by a folder, or by another
// file of the same name. Whether the host ends with no session left (it
// would remove its lock file) or hands its session on (the next browser
// process then takes nothing whose lock file proves nothing), nothing is
// followed, removed or locked that is not the host's own lock file, and
// every process ends cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_host_test.h"
#include "support/test_env.h"

namespace {

const int kPatienceMs = 15000;

enum class Tamper { removed, link, folder, other_file };

struct LockFault {
    const char *name;
    Tamper tamper;
};

void PrintTo(const LockFault &f, std::ostream *os) { *os << f.name; }

const LockFault lock_faults[] = {
    {"Removed", Tamper::removed},
    {"ReplacedByALink", Tamper::link},
    {"ReplacedByAFolder", Tamper::folder},
    {"ReplacedByAnotherFile", Tamper::other_file},
};

class FaultLockFile : public PrivateHostTest, public ::testing::WithParamInterface<LockFault> {
protected:
    void SetUp() override
    {
        PrivateHostTest::SetUp();
        victim_ = home_.write("victim", "not a lock file\n", 0644);
    }

    HostRun run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--xerror-default", "--print-registry", "--embed",
                                   nporx_data_dir() + "/sample.orx:300x200"});
        return host_run(std::move(args));
    }

    // The lock file named on the newest engine's command line, once it runs.
    std::string wait_lock_path()
    {
        std::string path;
        wait_until(
            [&] {
                std::vector<EngineEvent> starts = engine_events(log_, "start");
                for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
                    path = start_argument(it->rest, "-browserLock");
                    if (!path.empty())
                        return true;
                }
                return false;
            },
            kPatienceMs);
        if (!path.empty())
            lock_files_.push_back(path);
        return path;
    }

    void tamper(const std::string &path, Tamper how)
    {
        ASSERT_EQ(unlink(path.c_str()), 0) << path;
        switch (how) {
        case Tamper::removed:
            break;
        case Tamper::link:
            ASSERT_EQ(symlink(victim_.c_str(), path.c_str()), 0);
            break;
        case Tamper::folder:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case Tamper::other_file: {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "another's\n", 10), 10);
            close(fd);
            break;
        }
        }
    }

    // What the tampering left is still there as it was made. A file of the
    // user's in the lock folder that names no running engine may be gone
    // instead, when a later browser settled it, but it is never written.
    void expect_untouched(const std::string &path, Tamper how, bool may_be_settled = false)
    {
        EXPECT_EQ(read_file(victim_), "not a lock file\n");
        struct stat st;
        bool there = lstat(path.c_str(), &st) == 0;
        switch (how) {
        case Tamper::removed:
            EXPECT_FALSE(there) << "a removed lock file is not made again";
            break;
        case Tamper::link:
            EXPECT_TRUE(!there || S_ISLNK(st.st_mode));
            break;
        case Tamper::folder:
            EXPECT_TRUE(there && S_ISDIR(st.st_mode)) << "the folder stays";
            break;
        case Tamper::other_file:
            if (may_be_settled && !there)
                break;
            EXPECT_TRUE(there && S_ISREG(st.st_mode)) << "another's file is not removed";
            EXPECT_EQ(read_file(path), "another's\n");
            break;
        }
    }

    static void expect_clean_end(const HostResult &result)
    {
        EXPECT_EQ(result.exit_code, 0) << result.transcript();
        EXPECT_EQ(result.err.find("X Error"), std::string::npos) << result.transcript();
        EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
    }

    std::string victim_;
};

// The session ends while the page is shown: at shut-down no session is left
// and the host lets go of its lock file.
TEST_P(FaultLockFile, NoSessionLeftAtShutdown)
{
    const LockFault &fault = GetParam();
    HostResult result;
    std::thread host([&] { result = run_host(run({"--click", "0@300", "--time-limit", "2000"})); });
    std::string lock = wait_lock_path();
    if (!lock.empty()) {
        tamper(lock, fault.tamper);
        end_engines(log_);
    }
    host.join();
    ASSERT_FALSE(lock.empty()) << result.transcript();
    expect_clean_end(result);
    EXPECT_EQ(result.starting("registry: none").size(), 2u) << result.transcript();
    expect_untouched(lock, fault.tamper);
}

// The page leaves with its engine running: the path goes into the registry
// for the next browser process. A lock file tampered with no longer tells
// whether a living browser shows that engine: the next browser leaves it
// (and its entry) alone and takes nothing in the lock file's place.
TEST_P(FaultLockFile, HandedToTheNextBrowser)
{
    const LockFault &fault = GetParam();
    HostResult first;
    std::thread host([&] {
        first = run_host(run({"--click", "0@300", "--new-page", "1200:1600", "--time-limit",
                              "2000", "--keep-engines"}));
    });
    std::string lock = wait_lock_path();
    if (!lock.empty())
        tamper(lock, fault.tamper);
    host.join();
    ASSERT_FALSE(lock.empty()) << first.transcript();
    expect_clean_end(first);
    EXPECT_GE(first.find("registry: path \"" + lock + "\" entries 1"), 0) << first.transcript();

    auto moves = [&] {
        int n = 0;
        for (const EngineEvent &e : read_engine_log(log_))
            n += e.event == "move";
        return n;
    };
    int moved_before = moves();
    HostResult second = run_host(run({"--time-limit", "1500", "--keep-engines"}));
    expect_clean_end(second);
    EXPECT_EQ(moves(), moved_before) << "an engine whose lock file proves nothing is taken\n"
                                     << read_file(log_);
    std::vector<std::string> registry = second.starting("registry: path ");
    ASSERT_EQ(registry.size(), 2u) << second.transcript();
    EXPECT_EQ(registry[1], "registry: path \"" + lock + "\" entries 1") << second.transcript();
    expect_untouched(lock, fault.tamper, true);
}

INSTANTIATE_TEST_SUITE_P(, FaultLockFile, ::testing::ValuesIn(lock_faults),
                         [](const ::testing::TestParamInfo<LockFault> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
