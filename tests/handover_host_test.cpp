// Browser processes of one user that run side by side or one after another,
// played with the host and the stand-in engine on an Xvfb of each test's
// own: what a living process holds (its lock file, its sessions) is left to
// it by every other, whatever the table on the root window says, and taken
// by the next stream end once it has let go; what a process leaves when it
// crashes or quits without its shut-down (its lock file, a list of its
// files, the files themselves) stays while an engine needs it, and a later
// browser settles it once none does; and a window that a process parked is
// no longer in its save-set when another process shows it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "support/engine_log.h"
#include "support/handover_state.h"
#include "support/host_runner.h"
#include "support/left_sessions.h"
#include "support/private_host_test.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 20000;
// A page change that never comes back within a run.
const char kLeaveForGood[] = "99999";

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// An engine as its start line names it.
struct Started {
    pid_t pid = 0;
    std::string lock; // -browserLock
    std::string copy; // -file
};

// A file a lock file's text names, with the path it names.
struct Listed {
    std::string line;
    std::string path;
};

class HandoverHostTest : public PrivateHostTest {
protected:
    // The engine of the log's start line n (0 on); pid 0 while there is none.
    // (The clean-up removes the lock files the start lines name.)
    Started started(size_t n)
    {
        std::vector<EngineEvent> starts = engine_events(log_, "start");
        Started engine;
        if (n < starts.size()) {
            engine.pid = starts[n].pid;
            engine.lock = start_argument(starts[n].rest, "-browserLock");
            engine.copy = start_argument(starts[n].rest, "-file");
        }
        return engine;
    }
    // Waits for the engine of start line n, its window made and then hidden
    // under the root window (its page has gone).
    Started wait_detached(size_t n)
    {
        Started engine;
        wait_until(
            [&] {
                engine = started(n);
                Window top = engine.pid ? engine_top_window(log_, engine.pid) : None;
                return top != None && window_parent(display_, top) == DefaultRootWindow(display_);
            },
            kPatienceMs);
        return engine;
    }
    // A page of the sample file whose click starts its engine and which
    // then leaves for good, the engine detached, for the rest of the run.
    HostRun detached_session(const std::string &time_limit, std::vector<std::string> more = {}) const
    {
        std::vector<std::string> args = {"--embed", sample_file() + ":300x200", "--click", "0@300",
                                          "--new-page", std::string("1200:") + kLeaveForGood,
                                          "--time-limit", time_limit, "--keep-engines"};
        args.insert(args.end(), more.begin(), more.end());
        return host_run(args);
    }
    // The next browser with the sample file takes the engine back and starts
    // none; once the engine has ended, a last browser leaves nothing behind.
    void next_browser_takes_back(pid_t engine)
    {
        HostResult next = run_host(host_run({"--embed", sample_file() + ":300x200", "--time-limit",
                                             "3000", "--keep-engines"}));
        ASSERT_EQ(next.exit_code, 0) << next.transcript();
        EXPECT_TRUE(find_engine_event(log_, engine, "icc")) << read_file(log_);
        EXPECT_EQ(engine_events(log_, "start").size(), 1u) << read_file(log_);
        last_browser_clears_up();
    }
    // True while the engine's window is shown inside an area.
    bool shown(pid_t engine)
    {
        Window top = engine_top_window(log_, engine);
        Window parent = window_parent(display_, top);
        return parent != None && parent != DefaultRootWindow(display_) &&
               window_map_state(display_, top) == IsViewable;
    }
    // The session line the lock file of a process that keeps the engine
    // (for the sample file) holds.
    std::string session_of(pid_t engine)
    {
        uint32_t checksum = connection_checksum(read_file(sample_file()));
        return lock_session_line(engine, start_time_of(engine), checksum);
    }
    // The files a lock file's text names, as paths in the home's folder or
    // in /tmp.
    std::vector<Listed> listed_files(const std::string &text)
    {
        std::vector<Listed> files;
        size_t at = text.find('\n');
        while (at != std::string::npos && at + 1 < text.size()) {
            size_t end = text.find('\n', at + 1);
            std::string line = text.substr(at + 1, end - at - 1);
            if (line.size() > 9 && (line[0] == 'h' || line[0] == 't') && line[1] == ' ')
                files.push_back({line, (line[0] == 'h' ? home_.file(".ORXClient") : std::string("/tmp")) +
                                           "/" + line.substr(2, 6)});
            at = end;
        }
        return files;
    }
};

// --- a living process's share ----------------------------------------------------

// Browser A keeps a detached session while browser B, beside it, plays a
// page with the same file and starts its engine by a click. A lock file
// nobody holds names A's session too, as one of a process that ended
// before A took its engine over would. B takes nothing of A's (A's lock
// file keeps its text and its lock, A's engine gets no command and stays
// hidden) and starts an engine of its own, with a lock file of its own,
// which names only B's session when B ends.
TEST_F(HandoverHostTest, ALivingProcessesLockFileAndSessionAreLeftToIt)
{
    RunningHost a(detached_session("30000"));
    ASSERT_TRUE(a.started());
    Started engine_a = wait_detached(0);
    ASSERT_GT(engine_a.pid, 0) << read_file(log_);
    ASSERT_TRUE(wait_until([&] {
        return read_file(engine_a.lock).find(session_of(engine_a.pid)) != std::string::npos;
    }))
        << "A's lock file does not name its session:\n" << read_file(engine_a.lock);
    const std::string text_a = read_file(engine_a.lock);
    Window top_a = engine_top_window(log_, engine_a.pid);
    lock_files_.push_back(make_lock_file(display_tag(display_) + "\n" + session_of(engine_a.pid)));

    HostResult b = run_host(host_run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                      "--time-limit", "2500", "--keep-engines"}));
    ASSERT_EQ(b.exit_code, 0) << b.transcript();
    EXPECT_EQ(read_file(engine_a.lock), text_a) << "B changed A's lock file";
    EXPECT_TRUE(locked_by_other_process(engine_a.lock)) << "A no longer holds its lock file";
    EXPECT_FALSE(find_engine_event(log_, engine_a.pid, "icc")) << read_file(log_);
    EXPECT_FALSE(find_engine_event(log_, engine_a.pid, "move")) << read_file(log_);
    EXPECT_EQ(window_parent(display_, top_a), DefaultRootWindow(display_));
    EXPECT_EQ(window_map_state(display_, top_a), IsUnmapped);

    ASSERT_EQ(engine_events(log_, "start").size(), 2u) << "B started no engine of its own\n"
                                                      << read_file(log_);
    Started engine_b = started(1);
    EXPECT_TRUE(is_lock_path(engine_b.lock)) << engine_b.lock;
    EXPECT_NE(engine_b.lock, engine_a.lock);
    std::string size;
    EXPECT_TRUE(find_engine_event(log_, engine_b.pid, "file", &size));
    EXPECT_EQ(size, std::to_string(read_file(sample_file()).size()) + " bytes");
    std::string text_b = read_file(engine_b.lock);
    EXPECT_NE(text_b.find(session_of(engine_b.pid)), std::string::npos) << text_b;
    EXPECT_EQ(text_b.find("s " + std::to_string(engine_a.pid) + " "), std::string::npos) << text_b;
    for (const ConnectionEntry &entry : read_root_registry(display_).entries)
        EXPECT_NE(entry.engine_pid, engine_a.pid) << "B handed A's session on";
}

struct LetGoCase {
    const char *name;
    bool crash; // A is killed; else it ends with its shut-down
};

void PrintTo(const LetGoCase &c, std::ostream *os) { *os << c.name; }

class LetGo : public HandoverHostTest, public ::testing::WithParamInterface<LetGoCase> {};

// Browser A keeps a detached session; a client writes a table entry naming
// A's engine with the sample file's checksum and A's lock file. Browser B
// plays a page with that file: while A lives its stream end takes nothing,
// the entry stays and A's engine gets no command. A then lets go (it ends,
// or it is killed); B's next page, with the same file, takes the engine
// back into its area and holds the lock file the engine watches.
TEST_P(LetGo, TheEngineOfALockAnotherProcessHoldsIsTakenOnlyOnceItLetsGo)
{
    const LetGoCase &c = GetParam();
    RunningHost a(detached_session(c.crash ? "60000" : "6000"));
    ASSERT_TRUE(a.started());
    Started engine_a = wait_detached(0);
    ASSERT_GT(engine_a.pid, 0) << read_file(log_);
    const uint32_t crc = connection_checksum(read_file(sample_file()));
    write_root_registry(display_, engine_a.lock, {{0, engine_a.pid, crc}});

    RunningHost b(host_run({"--embed", sample_file() + ":300x200", "--new-page", "9000:9300",
                            "--time-limit", "13000", "--keep-engines"}));
    ASSERT_TRUE(b.started());
    ASSERT_NE(b.wait_for_line("destroystream: 0", kPatienceMs), "") << "B's first stream did not end";
    ASSERT_EQ(a.wait_for_line("end: ", 0), "")
        << "A ended before B's first stream did: the machine is too slow for this test";
    EXPECT_FALSE(find_engine_event(log_, engine_a.pid, "icc")) << read_file(log_);
    RootRegistry table = read_root_registry(display_);
    ASSERT_EQ(table.entries.size(), 1u) << "the entry of a held engine was taken off the server";
    EXPECT_EQ(table.entries[0].engine_pid, engine_a.pid);

    if (c.crash) {
        kill(a.pid(), SIGKILL);
    }
    HostResult first = a.wait();
    if (!c.crash) {
        ASSERT_EQ(first.exit_code, 0) << first.transcript();
    }
    EXPECT_FALSE(locked_by_other_process(engine_a.lock)) << "A's lock file is still held";
    ASSERT_NE(b.wait_for_line("page: back", kPatienceMs), "");
    bool held = wait_until([&] { return locked_by_other_process(engine_a.lock); }, kPatienceMs);
    bool taken = wait_until([&] { return shown(engine_a.pid); }, kPatienceMs);
    HostResult second = b.wait();
    ASSERT_EQ(second.exit_code, 0) << second.transcript();
    EXPECT_TRUE(held) << "B does not hold A's lock file once A let go\n" << second.transcript();
    EXPECT_TRUE(taken) << "A's engine does not come into B's page\n" << read_file(log_);
    EXPECT_TRUE(find_engine_event(log_, engine_a.pid, "icc")) << read_file(log_);
    EXPECT_EQ(engine_events(log_, "start").size(), 1u) << read_file(log_);
    last_browser_clears_up();
}

const LetGoCase let_go_cases[] = {
    {"WhenItEnds", false},
    {"WhenItIsKilled", true},
};

INSTANTIATE_TEST_SUITE_P(Holders, LetGo, ::testing::ValuesIn(let_go_cases),
                         [](const ::testing::TestParamInfo<LetGoCase> &info) {
                             return std::string(info.param.name);
                         });

// --- what a crash leaves --------------------------------------------------------

struct DeadCase {
    const char *name;
    std::vector<std::string> crashing; // "SAMPLE" stands for the sample file
    bool arriving;                     // the instance's file was still arriving
};

void PrintTo(const DeadCase &c, std::ostream *os) { *os << c.name; }

class DeadLock : public HandoverHostTest, public ::testing::WithParamInterface<DeadCase> {};

// A browser that never loaded the table (only a full page, or killed
// before its first stream ended) is killed. Its lock file names what it
// made; once its engines have ended (killed: they remove nothing), a later
// browser, with a full page or an embedded one, removes every listed file
// and then the lock file.
TEST_P(DeadLock, ALaterBrowserSettlesItOnceItsEnginesEnded)
{
    const DeadCase &c = GetParam();
    const std::pair<const char *, std::vector<std::string>> later_browsers[] = {
        {"an embedded page", {"--embed", sample_file() + ":300x200", "--time-limit", "800"}},
        {"a full page", {"--full", sample_file(), "--time-limit", "800"}},
    };
    for (const auto &later : later_browsers) {
        SCOPED_TRACE(later.first);
        std::vector<std::string> args = c.crashing;
        for (std::string &arg : args)
            if (arg == "SAMPLE")
                arg = sample_file();
        args.insert(args.end(), {"--time-limit", "8000"});
        HostResult crashed = run_host(host_run(args));
        ASSERT_GE(crashed.find("kill: self"), 0) << crashed.transcript();
        std::vector<std::string> locks = lock_files_in_folder();
        ASSERT_EQ(locks.size(), 1u) << "the crashed browser left no lock file";
        const std::string lock = locks[0];
        lock_files_.push_back(lock);
        const std::string text = read_file(lock);
        EXPECT_EQ(text.rfind("-\n", 0), 0u) << "the table was never loaded:\n" << text;
        std::vector<Listed> files = listed_files(text);
        ASSERT_EQ(files.size(), c.arriving ? 1u : 2u) << text;
        for (const Listed &file : files)
            EXPECT_TRUE(file_exists(file.path)) << file.line;
        if (c.arriving) {
            EXPECT_NE(files[0].line.find(" - 0 0"), std::string::npos) << "a file still arriving: " << text;
        }
        kill_engines_hard(log_);

        HostResult settling = run_host(host_run(later.second));
        ASSERT_EQ(settling.exit_code, 0) << settling.transcript();
        EXPECT_FALSE(file_exists(lock)) << "the dead lock file stays:\n" << text;
        for (const Listed &file : files)
            EXPECT_FALSE(file_exists(file.path)) << "a listed file stays: " << file.line;
        EXPECT_EQ(file_lists_in_folder(), std::vector<std::string>{});
        new_log();
    }
}

const DeadCase dead_cases[] = {
    {"OfAFullPage", {"--full", "SAMPLE", "--kill-at", "1500"}, false},
    {"OfAPageKilledWhileItsFileArrived",
     {"--embed", "SAMPLE", "--block-size", "16", "--stream-pause", "40@60000", "--kill-at", "1000"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Crashes, DeadLock, ::testing::ValuesIn(dead_cases),
                         [](const ::testing::TestParamInfo<DeadCase> &info) {
                             return std::string(info.param.name);
                         });

// --- an exit without the shut-down -----------------------------------------------

// A browser quits without NP_Shutdown while its session waits detached: its
// lock file stays, unheld, naming the session, and the next browser takes
// the engine back.
TEST_F(HandoverHostTest, AnExitWithoutShutdownKeepsTheLockFileThatNamesASession)
{
    HostResult quit = run_host(detached_session("2500", {"--no-shutdown"}));
    ASSERT_EQ(quit.exit_code, 0) << quit.transcript();
    Started engine = started(0);
    ASSERT_GT(engine.pid, 0) << read_file(log_);
    ASSERT_TRUE(is_engine_process(engine.pid));
    EXPECT_TRUE(file_exists(engine.lock)) << "the lock file of a detached session went";
    EXPECT_NE(read_file(engine.lock).find(session_of(engine.pid)), std::string::npos)
        << read_file(engine.lock);
    EXPECT_FALSE(locked_by_other_process(engine.lock));
    next_browser_takes_back(engine.pid);
}

// Browser A ends with its session handed on; browser B, with a page of
// another file, takes A's session in at its stream end and quits without
// NP_Shutdown: the lock file A's engine watches stays, unheld, naming A's
// session, B's own goes, and a third browser with A's file takes A's engine
// back.
TEST_F(HandoverHostTest, AnExitWithoutShutdownKeepsTheLockFileThroughWhichItHeldSessions)
{
    std::string other = home_.write("other.orx", read_file(sample_file()) + "; another session\n");
    HostResult a = run_host(detached_session("2500"));
    ASSERT_EQ(a.exit_code, 0) << a.transcript();
    Started engine_a = started(0);
    ASSERT_TRUE(is_engine_process(engine_a.pid)) << read_file(log_);

    RunningHost b(host_run({"--embed", other + ":300x200", "--time-limit", "2000", "--no-shutdown"}));
    ASSERT_TRUE(b.started());
    bool held = wait_until([&] { return locked_by_other_process(engine_a.lock); }, kPatienceMs);
    HostResult quit = b.wait();
    ASSERT_EQ(quit.exit_code, 0) << quit.transcript();
    ASSERT_TRUE(held) << "B did not take A's session in\n" << quit.transcript();
    EXPECT_TRUE(file_exists(engine_a.lock)) << "the lock file of A's session went with B";
    std::string text = read_file(engine_a.lock);
    EXPECT_EQ(text.rfind(display_tag(display_) + "\n", 0), 0u) << "not this display's:\n" << text;
    EXPECT_NE(text.find(session_of(engine_a.pid)), std::string::npos) << text;
    EXPECT_FALSE(locked_by_other_process(engine_a.lock));
    EXPECT_EQ(lock_files_in_folder(), std::vector<std::string>{engine_a.lock})
        << "B's own lock file names nothing and stays";
    next_browser_takes_back(engine_a.pid);
}

// A full page's engine outlives its browser, which ends with or without
// NP_Shutdown: no session is handed on, so the lock file goes, and a list
// of files (files and the lock file's six letters) stands in for it,
// naming the engine's copy. Once that engine has ended a later browser
// removes the copy and the list.
TEST_F(HandoverHostTest, AListOfFilesOutlivesAFullPagesBrowserUntilItsEngineEnds)
{
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "with NP_Shutdown" : "without NP_Shutdown");
        std::vector<std::string> args = {"--full", sample_file(), "--time-limit", "1500",
                                         "--keep-engines"};
        if (!shutdown)
            args.push_back("--no-shutdown");
        HostResult quit = run_host(host_run(args));
        ASSERT_EQ(quit.exit_code, 0) << quit.transcript();
        Started engine = started(0);
        ASSERT_TRUE(is_engine_process(engine.pid)) << read_file(log_);
        EXPECT_FALSE(file_exists(engine.lock)) << "a lock file that hands no session on stays";
        std::vector<std::string> lists = file_lists_in_folder();
        ASSERT_EQ(lists.size(), 1u) << "no list of files stands in for the lock file";
        EXPECT_EQ(lists[0].substr(lists[0].size() - 6), engine.lock.substr(engine.lock.size() - 6));
        std::string list = read_file(lists[0]);
        std::vector<Listed> files = listed_files(list);
        ASSERT_EQ(files.size(), 1u) << list;
        EXPECT_EQ(list.rfind("-\n", 0), 0u) << list;
        EXPECT_EQ(files[0].path, engine.copy) << list;
        EXPECT_NE(files[0].line.find(" " + std::to_string(engine.pid) + " " +
                                     std::to_string(start_time_of(engine.pid))),
                  std::string::npos)
            << list;
        EXPECT_TRUE(file_exists(engine.copy));

        /* While the engine runs its copy and the list stay. */
        HostResult early = run_host(host_run({"--embed", sample_file() + ":300x200", "--time-limit", "800"}));
        ASSERT_EQ(early.exit_code, 0) << early.transcript();
        EXPECT_TRUE(file_exists(engine.copy)) << "the copy of a running engine went";
        EXPECT_EQ(file_lists_in_folder(), lists);

        kill_engines_hard(log_);
        HostResult later = run_host(host_run({"--embed", sample_file() + ":300x200", "--time-limit", "800"}));
        ASSERT_EQ(later.exit_code, 0) << later.transcript();
        EXPECT_FALSE(file_exists(engine.copy)) << "the ended engine's copy stays";
        EXPECT_EQ(file_lists_in_folder(), std::vector<std::string>{}) << "the list stays";
        EXPECT_EQ(lock_files_in_folder(), std::vector<std::string>{});
        new_log();
    }
}

// --- the save-set ------------------------------------------------------------------

// Browser A shuts its plug-in down after each page (as the standalone player
// does) and runs on after its page has gone: the engine, parked at the root
// window, is handed on. Browser B takes it into its area. When A's
// connection closes afterwards the window stays where B put it, shown: A's
// save-set no longer holds it.
TEST_F(HandoverHostTest, AParkedWindowStaysInTheAreaThatTookItWhenItsFormerBrowserCloses)
{
    RunningHost a(host_run({"--embed", sample_file() + ":300x200", "--click", "0@300", "--new-page",
                            std::string("1500:") + kLeaveForGood, "--init-per-instance",
                            "--time-limit", "60000", "--keep-engines"}));
    ASSERT_TRUE(a.started());
    /* A's own window: the top of the area's ancestors while the engine is
       shown there. */
    Window a_top = None;
    pid_t engine = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            engine = started(0).pid;
            if (!engine || !shown(engine))
                return false;
            Window root = DefaultRootWindow(display_);
            Window w = engine_top_window(log_, engine);
            for (Window p = window_parent(display_, w); p != None && p != root; p = window_parent(display_, w))
                w = p;
            a_top = w;
            return true;
        },
        kPatienceMs))
        << read_file(log_);
    ASSERT_NE(a.wait_for_line("shutdown: ", kPatienceMs), "") << "A did not shut its plug-in down";
    Window top = engine_top_window(log_, engine);
    ASSERT_EQ(window_parent(display_, top), DefaultRootWindow(display_)) << "the engine was not parked";

    RunningHost b(host_run({"--embed", sample_file() + ":320x180", "--time-limit", "60000",
                            "--keep-engines"}));
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(wait_until([&] { return shown(engine); }, kPatienceMs))
        << "B did not take the engine\n" << read_file(log_);
    Window area_b = window_parent(display_, top);

    kill(a.pid(), SIGKILL);
    a.wait();
    /* The server has closed A's connection once A's windows are gone. */
    ASSERT_TRUE(wait_until([&] { return window_parent(display_, a_top) == None; }, kPatienceMs));
    XSync(display_, False);
    EXPECT_EQ(window_parent(display_, top), area_b) << "A's connection took the window out of B's area";
    EXPECT_EQ(window_map_state(display_, top), IsViewable);
    EXPECT_FALSE(find_engine_event(log_, engine, "lost-window")) << read_file(log_);
}

} // namespace
