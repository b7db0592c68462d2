// An engine's pid outlives the engine: once it has ended and been reaped,
// the next process the system starts may get the same number. What the
// plug-in holds of an engine (a pidfd, or where the kernel has none, its
// /proc stat file held open and its start time) keeps that process from being taken for the
// engine or signalled in its place.
//
// The pid is made to come back in a pid namespace of the test's own, with
// its own /proc: there the test alone starts processes, and choosing the
// next pid (ns_last_pid) touches no other program of the machine.
//
// And a process counts as the user's engine only when it is wholly the
// user's: its user ids all the browser's, its group ids agreeing, its
// program no set-id one, and that program the engine (or, under a plain
// interpreter, its command line's first word). Another user's program named
// "orxeng", set-id or not, is neither taken nor held.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/process.h"
#include "engine/spawn.h"
#include "handover/files_left.h"
#include "session/held_engine.h"
#include "instance/records.h"
#include "support/engine_log.h"
#include "support/posers.h"
#include "support/signal_keeper.h"
#include "support/test_env.h"

namespace {

struct NamespaceRun {
    std::string skip_reason; // namespaces cannot be made here
    std::string output;      // what the body returned
};

// Runs body as the first process of a new pid namespace with a /proc of its
// own (a child of a child of the test); its text comes back. The first byte
// of the report says whether it ran ('R') or why not ('S').
NamespaceRun run_in_pid_namespace(const std::function<std::string()> &body)
{
    NamespaceRun run;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        run.output = std::string("no pipe for the report: ") + strerror(errno);
        return run;
    }
    pid_t outer = fork();
    if (outer == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            write_text(report[1], std::string("Scannot make a pid namespace (") + strerror(errno) +
                                     "); this test needs root");
            _exit(0);
        }
        pid_t first = fork();
        if (first == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                write_text(report[1], std::string("Scannot mount a /proc of its own (") +
                                         strerror(errno) + ")");
                _exit(0);
            }
            write_text(report[1], "R" + body());
            _exit(0); // no test framework teardown in the child
        }
        int status = 0;
        while (first > 0 && waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(report[1]);
    std::string text = read_text(report[0]);
    close(report[0]);
    int status = 0;
    while (outer > 0 && waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    if (text.empty())
        run.output = "the namespace's first process ended without a report";
    else if (text[0] == 'S')
        run.skip_reason = text.substr(1);
    else
        run.output = text.substr(1);
    return run;
}

// Makes pid the next one of the namespace.
bool set_last_pid(pid_t pid)
{
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text = std::to_string(pid - 1);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Starts a process of the test's on the pid the ended engine had: another
// program of the browser's user (named as given), keeping every signal sent
// to it pending. -1 when the pid did not come back.
pid_t start_on_pid(pid_t pid, const char *name)
{
    if (!set_last_pid(pid))
        return -1;
    pid_t other = start_signal_keeper(name);
    if (other != pid) {
        end_signal_keeper(other);
        return -1;
    }
    return other;
}

// The process on the ended engine's pid is neither taken for the engine
// nor signalled (it keeps every signal sent pending, so one sent would be
// seen at once); it and the engine's hold are let go after.
std::string taker_problems(PluginInstance *inst, pid_t other)
{
    std::string problems;
    if (engine_alive(inst))
        problems += "the process that took the pid was taken for the engine; ";
    engine_signal(inst, SIGTERM);
    if (signalled(other))
        problems += "the process that took the pid was signalled; ";
    end_signal_keeper(other);
    engine_release(inst);
    return problems;
}

// The story of one engine, told in the namespace: the problems found, or
// nothing.
std::string engine_ends_and_its_pid_comes_back(bool adopted, bool without_pidfd)
{
    PluginInstance inst;
    memset(&inst, 0, sizeof inst);
    inst.engine_pidfd = -1;
    pid_t engine = start_sleeper();
    if (engine <= 0)
        return "no engine stand-in started";
    if (adopted) {
        if (!engine_adopt(&inst, engine))
            return "the engine was not adopted";
    } else {
        engine_hold(&inst, engine, without_pidfd ? -1 : open_pidfd(engine));
    }
    std::string problems;
    if (!engine_alive(&inst))
        problems += "the running engine counts as ended; ";
    /* Its stat file always reads as ready: kept off the low descriptors
       a host may watch. */
    if (without_pidfd && inst.engine_stat_fd < 64)
        problems += "the stat descriptor is low (" + std::to_string(inst.engine_stat_fd) + "); ";

    const uint64_t engine_start = process_start_time(engine);
    end_child(engine);
    /* The process that takes the pid looks like an engine from outside
       (its command names orxeng): only what the plug-in holds tells it
       apart. A pid comes round again only after the whole pid space has
       been used: never within the clock tick a start time is counted in.
       The pid is taken again until the process on it started in a later
       tick. */
    pid_t other = -1;
    wait_until([&] {
        end_signal_keeper(other);
        other = start_on_pid(engine, "orxeng");
        return other < 0 || process_start_time(other) != engine_start;
    });
    if (other < 0)
        return problems + "the pid did not come back (" + strerror(errno) + ")";

    return problems + taker_problems(&inst, other);
}

struct HoldCase {
    const char *name;
    bool adopted;       // taken over from a saved record instead of started
    bool without_pidfd; // started as where the kernel gives none
};

void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class EngineIdentity : public ::testing::TestWithParam<HoldCase> {};

TEST_P(EngineIdentity, ProcessThatTookTheEndedEnginesPidIsNotSignalled)
{
    HoldCase hold = GetParam();
    NamespaceRun run = run_in_pid_namespace(
        [hold] { return engine_ends_and_its_pid_comes_back(hold.adopted, hold.without_pidfd); });
    if (!run.skip_reason.empty())
        GTEST_SKIP() << run.skip_reason;
    EXPECT_EQ(run.output, "");
}

const HoldCase hold_cases[] = {
    {"Started", false, false}, {"StartedWithoutPidfd", false, true}, {"Adopted", true, false}};

INSTANTIATE_TEST_SUITE_P(Cases, EngineIdentity, ::testing::ValuesIn(hold_cases),
                         [](const ::testing::TestParamInfo<HoldCase> &info) {
                             return std::string(info.param.name);
                         });

// Where a descriptor of this process links to, as /proc tells it.
std::string descriptor_link(int fd)
{
    char link[256];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, size_t(n)) : "";
}

// Whether fd is a pidfd, and of which process ("-1": one that has ended).
std::string pidfd_problems(int fd, const std::string &pid)
{
    if (fd < 0)
        return "no pidfd held; ";
    std::string problems;
    if (descriptor_link(fd) != "anon_inode:[pidfd]")
        problems += "the held descriptor " + std::to_string(fd) + " is " + descriptor_link(fd) +
                    ", not a pidfd; ";
    std::string held = proc_file_field("/proc/self/fdinfo/" + std::to_string(fd), "Pid");
    if (held != pid)
        problems += "the held pidfd is of pid " + held + ", not " + pid + "; ";
    return problems;
}

// On a kernel with pidfds, an engine started (as a launch starts it) or
// adopted is held by a pidfd of its process. Once the engine has ended the
// pidfd says so (pid -1) while its pid names another process that looks
// like an engine: whatever that process's start time, it is neither taken
// for the engine nor signalled.
std::string engine_held_by_a_pidfd(bool adopted)
{
    PluginInstance inst;
    memset(&inst, 0, sizeof inst);
    inst.engine_pidfd = -1;
    inst.engine_stat_fd = -1;
    pid_t engine = -1;
    if (adopted) {
        engine = start_sleeper();
        if (engine <= 0 || !engine_adopt(&inst, engine))
            return "no engine adopted";
    } else {
        char name[] = "orxeng", seconds[] = "3600";
        char *argv[] = {name, seconds, nullptr};
        SpawnResult started = spawn_engine("/bin/sleep", argv);
        if (started.pid <= 0 || started.exec_error)
            return "no engine started";
        engine = started.pid;
        engine_hold(&inst, started.pid, started.pidfd);
    }
    std::string problems = pidfd_problems(inst.engine_pidfd, std::to_string(engine));

    end_child(engine);
    pid_t other = start_on_pid(engine, "orxeng");
    if (other < 0) {
        engine_release(&inst);
        return problems + "the pid did not come back (" + strerror(errno) + ")";
    }
    if (inst.engine_pidfd >= 0)
        problems += pidfd_problems(inst.engine_pidfd, "-1");
    return problems + taker_problems(&inst, other);
}

class EngineHeldByPidfd : public ::testing::TestWithParam<HoldCase> {};

TEST_P(EngineHeldByPidfd, ItsEndIsToldFromTheProcessThatTakesItsPid)
{
    if (!kernel_has_pidfds())
        GTEST_SKIP() << "the kernel gives no pidfds";
    bool adopted = GetParam().adopted;
    NamespaceRun run = run_in_pid_namespace([adopted] { return engine_held_by_a_pidfd(adopted); });
    if (!run.skip_reason.empty())
        GTEST_SKIP() << run.skip_reason;
    EXPECT_EQ(run.output, "");
}

const HoldCase pidfd_cases[] = {{"Started", false, false}, {"Adopted", true, false}};

INSTANTIATE_TEST_SUITE_P(Cases, EngineHeldByPidfd, ::testing::ValuesIn(pidfd_cases),
                         [](const ::testing::TestParamInfo<HoldCase> &info) {
                             return std::string(info.param.name);
                         });

struct IdentityCase {
    const char *name;
    PoserProgram program;
    uid_t started_by; // 0: the test's own user, root
    const char *ids;  // as process_ids shows them once it runs
    uid_t browser;    // the user whose browser asks
    bool counts;      // taken for the engine
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

// Whether a browser of the given user takes the process for its engine and
// holds it: the answer of the identity check, then of an adoption (whose
// hold is let go again), as "engine" or "no engine" each.
std::string browser_verdict(pid_t pid, uid_t browser)
{
    auto verdict = [pid] {
        PluginInstance inst;
        memset(&inst, 0, sizeof inst);
        inst.engine_pidfd = -1;
        inst.engine_stat_fd = -1;
        std::string said = pid_is_engine(pid) ? "engine" : "no engine";
        bool adopted = engine_adopt(&inst, pid);
        engine_release(&inst);
        return said + ", " + (adopted ? "held" : "not held");
    };
    if (browser == getuid())
        return verdict();
    ChildRun run = run_in_child([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(browser, browser, browser) != 0 ||
            setresuid(browser, browser, browser) != 0)
            return std::string("cannot become user ") + std::to_string(browser);
        return verdict();
    });
    return run.text;
}

class EngineIdentityOfAProcess : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(EngineIdentityOfAProcess, OnlyTheUsersOwnEngineCounts)
{
    const IdentityCase &c = GetParam();
    SetIdPrograms set_id;
    if (!poser_unavailable(c.program, set_id).empty())
        GTEST_SKIP() << poser_unavailable(c.program, set_id);
    TempDir folder;
    std::string why;
    PoserRun run;
    run.command = poser_command(c.program, set_id, folder.write("connection.orx", "connection"), &why);
    ASSERT_FALSE(run.command.empty()) << why;
    run.user = c.started_by;
    run.ids = c.ids;
    /* An engine that makes no window in the test's time. */
    run.env = {{"ORXENG_WINDOW_DELAY_MS", "3600000"}};
    pid_t pid = start_poser(run, &why);
    ASSERT_GT(pid, 0) << why;
    const std::string expected = c.counts ? "engine, held" : "no engine, not held";
    EXPECT_EQ(browser_verdict(pid, c.browser), expected);
    if (!c.counts) {
        EXPECT_FALSE(signalled(pid)) << "the process was signalled";
    }
    end_signal_keeper(pid);
}

const IdentityCase identity_cases[] = {
    {"TheStandInEngine", PoserProgram::engine, 0, "0 0 0/0 0 0", 0, true},
    {"TheStandInEngineUnderItsLoader", PoserProgram::engine_under_loader, 0, "0 0 0/0 0 0", 0, true},
    {"APlainProgramNamedOrxeng", PoserProgram::sleep, 0, "0 0 0/0 0 0", 0, true},
    {"AnotherUsersProgram", PoserProgram::sleep, kOtherUser, "65534 65534 65534/65534 65534 65534", 0, false},
    {"ASetUidRootProgramAnotherUserStarted", PoserProgram::setuid_sleep, kOtherUser,
     "65534 0 0/65534 65534 65534", 0, false},
    {"ASetUidRootProgramThatTookAllOfRootsIds", PoserProgram::setuid_perl, kOtherUser,
     "0 0 0/65534 65534 65534", 0, false},
    {"ASetGidProgram", PoserProgram::setgid_sleep, 0, "0 0 0/0 65534 65534", 0, false},
    {"ASetGidProgramThatTookAllOfItsGroupsIds", PoserProgram::setgid_perl, 0, "0 0 0/65534 65534 65534", 0, false},
    {"ForAnotherUsersBrowserItsOwnProgram", PoserProgram::sleep, kOtherUser, "65534 65534 65534/65534 65534 65534",
     kOtherUser, true},
    {"ForAnotherUsersBrowserRootsProgram", PoserProgram::sleep, 0, "0 0 0/0 0 0", kOtherUser, false},
    {"ForAnotherUsersBrowserASetUidRootProgramItStarted", PoserProgram::setuid_sleep, kOtherUser,
     "65534 0 0/65534 65534 65534", kOtherUser, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineIdentityOfAProcess, ::testing::ValuesIn(identity_cases),
                         [](const ::testing::TestParamInfo<IdentityCase> &info) {
                             return std::string(info.param.name);
                         });

// The copies of the connection file are told by the engine's start time
// where no pidfd is held (an old kernel): a copy whose pid now names a
// process of the user that looks like an engine but started at another time
// belongs to an engine that has ended, and goes at the next sweep.
TEST(EngineCopies, ACopyGoesOnceItsPidNamesAProcessOfAnotherStartTime)
{
    TempDir folder;
    pid_t engine = start_sleeper();
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(is_engine_process(engine));
    const uint64_t own = process_start_time(engine);
    ASSERT_NE(own, 0u);
    const struct {
        const char *name;
        uint64_t start_time; // 0: read by the list itself
        bool kept;
    } cases[] = {
        {"its own start time, given", own, true},
        {"its own start time, read when tracked", 0, true},
        {"the start time of an earlier process with that pid", own - 1, false},
        {"the start time of a later process with that pid", own + 1, false},
    };
    std::vector<std::string> kept;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = folder.write("copy-" + std::to_string(n++), "connection");
        engine_file_track(engine, -1, c.start_time, copy.c_str(), 0);
        engine_files_sweep();
        EXPECT_EQ(file_exists(copy), c.kept)
            << (c.kept ? "the running engine's copy went" : "the copy stays for another process");
        if (file_exists(copy))
            kept.push_back(copy);
    }
    /* Once the engine has ended the copies it kept go too. */
    end_child(engine);
    engine_files_sweep();
    for (const std::string &copy : kept)
        EXPECT_FALSE(file_exists(copy)) << copy;
}

} // namespace
