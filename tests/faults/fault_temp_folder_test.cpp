// The folders the connection file's copy goes to ("$HOME/.ORXClient", else
// /tmp) without space or without permission. Each case runs in a child with
// a mount namespace of its own (root only; skipped otherwise) in which small
// tmpfs are mounted over those folders; whatever else of /tmp the run needs
// (the build, the test's folder, the X socket) is bound back into the new
// /tmp. The host streams a file larger than the space: the stream fails as
// the browser sees it (NPP_NewStream's error, or NPP_Write's -1 and the
// stream ended with a network error), no engine starts, nothing crashes and
// no part of a copy stays behind. A folder without room for another file is
// passed over for /tmp. A folder with room for the stream's file but not for
// the engine's copy beside it makes the click's start fail, told to the user.
// Neither folder writable (read-only, or closed to the user): the user is told that
// the connection file could not be saved and where it was tried, on the
// status line and, readable whole, in the embedded area or the full page's
// window (there also without a status line); a click then changes nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/securebits.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

struct FolderCase {
    const char *name;
    const char *home_folder; // tmpfs options over $HOME/.ORXClient; null: no such folder
    const char *tmp;         // tmpfs options over /tmp; null: /tmp as it is
    bool drop_privilege;     // the host runs without the power to ignore file modes
    const char *outcome;     // the start of the line that shows the failure, or null: the
                             // copy lands in /tmp
    bool room_for_one_file = false; // the stream's file fits, the engine's copy beside it
                                    // not: an embedded page is clicked
    // Neither folder takes the file: how the page is shown ("embed": an
    // area that is clicked; "full": a full page with a window of its own;
    // "full-no-status": the same in a browser without a status line).
    const char *page_shown = nullptr;
};

void PrintTo(const FolderCase &c, std::ostream *os) { *os << c.name; }

const FolderCase folder_cases[] = {
    {"HomeFolderWithoutSpace", "size=4k", nullptr, false, "write-error: 0 -1"},
    {"HomeFolderWithoutRoomForAFile", "nr_inodes=1", nullptr, false, nullptr},
    {"TmpWithoutSpace", nullptr, "size=4k", false, "write-error: 0 -1"},
    {"HomeFolderNotWritable", "mode=0555", nullptr, true, nullptr},
    {"NeitherFolderWritable", "mode=0555", "mode=0555", true, "newstream: 0 -> 11 "},
    {"HomeFolderWithoutRoomForTheEnginesCopy", "nr_inodes=2", nullptr, false, nullptr, true},
    {"NeitherFolderWritableIsToldInTheArea", "mode=0555", "mode=0555", true, "newstream: 0 -> 11 ",
     false, "embed"},
    /* /tmp must stay searchable: the run's own files lie below it. */
    {"NeitherFolderOpenIsToldInTheArea", "mode=0000", "mode=0111", true, "newstream: 0 -> 11 ",
     false, "embed"},
    {"NeitherFolderWritableIsToldInTheFullPage", "mode=0555", "mode=0555", true,
     "newstream: 0 -> 11 ", false, "full"},
    {"NeitherFolderWritableIsToldWithoutAStatusLine", "mode=0555", "mode=0555", true,
     "newstream: 0 -> 11 ", false, "full-no-status"},
};

const char not_saved_text[] = "The connection file could not be saved; tried:";

// The screenshots' pixels are the same.
bool same_picture(const std::string &a, const std::string &b)
{
    RgbImage first, second;
    std::string error;
    return read_host_png(a, &first, &error) && read_host_png(b, &second, &error) &&
           first.width == second.width && first.height == second.height && first.rgb == second.rgb;
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

void write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
}

class FaultTempFolder : public ::testing::TestWithParam<FolderCase> {
protected:
    // Runs in the child: builds the mounts, plays the page, and says what went
    // wrong ("" for nothing). A reply starting with "skip:" cannot be played.
    std::string play(const FolderCase &c, const std::string &home, const std::string &page)
    {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("skip: no mount namespace of our own (") + strerror(errno) +
                   "); these tests need root";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: mounts cannot be made private: ") + strerror(errno);
        std::string own = home + "/.ORXClient";
        if (c.home_folder) {
            ::mkdir(own.c_str(), 0700);
            /* The user's own folder, as the plug-in takes it: nobody else
               may write there. */
            std::string options = c.home_folder;
            if (options.find("mode=") == std::string::npos)
                options += ",mode=0700";
            if (mount("tmpfs", own.c_str(), "tmpfs", 0, options.c_str()) != 0)
                return std::string("skip: cannot mount a tmpfs: ") + strerror(errno);
        }
        if (c.tmp) {
            std::string options = c.tmp;
            if (options.find("mode=") == std::string::npos)
                options += ",mode=1777";
            std::string problem = mount_tmp_of_its_own(options, {home});
            if (!problem.empty())
                return problem;
        }
        if (c.drop_privilege &&
            prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
            return std::string("skip: cannot give up root's powers: ") + strerror(errno);

        std::vector<std::string> args = {"--full", page, "--time-limit", "800"};
        if (c.room_for_one_file)
            args = {"--embed", page, "--click", "0@300", "--time-limit", "1000"};
        std::string shown = work_.file("shown.png"), clicked = work_.file("clicked.png");
        std::string page_shown = c.page_shown ? c.page_shown : "";
        if (page_shown == "embed")
            args = {"--embed", page, "--screenshot", shown + "@400", "--click", "0@500",
                    "--screenshot", clicked + "@900", "--time-limit", "1000"};
        else if (!page_shown.empty())
            args = {"--full", page, "--full-window", "--screenshot", shown + "@400",
                    "--time-limit", "600"};
        if (page_shown == "full-no-status")
            args.push_back("--no-status");
        HostRun run = plugin_host_run(args, server_.name(), home, log_);
        std::set<std::string> tmp_before = entries("/tmp");
        HostResult result = run_host(run);

        std::string problems;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok)
                problems += what + "\n";
        };
        check(result.exit_code == 0, "the host did not end cleanly");
        check(result.find("memory: 0") >= 0, "blocks were not given back");
        std::vector<EngineEvent> events = read_engine_log(log_);
        if (c.room_for_one_file) {
            /* The start fails as any failed start: told on the status line
               and in the area. */
            check(result.find("destroystream: 0 reason 0 -> 0") >= 0, "the stream failed");
            check(result.find("status: \"The remote session could not be started; click here "
                              "to try again\"") >= 0,
                  "the failed start was not reported");
            check(events.empty(), "an engine started");
            check(entries(own).empty(), "a file stayed in " + own);
        } else if (c.outcome) {
            check(result.find_prefix(c.outcome) >= 0,
                  std::string("no line \"") + c.outcome + "...\"");
            check(result.find_prefix("destroystream: 0 reason ") < 0 ||
                      result.find("destroystream: 0 reason 1 -> 0") >= 0,
                  "the failed stream was not ended as interrupted");
            check(events.empty(), "an engine started");
            check(entries(own).empty(), "a copy stayed in " + own);
            if (c.tmp) {
                /* The folder of the user's lock files may stay, empty. */
                std::set<std::string> tmp_after = entries("/tmp");
                std::string shared = "nporx-" + std::to_string(geteuid());
                if (!tmp_before.count(shared) && tmp_after.erase(shared))
                    check(entries("/tmp/" + shared).empty(), "a lock file stayed in /tmp/" + shared);
                check(tmp_after == tmp_before, "a copy stayed in /tmp");
            }
            if (!page_shown.empty()) {
                std::string told = std::string("status: \"") + not_saved_text + " " + own +
                                   ", /tmp\"";
                if (page_shown == "full-no-status")
                    check(result.find_prefix("status: ") < 0, "a status line without NPN_Status");
                else
                    check(result.find(told) >= 0, "the status line did not say " + told);
                Display *display = XOpenDisplay(server_.name().c_str());
                std::string whole =
                    display ? area_shows_text(result, shown, display,
                                              std::string(not_saved_text) + " " + own + ", /tmp")
                            : "the test cannot open the display";
                if (display)
                    XCloseDisplay(display);
                check(whole.empty(), "the reason is not shown: " + whole);
            }
            if (page_shown == "embed") {
                check(same_picture(shown, clicked), "the click changed the area");
                check(result.find_prefix("newstream: ", result.find_prefix("newstream: ") + 1) < 0,
                      "the click asked for the file again");
            }
        } else {
            check(result.find("destroystream: 0 reason 0 -> 0") >= 0, "the stream failed");
            bool in_tmp = false;
            for (const EngineEvent &e : events)
                in_tmp = in_tmp || (e.event == "start" && e.rest.find("-file /tmp/") != std::string::npos);
            check(in_tmp, "the engine did not get a copy in /tmp");
        }
        end_engines(log_);
        if (!problems.empty())
            problems += result.transcript();
        return problems;
    }

    PrivateXServer server_;
    TempDir work_;
    std::string log_ = work_.file("engine.log");
};

TEST_P(FaultTempFolder, StreamFailsCleanlyOrFindsAnotherFolder)
{
    const FolderCase &c = GetParam();
    ASSERT_TRUE(server_.ok()) << "could not start a private Xvfb";
    std::string home = work_.mkdir("home");
    // Larger than any of the small folders: 64 KiB of connection text.
    std::string text = read_file(nporx_data_dir() + "/sample.orx");
    std::string big;
    while (big.size() < 65536)
        big += text.empty() ? std::string("x") : text;
    std::string page = work_.write("big.orx", big);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        write_all(fds[1], play(c, home, page));
        _exit(0); // no test framework teardown in the child
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            report.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended badly\n" << report;
    if (report.compare(0, 5, "skip:") == 0)
        GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(, FaultTempFolder, ::testing::ValuesIn(folder_cases),
                         [](const ::testing::TestParamInfo<FolderCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
