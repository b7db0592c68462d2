// The folders of the user's own, played with the host and the stand-in
// engine on an Xvfb of each test's own, in a /tmp of the test's own: a
// lock folder that is not the user's own (another user's, open to others, a
// symbolic link, a file) makes no lock file anywhere, and the sessions end
// with the browser, which says so once on standard error and on the status
// line; $XDG_RUNTIME_DIR holds the lock folder only when it is the user's
// own. A home folder of the copies that is not the user's own is passed
// over for /tmp, said once. And an engine's copy holds the bytes the stream
// delivered, whatever has happened to the instance's file's name or size
// since.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_log.h"
#include "support/handover_state.h"
#include "support/host_runner.h"
#include "support/private_host_test.h"
#include "support/test_env.h"

namespace {

const int kPatienceMs = 20000;
const uid_t kOtherUser = 65534;
const char kNoHandoverStatus[] =
    "status: \"Starting the remote session; it ends with this browser (no private folder for its "
    "lock file)\"";

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// The lines of standard error that contain the text.
std::vector<std::string> err_lines_with(const HostResult &result, const std::string &text)
{
    std::vector<std::string> found;
    size_t at = 0;
    while (at < result.err.size()) {
        size_t end = result.err.find('\n', at);
        std::string line = result.err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(text) != std::string::npos)
            found.push_back(line);
        at = end == std::string::npos ? result.err.size() : end + 1;
    }
    return found;
}

// Lock files an earlier build would have made, in /tmp itself.
std::vector<std::string> lock_files_in_tmp_itself()
{
    std::vector<std::string> found;
    for (const std::string &path : folder_files("/tmp"))
        if (path.size() == std::string("/tmp/nporx").size() + 6 && path.rfind("/tmp/nporx", 0) == 0)
            found.push_back(path);
    return found;
}

// At most the first length bytes of a file (a wrong copy may be huge).
std::string file_start(const std::string &path, size_t length)
{
    std::string bytes(length, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd >= 0 ? pread(fd, &bytes[0], length, 0) : -1;
    if (fd >= 0)
        close(fd);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

class UserFoldersTest : public PrivateHostTest {
protected:
    explicit UserFoldersTest(CopiesFolder copies = CopiesFolder::made) : PrivateHostTest(copies) {}
    void SetUp() override
    {
        PrivateHostTest::SetUp();
        if (!HasFatalFailure() && !tmp_.ok())
            GTEST_SKIP() << "the lock folder is changed here only in a /tmp of the test's own, which "
                            "needs a mount namespace (root)";
    }
    // Two pages, each started by a click: every start of the run.
    HostRun two_starts() const
    {
        return host_run({"--embed", sample_file() + ":300x200", "--embed", sample_file() + ":300x200",
                         "--click", "0@300", "--click", "1@700", "--time-limit", "2000"});
    }
};

// --- the lock folder --------------------------------------------------------------

struct LockFolderCase {
    const char *name;
    // Puts something in the lock folder's place; "" when done, else why not.
    std::string (*make)(const std::string &folder, const std::string &home);
};

void PrintTo(const LockFolderCase &c, std::ostream *os) { *os << c.name; }

class UnusableLockFolder : public UserFoldersTest,
                           public ::testing::WithParamInterface<LockFolderCase> {};

// No lock file is made, in the folder, through it or in /tmp itself; every
// engine starts without one; standard error says why once; each page says
// on the status line that its session ends with the browser.
TEST_P(UnusableLockFolder, SessionsEndWithTheBrowserAndTheUserIsTold)
{
    const std::string folder = lock_folder();
    std::string why = GetParam().make(folder, home_.path());
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string linked = home_.file("linked");
    HostResult result = run_host(two_starts());
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    std::vector<EngineEvent> starts = engine_events(log_, "start");
    ASSERT_EQ(starts.size(), 2u) << read_file(log_);
    for (const EngineEvent &start : starts)
        EXPECT_EQ(start_argument(start.rest, "-browserLock"), "") << start.rest;
    std::vector<std::string> told = err_lines_with(result, folder);
    ASSERT_EQ(told.size(), 1u) << result.err;
    EXPECT_EQ(told[0].rfind("nporx: the folder " + folder + " ", 0), 0u) << told[0];
    EXPECT_NE(told[0].find("sessions end with this browser"), std::string::npos) << told[0];
    EXPECT_EQ(result.starting(kNoHandoverStatus).size(), 2u) << result.transcript();

    struct stat st;
    if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_EQ(folder_files(folder), std::vector<std::string>{}) << "a file was made in it";
    }
    EXPECT_EQ(folder_files(linked), std::vector<std::string>{}) << "a file was made through the link";
    EXPECT_EQ(lock_files_in_tmp_itself(), std::vector<std::string>{});
}

std::string folder_of_another_user(const std::string &folder, const std::string &)
{
    if (mkdir(folder.c_str(), 0700) != 0)
        return "no folder: " + std::string(strerror(errno));
    return chown(folder.c_str(), kOtherUser, kOtherUser) == 0 ? "" : "only root can give a folder away";
}

std::string folder_of_mode(const std::string &folder, mode_t mode)
{
    if (mkdir(folder.c_str(), 0700) != 0 || chmod(folder.c_str(), mode) != 0)
        return "no folder: " + std::string(strerror(errno));
    return "";
}

const LockFolderCase lock_folder_cases[] = {
    {"MadeByAnotherUser", folder_of_another_user},
    {"OpenToTheGroup", [](const std::string &f, const std::string &) { return folder_of_mode(f, 0750); }},
    {"OpenToEveryone", [](const std::string &f, const std::string &) { return folder_of_mode(f, 0755); }},
    {"WritableByEveryone", [](const std::string &f, const std::string &) { return folder_of_mode(f, 0777); }},
    {"ALinkToAFolderOfTheUsers",
     [](const std::string &f, const std::string &home) -> std::string {
         std::string target = home + "/linked";
         if (mkdir(target.c_str(), 0700) != 0 || symlink(target.c_str(), f.c_str()) != 0)
             return "no link: " + std::string(strerror(errno));
         return "";
     }},
    {"ARegularFile",
     [](const std::string &f, const std::string &) -> std::string {
         int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         if (fd < 0)
             return "no file: " + std::string(strerror(errno));
         close(fd);
         return "";
     }},
};

INSTANTIATE_TEST_SUITE_P(Places, UnusableLockFolder, ::testing::ValuesIn(lock_folder_cases),
                         [](const ::testing::TestParamInfo<LockFolderCase> &info) {
                             return std::string(info.param.name);
                         });

// $XDG_RUNTIME_DIR takes the lock folder only when it is an absolute path
// of a folder of the user's own with room for a lock file's path in the
// table's 64 bytes; else it is /tmp/nporx-<uid>, as without it.
TEST_F(UserFoldersTest, TheRuntimeFolderHoldsTheLockFolderOnlyWhenItIsTheUsersOwn)
{
    struct Case {
        const char *what;
        std::string runtime;
        mode_t mode;
        bool give_away;
        bool taken;
    };
    std::vector<Case> cases = {
        {"a folder of the user's own", home_.file("run"), 0700, false, true},
        {"a folder others may enter", home_.file("run-open"), 0755, false, false},
        {"a folder of another user", home_.file("run-other"), 0700, true, false},
        {"a relative path", "run-relative", 0700, false, false},
        {"a path too long for the table", home_.file(std::string(40, 'r')), 0700, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string made = c.runtime[0] == '/' ? c.runtime : home_.file(c.runtime);
        ASSERT_EQ(mkdir(made.c_str(), c.mode), 0) << made;
        ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
        if (c.give_away && chown(made.c_str(), kOtherUser, kOtherUser) != 0)
            GTEST_SKIP() << "only root can give a folder away";
        HostRun run = host_run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                "--time-limit", "1500"});
        run.env.push_back({"XDG_RUNTIME_DIR", c.runtime});
        HostResult result = run_host(run);
        ASSERT_EQ(result.exit_code, 0) << result.transcript();
        std::vector<EngineEvent> starts = engine_events(log_, "start");
        ASSERT_EQ(starts.size(), 1u) << read_file(log_);
        std::string lock = start_argument(starts[0].rest, "-browserLock");
        std::string expected_folder = c.taken ? made + "/nporx" : lock_folder();
        EXPECT_EQ(lock.rfind(expected_folder + "/nporx", 0), 0u) << lock;
        EXPECT_EQ(lock.size(), expected_folder.size() + 12) << lock;
        EXPECT_LT(lock.size(), 64u);
        if (c.taken) {
            struct stat st;
            ASSERT_EQ(lstat((made + "/nporx").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(folder_files(lock_folder()), std::vector<std::string>{});
        } else {
            EXPECT_FALSE(file_exists(made + "/nporx")) << "a lock folder was made in " << made;
        }
        EXPECT_EQ(result.err.find("nporx: the folder"), std::string::npos) << result.err;
        new_log();
    }
}

// --- the home folder of the copies --------------------------------------------

class HomeFolderTest : public UserFoldersTest {
protected:
    HomeFolderTest() : UserFoldersTest(CopiesFolder::absent) {}
};

// $HOME/.ORXClient open to others' writes, of another user, or a symbolic
// link to a folder of the user's: the instances' files and the engines'
// copies go to /tmp, none into or through it, and standard error says so
// once, in one line.
TEST_F(HomeFolderTest, AFolderNotTheUsersOwnIsPassedOverForTmp)
{
    const std::string folder = home_.file(".ORXClient");
    const std::string linked = home_.mkdir("linked");
    ASSERT_EQ(chmod(linked.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string (*make)(const std::string &folder, const std::string &linked);
    } cases[] = {
        {"a folder everyone may write",
         [](const std::string &f, const std::string &) -> std::string {
             return mkdir(f.c_str(), 0700) == 0 && chmod(f.c_str(), 0777) == 0 ? "" : "no folder";
         }},
        {"a folder of another user",
         [](const std::string &f, const std::string &) -> std::string {
             if (mkdir(f.c_str(), 0755) != 0)
                 return "no folder";
             return chown(f.c_str(), kOtherUser, kOtherUser) == 0 ? "" : "only root can give a folder away";
         }},
        {"a link to a folder of the user's",
         [](const std::string &f, const std::string &l) -> std::string {
             return symlink(l.c_str(), f.c_str()) == 0 ? "" : "no link";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why = c.make(folder, linked);
        if (!why.empty()) {
            ADD_FAILURE() << why;
            continue;
        }
        HostResult result = run_host(two_starts());
        ASSERT_EQ(result.exit_code, 0) << result.transcript();
        std::vector<EngineEvent> starts = engine_events(log_, "start");
        ASSERT_EQ(starts.size(), 2u) << read_file(log_);
        for (const EngineEvent &start : starts) {
            std::string copy = start_argument(start.rest, "-file");
            EXPECT_EQ(copy.rfind("/tmp/", 0), 0u) << copy;
            EXPECT_EQ(copy.find('/', 5), std::string::npos) << copy;
            std::string size;
            EXPECT_TRUE(find_engine_event(log_, start.pid, "file", &size));
            EXPECT_EQ(size, std::to_string(read_file(sample_file()).size()) + " bytes");
        }
        std::vector<std::string> told = err_lines_with(result, ".ORXClient");
        ASSERT_EQ(told.size(), 1u) << result.err;
        EXPECT_EQ(told[0].rfind("nporx: the folder " + folder + " ", 0), 0u) << told[0];
        EXPECT_NE(told[0].find("the connection files go to /tmp"), std::string::npos) << told[0];
        struct stat st;
        if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            EXPECT_EQ(folder_files(folder), std::vector<std::string>{});
        }
        EXPECT_EQ(folder_files(linked), std::vector<std::string>{}) << "a file was made through the link";
        if (unlink(folder.c_str()) != 0)
            rmdir(folder.c_str());
        new_log();
    }
}

// --- the copy and the instance's file -------------------------------------------

struct ReplacedCase {
    const char *name;
    // Does it to the instance's file at path; "" when done.
    std::string (*change)(const std::string &path);
};

void PrintTo(const ReplacedCase &c, std::ostream *os) { *os << c.name; }

class InstanceFileChanged : public UserFoldersTest,
                            public ::testing::WithParamInterface<ReplacedCase> {};

// Between the download's end and the click, something happens to the
// instance's file in the user's folder. The click's engine gets a copy of
// exactly the bytes the stream delivered, and the host runs on to the end
// of its time, its click's lines and the engine's window after it.
TEST_P(InstanceFileChanged, TheEngineGetsTheBytesTheStreamDelivered)
{
    const std::string delivered = read_file(sample_file());
    const std::string folder = home_.file(".ORXClient");
    RunningHost host(host_run({"--embed", sample_file() + ":300x200", "--click", "0@4000",
                               "--time-limit", "6000"}));
    ASSERT_TRUE(host.started());
    ASSERT_NE(host.wait_for_line("destroystream: 0", kPatienceMs), "");
    std::vector<std::string> files = folder_files(folder);
    ASSERT_EQ(files.size(), 1u) << "the instance's file is not in the user's folder";
    ASSERT_EQ(read_file(files[0]), delivered);
    std::string why = GetParam().change(files[0]);
    ASSERT_EQ(why, "");
    ASSERT_EQ(host.wait_for_line("click: ", 0), "") << "the click came before the change: too slow a machine";

    pid_t engine = 0;
    std::string copy, copied;
    bool got = wait_until(
        [&] {
            std::vector<EngineEvent> starts = engine_events(log_, "start");
            if (starts.empty())
                return false;
            engine = starts[0].pid;
            copy = start_argument(starts[0].rest, "-file");
            copied = file_start(copy, delivered.size() + 1);
            return find_engine_event(log_, engine, "window");
        },
        kPatienceMs);
    HostResult result = host.wait();
    ASSERT_TRUE(got) << "no engine started\n" << result.transcript() << read_file(log_);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_GE(result.find("end: time-limit"), 0) << result.transcript();
    std::string size;
    EXPECT_TRUE(find_engine_event(log_, engine, "file", &size));
    EXPECT_EQ(size, std::to_string(delivered.size()) + " bytes") << "the copy's size";
    EXPECT_EQ(copied, delivered) << "the copy does not hold the delivered bytes: " << copy;
    int click = result.find_prefix("click: 0");
    EXPECT_GE(click, 0) << result.transcript();
    EXPECT_GT(result.find_prefix("engine: " + std::to_string(engine) + " running", click), click)
        << result.transcript();
}

std::string rename_over(const std::string &path, const std::string &bytes, off_t size)
{
    std::string other = path.substr(0, path.rfind('/')) + "/replacement";
    int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return "no file";
    bool done = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                (size == 0 || ftruncate(fd, size) == 0);
    close(fd);
    return done && rename(other.c_str(), path.c_str()) == 0 ? "" : "no rename";
}

const off_t kTwoGigabytes = off_t(2) * 1024 * 1024 * 1024;

const ReplacedCase replaced_cases[] = {
    {"RenamedOverByAnotherConnectionFile",
     [](const std::string &path) {
         return rename_over(path, "host=attacker.example\nsession=theirs\n", 0);
     }},
    {"RenamedOverByATwoGigabyteSparseFile",
     [](const std::string &path) { return rename_over(path, "", kTwoGigabytes); }},
    {"GrownInPlaceToTwoGigabytes",
     [](const std::string &path) -> std::string {
         return truncate(path.c_str(), kTwoGigabytes) == 0 ? "" : "no truncate";
     }},
};

INSTANTIATE_TEST_SUITE_P(Changes, InstanceFileChanged, ::testing::ValuesIn(replaced_cases),
                         [](const ::testing::TestParamInfo<ReplacedCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
