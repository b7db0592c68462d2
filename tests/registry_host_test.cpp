// Sessions that outlive their page, played in the host with the stand-in
// engine on an Xvfb of each test's own: the engine of a page that went away
// waits unmapped under the root window and is re-embedded by a later page
// with the same file, in the same browser process or in the next one; a
// file with other bytes gets an engine of its own; a page that comes back
// with its saved data shows the engine the registry also names; the
// engine outlives an area whose widget the browser destroys before the
// instance, or whose windows it destroys after a null window; and a process
// of another user that the table names as the page's engine is not taken
// for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "persistence/checksum.h"
#include "support/engine_log.h"
#include "support/host_runner.h"
#include "support/posers.h"
#include "support/private_host_test.h"
#include "support/private_xserver.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 20000;

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

class RegistryHostTest : public PrivateHostTest {
protected:
    void SetUp() override
    {
        PrivateHostTest::SetUp();
        if (display_)
            root_ = DefaultRootWindow(display_);
    }

    // Long enough for the next browser process to claim a detached engine.
    HostRun run(std::vector<std::string> args) { return host_run(std::move(args)); }

    std::vector<EngineEvent> events(const std::string &event) const
    {
        return engine_events(log_, event);
    }
    // The top-level window of the engine's first "window" line; None until then.
    Window engine_top(pid_t pid) const
    {
        return engine_top_window(log_, pid);
    }
    Window parent_of(Window w) const
    {
        return window_parent(display_, w);
    }
    bool viewable(Window w) const
    {
        return window_map_state(display_, w) == IsViewable;
    }
    // The first engine's pid and top-level window, once it has made its window.
    bool wait_first_engine(pid_t *pid, Window *top) const
    {
        return wait_until(
            [&] {
                std::vector<EngineEvent> starts = events("start");
                if (starts.empty())
                    return false;
                *pid = starts[0].pid;
                *top = engine_top(*pid);
                return *top != None;
            },
            kPatienceMs);
    }
    // Waits until the engine's window sits unmapped under the root window
    // while the engine runs: its page has gone.
    bool wait_detached(pid_t pid, Window top) const
    {
        return wait_until(
            [&] {
                XWindowAttributes a = {};
                return parent_of(top) == root_ && XGetWindowAttributes(display_, top, &a) &&
                       a.map_state == IsUnmapped && is_engine_process(pid);
            },
            kPatienceMs);
    }
    // Waits until the window is shown inside an area again; that area's window.
    Window wait_embedded(Window top) const
    {
        Window parent = None;
        wait_until(
            [&] {
                parent = parent_of(top);
                return parent != None && parent != root_ && viewable(top);
            },
            kPatienceMs);
        return parent != root_ ? parent : None;
    }

    // Ends the run once the engine's window has come into the area (None:
    // it never did, and the run ends at once) and the plug-in has seen it
    // there: a re-embedding command it sent is off the root window again.
    void end_once_taken_back(RunningHost *host, Window area) const
    {
        if (area != None)
            wait_until([&] { return !root_has_property(display_, "_TRV_ICC_COMMAND"); },
                       kPatienceMs);
        host->ask_to_end();
    }

    // The windows of the "setwindow: <i> window 0x<id> -> 0" lines, in
    // order; null windows left out.
    static std::vector<Window> area_windows(const HostResult &result)
    {
        std::vector<Window> windows;
        for (const std::string &line : result.starting("setwindow: 0 window ")) {
            Window window = static_cast<Window>(strtoul(line.c_str() + 20, nullptr, 16));
            if (window != None)
                windows.push_back(window);
        }
        return windows;
    }
    static std::string hex(unsigned long id)
    {
        char text[32];
        snprintf(text, sizeof text, "0x%lx", id);
        return text;
    }
    static std::string destroy_line(pid_t pid, Window window, int reuse = 0)
    {
        return "destroy: 0 -> 0 saved len 12 reuse " + std::to_string(reuse) + " window " +
               hex(window) + " pid " +
               std::to_string(pid);
    }

    Window root_ = None;
};

// Page A starts its engine by a click and goes; page B, a new page whose file
// has the same bytes, takes the same engine back into its own area.
TEST_F(RegistryHostTest, ANewPageWithTheSameFileReembedsTheSameEngine)
{
    RunningHost host(run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                          "--new-page", "3000:5000", "--time-limit", "20000", "--keep-engines",
                          "--print-registry"}));
    pid_t pid = 0;
    Window top = None;
    bool started = wait_first_engine(&pid, &top);
    bool detached = started && wait_detached(pid, top);
    Window area = started ? wait_embedded(top) : None;
    end_once_taken_back(&host, area);
    HostResult result = host.wait();

    ASSERT_TRUE(started) << result.transcript();
    EXPECT_TRUE(detached) << "between the pages the engine waits unmapped under the root window";
    EXPECT_EQ(events("start").size(), 1u) << "no second engine: " << read_file(log_);
    std::vector<Window> areas = area_windows(result);
    ASSERT_EQ(areas.size(), 2u) << result.transcript();
    EXPECT_EQ(area, areas[1]) << "the engine's window turns up in page B's area";
    EXPECT_TRUE(find_engine_event(log_, pid, "icc", nullptr)) << read_file(log_);
    std::string rest;
    ASSERT_TRUE(find_engine_event(log_, pid, "move", &rest));
    EXPECT_EQ(rest, hex(areas[1]) + " 300x200");
    EXPECT_FALSE(root_has_property(display_, "_TRV_ICC_COMMAND"))
        << "the command has done its work once the engine is in page B's area";
    // Page B's instance found the engine's window: its saved record names it.
    EXPECT_GE(result.find(destroy_line(pid, top), result.find("page: back")), 0)
        << result.transcript();
    EXPECT_GE(result.find_prefix("registry: entry 0 instance 0 pid " + std::to_string(pid) + " ",
                          result.find_prefix("shutdown:")),
              0)
        << result.transcript();
    EXPECT_EQ(result.starting("registry: entry").size(), 1u) << result.transcript();
}

// The first browser process ends with the session written back (with its
// lock file); the next one loads it, takes the lock file over and re-embeds
// the same engine.
TEST_F(RegistryHostTest, TheNextBrowserProcessReembedsTheEngineAndAdoptsTheLockFile)
{
    HostResult first = run_host(run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                                      "--time-limit", "3000", "--keep-engines", "--print-registry"}));
    ASSERT_EQ(first.exit_code, 0) << first.transcript();
    pid_t pid = 0;
    Window top = None;
    ASSERT_TRUE(wait_first_engine(&pid, &top)) << first.transcript();
    std::string start_args;
    ASSERT_TRUE(find_engine_event(log_, pid, "start", &start_args));
    std::string lock = start_argument(start_args, "-browserLock");
    ASSERT_NE(lock, "") << start_args;
    lock_files_.push_back(lock);

    EXPECT_GE(first.find("registry: path \"" + lock + "\" entries 1"), 0) << first.transcript();
    EXPECT_GE(first.find_prefix("registry: entry 0 instance 0 pid " + std::to_string(pid) + " "), 0)
        << first.transcript();
    EXPECT_TRUE(file_exists(lock)) << "the lock file stays for the next browser process";
    EXPECT_TRUE(wait_detached(pid, top)) << "the first browser's engine runs on, hidden";

    RunningHost host(run({"--embed", sample_file() + ":320x180", "--time-limit", "20000",
                          "--keep-engines", "--print-registry"}));
    bool adopted = wait_until([&] { return locked_by_other_process(lock); }, kPatienceMs);
    Window area = wait_embedded(top);
    end_once_taken_back(&host, area);
    HostResult second = host.wait();

    EXPECT_TRUE(adopted) << "the second browser process holds the adopted lock file";
    EXPECT_EQ(events("start").size(), 1u) << "no second engine: " << read_file(log_);
    std::vector<Window> areas = area_windows(second);
    ASSERT_EQ(areas.size(), 1u) << second.transcript();
    EXPECT_EQ(area, areas[0]);
    std::string rest;
    ASSERT_TRUE(find_engine_event(log_, pid, "move", &rest)) << read_file(log_);
    EXPECT_EQ(rest, hex(areas[0]) + " 320x180");
    EXPECT_GE(second.find(destroy_line(pid, top)), 0) << second.transcript();
    // Before NP_Initialize the second process sees what the first left; at
    // its end it writes back the same lock file and the engine again.
    EXPECT_EQ(second.starting("registry: path \"" + lock + "\" entries 1").size(), 2u)
        << second.transcript();
    EXPECT_EQ(second.starting("registry: entry 0 instance 0 pid " + std::to_string(pid)).size(), 2u)
        << second.transcript();
}

// A new page whose file has other bytes does not take the detached engine:
// its click starts an engine of its own, and the first one is left alone.
TEST_F(RegistryHostTest, AFileWithOtherBytesStartsANewEngine)
{
    std::string other = home_.write("other.orx", read_file(sample_file()) + "; another session\n");
    RunningHost host(run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                          "--new-page", "3000:4500=" + other, "--click", "0@5000",
                          "--time-limit", "20000", "--keep-engines", "--print-registry"}));
    pid_t pid = 0;
    Window top = None;
    bool started = wait_first_engine(&pid, &top);
    bool detached = started && wait_detached(pid, top);
    /* The run ends once the second click's engine has made its window. */
    wait_until(
        [&] {
            std::vector<EngineEvent> starts = events("start");
            return starts.size() > 1 && engine_top(starts[1].pid) != None;
        },
        kPatienceMs);
    host.ask_to_end();
    HostResult result = host.wait();

    ASSERT_TRUE(started) << result.transcript();
    EXPECT_TRUE(detached);
    std::vector<EngineEvent> starts = events("start");
    ASSERT_EQ(starts.size(), 2u) << read_file(log_);
    pid_t second = starts[1].pid;
    EXPECT_NE(second, pid);
    std::vector<Window> areas = area_windows(result);
    ASSERT_EQ(areas.size(), 2u) << result.transcript();
    EXPECT_EQ(starts[1].rest.rfind("-windowID " + hex(areas[1]) + " ", 0), 0u) << starts[1].rest;
    EXPECT_FALSE(find_engine_event(log_, pid, "icc", nullptr)) << read_file(log_);
    EXPECT_FALSE(find_engine_event(log_, pid, "signal", nullptr)) << read_file(log_);
    EXPECT_EQ(parent_of(top), root_) << "the first engine still waits for its own file";
    EXPECT_TRUE(is_engine_process(pid));
    // Both sessions are remembered, each with its own checksum.
    std::vector<std::string> entries = result.starting("registry: entry");
    ASSERT_EQ(entries.size(), 2u) << result.transcript();
    EXPECT_NE(entries[0].substr(entries[0].find("checksum")),
              entries[1].substr(entries[1].find("checksum")));
}

// Back to the same page with the saved data: the new instance takes the
// engine over from it and the window binding moves its window into the new
// area; the matching at stream end only re-attaches the registry's entry
// (no command is sent). The area, the saved record and the registry all
// name the same engine.
TEST_F(RegistryHostTest, BackWithSavedDataTheRegistryAndTheSavedRecordAgree)
{
    RunningHost host(run({"--embed", sample_file() + ":300x200", "--click", "0@300",
                          "--page-change", "3000:5000", "--time-limit", "20000", "--keep-engines",
                          "--print-registry"}));
    pid_t pid = 0;
    Window top = None;
    bool started = wait_first_engine(&pid, &top);
    bool detached = started && wait_detached(pid, top);
    Window area = started ? wait_embedded(top) : None;
    end_once_taken_back(&host, area);
    HostResult result = host.wait();

    ASSERT_TRUE(started) << result.transcript();
    EXPECT_TRUE(detached);
    std::vector<Window> areas = area_windows(result);
    ASSERT_EQ(areas.size(), 2u) << result.transcript();
    EXPECT_EQ(area, areas[1]) << "the engine is shown in the new area, not hidden";
    EXPECT_EQ(events("start").size(), 1u) << read_file(log_);
    EXPECT_FALSE(find_engine_event(log_, pid, "icc", nullptr))
        << "the saved data brought the engine back: " << read_file(log_);
    int back = result.find("page: back");
    // The record came back once (its reuse count) and still names the engine.
    EXPECT_GE(result.find(destroy_line(pid, top, 1), back), 0) << result.transcript();
    std::vector<std::string> entries = result.starting("registry: entry");
    ASSERT_EQ(entries.size(), 1u) << "one engine, one entry: " << result.transcript();
    EXPECT_EQ(entries[0].rfind("registry: entry 0 instance 0 pid " + std::to_string(pid) + " ", 0),
              0u)
        << entries[0];
}

// A browser that destroys the areas' widgets, and with them their windows
// and every window inside, before it destroys the instances (outside any
// callback), or one that hands a null window first and then unrealizes the
// area's widget, so that the server destroys its windows before any destroy
// callback runs (nspluginwrapper's viewer): the engine's window has left the
// area by then, so the engine runs on, waits under the root window, and the
// page that comes back (with its saved data, or as a new page through the
// registry) shows it again.
struct AreaFirstCase {
    const char *name;
    const char *order;       // --destroy-area-first or --unrealize-area-first
    const char *page_change; // --page-change (saved data) or --new-page
    bool saved_data;
};

void PrintTo(const AreaFirstCase &c, std::ostream *os) { *os << c.name; }

class AreaDestroyedFirst : public RegistryHostTest,
                           public ::testing::WithParamInterface<AreaFirstCase> {};

TEST_P(AreaDestroyedFirst, TheEngineOutlivesItsAreaAndComesBack)
{
    const AreaFirstCase &c = GetParam();
    RunningHost host(run({"--embed", sample_file() + ":300x200", "--click", "0@300", c.order,
                          c.page_change, "3000:5000", "--time-limit", "20000", "--keep-engines"}));
    pid_t pid = 0;
    Window top = None;
    bool started = wait_first_engine(&pid, &top);
    bool detached = started && wait_detached(pid, top);
    Window area = started ? wait_embedded(top) : None;
    end_once_taken_back(&host, area);
    HostResult result = host.wait();

    ASSERT_TRUE(started) << result.transcript();
    EXPECT_FALSE(find_engine_event(log_, pid, "lost-window", nullptr)) << read_file(log_);
    EXPECT_TRUE(detached) << "between the pages the engine waits unmapped under the root window";
    EXPECT_TRUE(is_engine_process(pid));
    EXPECT_EQ(events("start").size(), 1u) << "no second engine: " << read_file(log_);
    int leave = result.find("page: leave");
    int gone = result.find("page: area of 0 destroyed first");
    int left = result.find(destroy_line(pid, top), gone);
    EXPECT_GT(gone, leave) << result.transcript();
    if (std::string(c.order) == "--unrealize-area-first") {
        int null_window = result.find("setwindow: 0 window 0x0 -> 0", leave);
        int unrealized = result.find("page: area of 0 unrealized", leave);
        EXPECT_GT(null_window, leave) << result.transcript();
        EXPECT_GT(unrealized, null_window) << result.transcript();
        EXPECT_GT(gone, unrealized) << result.transcript();
    }
    EXPECT_GT(left, gone) << "the destroy after the area's still hands the engine on\n"
                          << result.transcript();
    std::vector<Window> areas = area_windows(result);
    ASSERT_EQ(areas.size(), 2u) << result.transcript();
    EXPECT_EQ(area, areas[1]) << "the engine's window turns up in the new area";
    int back = result.find("page: back");
    if (c.saved_data) {
        EXPECT_GE(result.find(destroy_line(pid, top, 1), back), 0) << result.transcript();
    } else {
        std::string rest;
        ASSERT_TRUE(find_engine_event(log_, pid, "move", &rest)) << read_file(log_);
        EXPECT_EQ(rest, hex(areas[1]) + " 300x200");
        EXPECT_GE(result.find(destroy_line(pid, top), back), 0) << result.transcript();
    }
}

const AreaFirstCase area_first_cases[] = {
    {"BackWithSavedData", "--destroy-area-first", "--page-change", true},
    {"NewPageWithTheSameFile", "--destroy-area-first", "--new-page", false},
    {"NullWindowUnrealizedBackWithSavedData", "--unrealize-area-first", "--page-change", true},
    {"NullWindowUnrealizedNewPageWithTheSameFile", "--unrealize-area-first", "--new-page", false},
};

INSTANTIATE_TEST_SUITE_P(Pages, AreaDestroyedFirst, ::testing::ValuesIn(area_first_cases),
                         [](const ::testing::TestParamInfo<AreaFirstCase> &info) {
                             return std::string(info.param.name);
                         });

// Another X client leaves a table entry that names, with the checksum of
// the page's file, a process that another user started as "orxeng": a
// program of that user, or a set-id one. The browser runs as root here.
// Its page takes that process for no engine: it is neither asked to move
// nor signalled, and the table the shut-down leaves does not name it; a
// click starts the page's own engine, which embeds in the area.
struct PoserEntryCase {
    const char *name;
    PoserProgram program;
    uid_t started_by; // 0: root
    const char *ids;  // as process_ids shows them once it runs
    // The process is another user's through and through: its entry is that
    // user's, and stays on the server as it was.
    bool theirs = false;
};

void PrintTo(const PoserEntryCase &c, std::ostream *os) { *os << c.name; }

class PoserInTheTable : public RegistryHostTest, public ::testing::WithParamInterface<PoserEntryCase> {
protected:
    // The table as a browser process hands it on: no lock file, one
    // detached entry.
    void plant_entry(pid_t pid, uint32_t checksum)
    {
        std::vector<unsigned char> table(64 + 3 * sizeof(int32_t), 0);
        const int32_t entry[3] = {0, static_cast<int32_t>(pid), static_cast<int32_t>(checksum)};
        memcpy(&table[64], entry, sizeof entry);
        XChangeProperty(display_, root_, XInternAtom(display_, "_TRV_PLUGIN_DATA", False), XA_CARDINAL, 8,
                        PropModeReplace, table.data(), static_cast<int>(table.size()));
        XSync(display_, False);
    }
};

TEST_P(PoserInTheTable, ThePageStartsItsOwnEngine)
{
    const PoserEntryCase &c = GetParam();
    SetIdPrograms set_id;
    if (!poser_unavailable(c.program, set_id).empty())
        GTEST_SKIP() << poser_unavailable(c.program, set_id);
    ASSERT_NE(display_, nullptr);
    int file = open(sample_file().c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t checksum = 0;
    ASSERT_TRUE(file >= 0 && checksum_of_descriptor(file, &checksum));
    close(file);
    std::string why;
    PoserRun poser;
    poser.command = poser_command(c.program, set_id, "", &why);
    poser.user = c.started_by;
    poser.ids = c.ids;
    pid_t pid = start_poser(poser, &why);
    ASSERT_GT(pid, 0) << why;
    plant_entry(pid, checksum);

    HostResult result = run_host(run({"--embed", sample_file() + ":300x200", "--click", "0@500",
                                      "--time-limit", "3000", "--print-registry"}));
    bool poser_signalled = signalled(pid);
    end_signal_keeper(pid);

    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    const std::string names_poser = "registry: entry 0 instance 0 pid " + std::to_string(pid) + " ";
    int shutdown = result.find_prefix("shutdown:");
    ASSERT_GT(shutdown, 0) << result.transcript();
    int named = result.find_prefix(names_poser);
    EXPECT_TRUE(named >= 0 && named < shutdown) << "the table named it before\n" << result.transcript();
    EXPECT_FALSE(poser_signalled) << "the process the table named was signalled";
    std::vector<EngineEvent> starts = events("start");
    ASSERT_EQ(starts.size(), 1u) << "the click starts one engine of the page's own\n"
                                 << result.transcript() << read_file(log_);
    std::string window;
    ASSERT_TRUE(find_engine_event(log_, starts[0].pid, "window", &window)) << read_file(log_);
    std::vector<Window> areas = area_windows(result);
    ASSERT_EQ(areas.size(), 1u) << result.transcript();
    EXPECT_NE(window.find(" parent " + hex(areas[0]) + " "), std::string::npos) << window;
    EXPECT_GE(result.find(destroy_line(starts[0].pid, engine_top(starts[0].pid))), 0)
        << "the page's record names its own engine\n" << result.transcript();
    for (size_t i = static_cast<size_t>(shutdown); i < result.lines.size(); i++)
        EXPECT_EQ(result.lines[i].find(" pid " + std::to_string(pid) + " ") != std::string::npos,
                  c.theirs && result.lines[i].rfind("registry: entry", 0) == 0)
            << "the table handed on names it: " << result.lines[i];
}

const PoserEntryCase poser_entry_cases[] = {
    {"AnotherUsersProgram", PoserProgram::sleep, kOtherUser, "65534 65534 65534/65534 65534 65534",
     true},
    {"ASetUidRootProgramAnotherUserStarted", PoserProgram::setuid_sleep, kOtherUser,
     "65534 0 0/65534 65534 65534"},
    {"ASetUidRootProgramThatTookAllOfRootsIds", PoserProgram::setuid_perl, kOtherUser,
     "0 0 0/65534 65534 65534"},
    {"ASetGidProgram", PoserProgram::setgid_sleep, 0, "0 0 0/0 65534 65534"},
};

INSTANTIATE_TEST_SUITE_P(Posers, PoserInTheTable, ::testing::ValuesIn(poser_entry_cases),
                         [](const ::testing::TestParamInfo<PoserEntryCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
