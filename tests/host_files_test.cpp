// The connection file between the browser and the engines, played in the
// host with the stand-in engine on an Xvfb of each test's own: every start
// gets a whole copy that exists, even after an earlier engine removed its
// own; no copy outlives the engines that could read it; a click during the
// download starts the engine only once the file is complete; a second
// stream on the instance replaces the first; and on a machine whose only
// interface is the loopback a detached session is left where it is.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "persistence/checksum.h"
#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/netns.h"
#include "support/private_host_test.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 20000;

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

std::string bytes_line(const std::string &path)
{
    return std::to_string(read_file(path).size()) + " bytes";
}

// The checksum the registry keeps for a file's bytes.
uint32_t checksum_of(const std::string &bytes)
{
    CRC32Init();
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
    return FinishCRC32(StartCRC32(data, static_cast<int32_t>(bytes.size())));
}

class HostFilesTest : public PrivateHostTest {
protected:
    HostRun run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {})
    {
        HostRun r = host_run(std::move(args), nullptr);
        r.env.insert(r.env.end(), env.begin(), env.end());
        return r;
    }
    std::vector<EngineEvent> events(const std::string &event) const
    {
        return engine_events(log_, event);
    }
    // What each engine found at its -file path as it started, in start order.
    std::vector<std::string> files_found() const
    {
        std::vector<std::string> found;
        for (const EngineEvent &e : events("file"))
            found.push_back(e.rest);
        return found;
    }
    // The files left in the folder of the copies.
    std::vector<std::string> copies() const { return folder_files(home_.file(".ORXClient")); }
};

// --- every start gets a whole copy of its own --------------------------------

// The first engine ends by itself and, as an engine may, removes its copy;
// the next click's engine still finds the whole file. Both have ended at the
// end of the run, and neither copy is left.
TEST_F(HostFilesTest, ARestartAfterTheEngineRemovedItsFileGetsTheWholeFile)
{
    HostResult result = run_host(
        run({"--embed", sample_file(), "--click", "0@300", "--click", "0@2500", "--time-limit", "4500"},
            {{"ORXENG_DESTROY_AFTER_MS", "500"}}));
    std::vector<EngineEvent> starts = events("start");
    ASSERT_EQ(starts.size(), 2u) << result.transcript() << read_file(log_);
    EXPECT_EQ(files_found(), std::vector<std::string>(2, bytes_line(sample_file()))) << read_file(log_);
    std::string first, second;
    find_engine_event(log_, starts[0].pid, "start", &first);
    find_engine_event(log_, starts[1].pid, "start", &second);
    EXPECT_NE(first.substr(first.find("-file ")), second.substr(second.find("-file ")))
        << "each start gets a copy of its own";
    EXPECT_TRUE(copies().empty()) << "left: " << ::testing::PrintToString(copies());
}

// --- no copy outlives its use ------------------------------------------------

// Whatever way an engine ends, its copy goes once the plug-in knows of it;
// the copy of an engine that runs on after its page stays for it, and the
// instance's own file goes with the instance in every case.
TEST_F(HostFilesTest, ACopyStaysOnlyWhileItsEngineRuns)
{
    const struct {
        const char *name;
        bool full_page;
        const char *exit_at_once; // ORXENG_EXIT_AT_ONCE; null: the engine runs
        bool kill9;               // the test kills the engine with SIGKILL during the run
        bool keep;                // the engine runs on after the host
    } cases[] = {
        {"full page, the engine ends at once", true, "1", false, false},
        {"embedded, the engine is killed", false, nullptr, true, false},
        {"embedded, the engine runs on", false, nullptr, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        new_log();
        std::vector<std::string> args = {c.full_page ? "--full" : "--embed", sample_file(),
                                         "--time-limit", "20000"};
        if (!c.full_page)
            args.insert(args.end(), {"--click", "0@300"});
        if (c.keep)
            args.push_back("--keep-engines");
        std::vector<std::pair<std::string, std::string>> env;
        if (c.exit_at_once)
            env.push_back({"ORXENG_EXIT_AT_ONCE", c.exit_at_once});
        RunningHost host(run(args, env));
        pid_t engine = 0;
        bool started = wait_until(
            [&] {
                std::vector<EngineEvent> starts = events("start");
                if (!starts.empty())
                    engine = starts[0].pid;
                return engine > 0 && (c.exit_at_once || engine_top_window(log_, engine) != None);
            },
            kPatienceMs);
        if (started && c.kill9)
            kill(engine, SIGKILL);
        /* The run ends once the engine has made its window (or, ending at
           once, has ended) and a killed one has gone. */
        if (started && !c.keep)
            wait_until([&] { return process_ended(engine); }, kPatienceMs);
        host.ask_to_end();
        HostResult result = host.wait();
        ASSERT_TRUE(started) << result.transcript() << read_file(log_);
        ASSERT_EQ(files_found(), std::vector<std::string>{bytes_line(sample_file())});
        std::string args_seen;
        find_engine_event(log_, engine, "start", &args_seen);
        std::string copy = args_seen.substr(args_seen.find("-file ") + 6);
        if (c.keep) {
            EXPECT_TRUE(is_engine_process(engine));
            EXPECT_EQ(copies(), std::vector<std::string>{copy}) << "only the running engine's copy";
            EXPECT_EQ(read_file(copy), read_file(sample_file()));
            end_engines(log_);
        } else {
            EXPECT_TRUE(copies().empty()) << "left: " << ::testing::PrintToString(copies());
        }
    }
}

// --- a click during the download ---------------------------------------------

// The download halts after 16 bytes while the user clicks. A download that
// goes on to its end starts the engine then, with the whole file; one that
// breaks off starts nothing, and leaves nothing.
TEST_F(HostFilesTest, AClickDuringTheDownloadStartsTheEngineOnlyOnceTheFileIsWhole)
{
    const struct {
        const char *name;
        bool interrupted;
    } cases[] = {{"the download completes", false}, {"the download breaks off", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        new_log();
        std::vector<std::string> args = {"--embed", sample_file(), "--block-size", "16",
                                         "--stream-pause", "16@1500", "--click", "0@500",
                                         "--time-limit", "3000"};
        if (c.interrupted)
            args.insert(args.end(), {"--stream-stop", "16", "--stream-reason", "2"});
        HostResult result = run_host(run(args));
        int click = result.find_prefix("click: 0 at ");
        int end = result.find_prefix("destroystream: 0 reason ");
        ASSERT_GE(click, 0) << result.transcript();
        ASSERT_GT(end, click) << "the click came during the download: " << result.transcript();
        int running = result.find_prefix("engine: ");
        if (c.interrupted) {
            EXPECT_LT(running, 0) << result.transcript();
            EXPECT_TRUE(events("start").empty()) << read_file(log_);
            EXPECT_TRUE(copies().empty()) << "left: " << ::testing::PrintToString(copies());
        } else {
            EXPECT_GT(running, end) << "an engine ran before the file was whole: "
                                    << result.transcript();
            EXPECT_EQ(events("start").size(), 1u) << read_file(log_);
            EXPECT_EQ(files_found(), std::vector<std::string>{bytes_line(sample_file())});
        }
    }
}

// --- two streams on one instance ---------------------------------------------

// A second stream opens after the first has delivered a block. With small
// blocks their writes interleave (the first's later ones are refused and it
// ends broken); with large ones the first ends, done, after the second has
// begun. Either way the file and the checksum are the second stream's: the
// click's engine gets its bytes, and the registry keeps their checksum.
TEST_F(HostFilesTest, ASecondStreamReplacesTheFirst)
{
    std::string other = home_.write("other.orx", read_file(sample_file()) + "user=someone else\n");
    char checksum[16];
    snprintf(checksum, sizeof checksum, "0x%08x", checksum_of(read_file(other)));
    for (const char *block : {"64", "4096"}) {
        SCOPED_TRACE(std::string("blocks of ") + block);
        new_log();
        HostResult result = run_host(run({"--embed", sample_file(), "--second-stream", other,
                                          "--block-size", block, "--click", "0@500",
                                          "--time-limit", "2000", "--keep-engines",
                                          "--print-registry"}));
        EXPECT_EQ(result.starting("newstream: 0 -> 0").size(), 2u) << result.transcript();
        EXPECT_EQ(result.starting("write-stalled").size(), 0u) << result.transcript();
        ASSERT_EQ(result.lines.back(), "objects: 0") << result.transcript();
        EXPECT_GE(result.find("destroystream: 0 reason 0 -> 0", result.find_prefix("write: 0 " +
                                  std::to_string(read_file(other).size()) + " bytes")),
                  0)
            << "the second stream ends done: " << result.transcript();
        EXPECT_EQ(files_found(), std::vector<std::string>{bytes_line(other)}) << read_file(log_);
        std::vector<EngineEvent> starts = events("start");
        ASSERT_EQ(starts.size(), 1u) << read_file(log_);
        std::string entry = "registry: entry 0 instance 0 pid " + std::to_string(starts[0].pid) +
                            " checksum " + checksum;
        EXPECT_GE(result.find(entry, result.find_prefix("shutdown:")), 0) << result.transcript();
        end_engines(log_);
    }
}

// --- a machine without network -----------------------------------------------

// Page A's engine waits detached for a page with its file. Page B has that
// file, but with only the loopback interface up no re-embedding command can
// name this host: B takes nothing over and goes on as a page without a match
// (its click starts an engine of its own), and A's engine stays in the
// registry for a later page.
TEST_F(HostFilesTest, WithOnlyTheLoopbackADetachedEngineIsLeftForALaterPage)
{
    NetnsResult ns = run_in_netns({{"link", "set", "lo", "up"}}, [&] {
        HostResult r = run_host(run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                     "--new-page", "2500:3500", "--click", "0@5000",
                                     "--time-limit", "6500", "--keep-engines", "--print-registry"},
                                    {{"ORXENG_LOCK_GRACE_MS", "60000"}}));
        return r.out + (r.timed_out ? "timed out\n" : "");
    });
    if (!ns.skip_reason.empty())
        GTEST_SKIP() << ns.skip_reason;
    ASSERT_TRUE(ns.ran) << "the namespace was not set up: " << ns.failure;
    std::vector<EngineEvent> starts = events("start");
    ASSERT_EQ(starts.size(), 2u) << "page B's click started no engine:\n" << ns.output
                                 << read_file(log_);
    pid_t a = starts[0].pid, b = starts[1].pid;
    EXPECT_FALSE(find_engine_event(log_, a, "icc")) << read_file(log_);
    EXPECT_FALSE(find_engine_event(log_, a, "move")) << read_file(log_);
    EXPECT_TRUE(is_engine_process(a)) << "page B's click must not end page A's engine";
    std::istringstream lines(ns.output);
    std::vector<std::string> after_shutdown;
    bool shut = false;
    for (std::string line; std::getline(lines, line);) {
        shut = shut || line.rfind("shutdown:", 0) == 0;
        if (shut && line.rfind("registry: entry ", 0) == 0)
            after_shutdown.push_back(line.substr(0, line.find(" checksum")));
    }
    std::vector<std::string> expected = {"registry: entry 0 instance 0 pid " + std::to_string(a),
                                         "registry: entry 1 instance 0 pid " + std::to_string(b)};
    EXPECT_EQ(after_shutdown, expected) << ns.output;
    EXPECT_FALSE(root_has_property(display_, "_TRV_ICC_COMMAND"));
}

} // namespace
