// What a user of a browser sees, played in the host with the stand-in
// engine: the full-page engine's command line and the browser lock held
// while the browser runs, an engine that cannot be executed, where the
// connection file lands (or does not, when the download is interrupted),
// and the embedded engine started into the page's own window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// A host run whose documents land in <home>/.ORXClient and whose engines log.
HostRun flow_run(const TempDir &home, const std::string &display, std::vector<std::string> args)
{
    return plugin_host_run(std::move(args), display, home.path(), home.file("engine.log"));
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The write lock another process holds on the file, as this process sees it.
bool locked_by_another_process(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool locked = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK &&
                  probe.l_start == 0 && probe.l_len == 0;
    close(fd);
    return locked;
}

// "-browserLock <lock folder>/nporxXXXXXX -file <home>/.ORXClient/XXXXXX",
// exactly.
bool split_full_page_args(const std::string &args, const std::string &home, std::string *lock,
                          std::string *file)
{
    static const std::string lock_option = "-browserLock ", file_option = " -file ";
    const std::string file_prefix = home + "/.ORXClient/";
    auto six_name_chars = [](const std::string &text, size_t from) {
        if (text.size() != from + 6)
            return false;
        for (size_t i = from; i < text.size(); i++)
            if (!isalnum(static_cast<unsigned char>(text[i])))
                return false;
        return true;
    };
    size_t split = args.find(file_option);
    if (args.rfind(lock_option, 0) != 0 || split == std::string::npos)
        return false;
    *lock = args.substr(lock_option.size(), split - lock_option.size());
    *file = args.substr(split + file_option.size());
    return is_lock_path(*lock) && file->rfind(file_prefix, 0) == 0 && six_name_chars(*file, file_prefix.size());
}

TEST(HostFlowTest, FullPageEngineGetsItsCommandLineAndTheLockIsHeld)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    home.mkdir(".ORXClient");
    std::string log = home.file("engine.log");

    HostResult result;
    std::thread host([&] {
        result = run_host(flow_run(home, server.name(), {"--full", sample_file(), "--time-limit", "3000"}));
    });
    std::vector<EngineEvent> starts;
    bool seen = wait_until([&] {
        starts.clear();
        for (const EngineEvent &e : read_engine_log(log))
            if (e.event == "start")
                starts.push_back(e);
        return !starts.empty();
    });
    std::string args = seen ? starts[0].rest : "";
    std::string lock_path, file_path;
    bool shaped = split_full_page_args(args, home.path(), &lock_path, &file_path);
    bool locked_while_running = shaped && locked_by_another_process(lock_path);
    /* The engine's copy goes with the engine, which the host ends at exit. */
    std::string copied = shaped ? read_file(file_path) : "";
    host.join();

    ASSERT_TRUE(seen) << result.transcript();
    EXPECT_TRUE(shaped) << "engine arguments: " << args;
    EXPECT_TRUE(locked_while_running) << "the host should hold the lock file under a write lock";
    EXPECT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_GE(result.find("destroystream: 0 reason 0 -> 0"), 0) << result.transcript();
    if (shaped) {
        EXPECT_EQ(copied, read_file(sample_file()));
    }
    end_engines(log);
}

TEST(HostFlowTest, EngineThatCannotBeExecutedIsReported)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    HostRun run = flow_run(home, server.name(), {"--full", sample_file(), "--time-limit", "1000"});
    std::string missing = home.file("no-such-dir/orxeng");
    run.env.push_back({"ORX_PLUGIN", missing});
    HostResult result = run_host(run);
    EXPECT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_NE(result.err.find("nporx: execv " + missing + " failed: No such file or directory\n"),
              std::string::npos)
        << result.transcript();
    EXPECT_GE(result.find("destroystream: 0 reason 0 -> 1"), 0) << result.transcript();
    EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
}

// An engine kept at the end has /dev/null as its standard output, not the
// host's: a program reading the host through a pipe sees the end of it when
// the host ends. The host's own lines still all arrive.
TEST(HostFlowTest, KeptEnginesDoNotHoldTheHostsOutput)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    HostResult result = run_host(flow_run(
        home, server.name(),
        {"--embed", sample_file(), "--click", "0@200", "--time-limit", "1500", "--keep-engines"}));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    std::vector<std::string> kept = result.starting("engine: ");
    ASSERT_EQ(kept.size(), 2u) << result.transcript(); // "running", then "kept"
    pid_t engine = atoi(kept[1].c_str() + strlen("engine: "));
    EXPECT_EQ(kept[1], "engine: " + std::to_string(engine) + " kept");
    char output[PATH_MAX] = "";
    ssize_t n = readlink(("/proc/" + std::to_string(engine) + "/fd/1").c_str(), output,
                         sizeof output - 1);
    EXPECT_EQ(std::string(output, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null");
    EXPECT_GE(result.find("memory: 0"), 0) << "the host's last lines\n" << result.transcript();
    end_engines(home.file("engine.log"));
}

// A completed download stays as a private copy with the document's bytes;
// an interrupted one leaves nothing behind.
TEST(HostFlowTest, ConnectionFileIsKeptPrivateOrRemovedWhenInterrupted)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    struct Case {
        const char *name;
        std::vector<std::string> stream_args;
        bool kept;
    } cases[] = {
        /* No engine was started with it: a copy that may hold credentials
           goes with its instance. */
        {"complete, in small blocks, never started", {"--block-size", "7"}, false},
        /* The engine may read its copy as long as it runs. */
        {"complete, started by a click", {"--click", "0@150", "--keep-engines", "--print-registry"},
         true},
        {"interrupted by the user", {"--stream-stop", "40", "--stream-reason", "2"}, false},
        {"network error", {"--stream-stop", "40", "--stream-reason", "1"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        std::string folder = home.mkdir(".ORXClient");
        std::vector<std::string> args = {"--embed", sample_file() + ":200x100", "--time-limit", "600"};
        args.insert(args.end(), c.stream_args.begin(), c.stream_args.end());
        HostResult result = run_host(flow_run(home, server.name(), args));
        ASSERT_EQ(result.exit_code, 0) << result.transcript();
        std::vector<std::string> files = files_in(folder);
        if (!c.kept) {
            EXPECT_TRUE(files.empty()) << "left behind: " << (files.empty() ? "" : files[0])
                                       << "\n" << result.transcript();
            continue;
        }
        ASSERT_EQ(files.size(), 1u) << result.transcript();
        std::string copy = folder + "/" + files[0];
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(copy), read_file(sample_file()));
        end_engines(home.file("engine.log"));
        // The lock file the host kept for a next browser process: none follows.
        for (const std::string &line : result.starting("registry: path \"" + lock_folder()))
            unlink(line.substr(16, line.rfind('"') - 16).c_str());
    }
}

// A click starts the engine into the area's own window, and the status line
// is cleared once the engine's window has been found.
TEST(HostFlowTest, ClickStartsTheEngineInTheAreasWindow)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir home;
    std::string log = home.file("engine.log");
    HostResult result = run_host(flow_run(home, server.name(),
                                          {"--embed", sample_file() + ":320x200", "--click", "0@400",
                                           "--time-limit", "1800"}));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    std::vector<std::string> bound = result.starting("setwindow: 0 window ");
    ASSERT_EQ(bound.size(), 1u) << result.transcript();
    unsigned long area = 0;
    ASSERT_EQ(std::sscanf(bound[0].c_str(), "setwindow: 0 window 0x%lx", &area), 1);

    std::vector<EngineEvent> starts;
    for (const EngineEvent &e : read_engine_log(log))
        if (e.event == "start")
            starts.push_back(e);
    ASSERT_EQ(starts.size(), 1u) << read_file(log);
    char window_id[32];
    std::snprintf(window_id, sizeof window_id, "0x%lx", area);
    EXPECT_EQ(starts[0].rest.rfind(std::string("-windowID ") + window_id + " -browserLock " +
                                       lock_folder() + "/nporx",
                                   0),
              0u)
        << starts[0].rest;

    int launched = result.find("status: \"Starting the remote session...\"");
    ASSERT_GE(launched, 0) << result.transcript();
    EXPECT_GT(result.find("status: \"\"", launched), launched) << result.transcript();
    end_engines(log);
}

} // namespace
