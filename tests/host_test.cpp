// The host run as a child process against the built plug-in: what it prints
// for each step of a browser's life, its streams, its errors, and the
// screenshots, clicks and page changes it makes on a real X server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

// The X colour gray85: 85 % of 255 rounds to 217, which is 0xd9 in each channel, laid out as
// 0xRRGGBB. Areas have this background when a run gives no --background, so the pixel checks below
// use it as "nothing drawn here".
const uint32_t GRAY85 = 0xd9d9d9;

std::string sample_file() { return nporx_data_dir() + "/sample.orx"; }

// A run of the host on the built plug-in, the plug-in finding the stand-in
// engine's folder (and its resource file) through ORXROOT.
HostRun host_run(std::vector<std::string> args, const std::string &display = "")
{
    HostRun run;
    // The plug-in's path has to follow the options, so callers pass options only. A test that
    // needs a command line without the path builds its HostRun itself.
    run.args = std::move(args);
    run.args.push_back(nporx_so_path());
    run.env = host_engine_env();
    // With an empty name no DISPLAY entry is added, and the run is left to the display of the
    // test's own environment.
    if (!display.empty())
        run.env.push_back({"DISPLAY", display});
    return run;
}

// An engine that is only a process: the plug-in starts it like the real one
// (ORX_PLUGIN is taken as it is), and it ends after `seconds`.
std::string sleeping_engine(const TempDir &dir, const std::string &seconds)
{
    // The exec makes sleep take over the shell's process, so the pid the host reports and stops is
    // the sleeper itself. Without it a stop could end the shell and leave sleep running. Mode 0755
    // is needed to start the script at all.
    return dir.write("bin/orxeng", "#!/bin/sh\nexec sleep " + seconds + "\n", 0755);
}

// The pid of the first "engine: P running" line; 0 when there is none.
int first_engine(const HostResult &result)
{
    // 0 is no engine's pid, so callers can assert pid > 0 before they use the result. They must,
    // because kill() takes 0 to mean the caller's own process group.
    int pid = 0;
    for (const std::string &line : result.starting("engine: "))
        if (std::sscanf(line.c_str(), "engine: %d running", &pid) == 1)
            return pid;
    return 0;
}

// What parse_destroy reads from one line. The fields start at -1, which none of the tests expects,
// so a field that was not filled in cannot pass for a real 0.
struct SavedLine {
    int index = -1, err = -1, len = -1, reuse = -1, pid = -1;
    unsigned window = 0;
};

// "destroy: I -> E saved len L reuse R window 0xW pid P"
bool parse_destroy(const std::string &line, SavedLine *saved)
{
    // True only if all six values were converted. "destroy: 1 -> 0 saved none" stops after two, at
    // "len", and gives false, though index and err are already set by then.
    return std::sscanf(line.c_str(), "destroy: %d -> %d saved len %d reuse %d window 0x%x pid %d",
                       &saved->index, &saved->err, &saved->len, &saved->reuse, &saved->window,
                       &saved->pid) == 6;
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// true also means that the ended engine has been reaped.
bool gone_soon(int pid)
{
    // Polls for at most 100 x 20 ms, two seconds, because the process may take a moment to
    // disappear after the host has reported it stopped.
    for (int i = 0; i < 100 && kill(pid, 0) == 0; i++)
        usleep(20000);
    return kill(pid, 0) != 0;
}

// The area's place from "area: I at X,Y size WxH".
bool area_of(const HostResult &result, int index, int *x, int *y, unsigned *w, unsigned *h)
{
    // The first line for the index wins. Lines of other areas are parsed into the same outputs
    // before the index is compared, so after a false result the outputs may hold another area's
    // place and must not be used.
    for (const std::string &line : result.starting("area: ")) {
        int i = -1;
        if (std::sscanf(line.c_str(), "area: %d at %d,%d size %ux%u", &i, x, y, w, h) == 5 &&
            i == index)
            return true;
    }
    return false;
}

} // namespace

TEST(HostTest, IdentifiesThePluginBeforeInitialisationWithoutADisplay)
{
    HostRun run = host_run({"--no-init"});
    // Taken out of the child's environment, so the identification has to work without any X
    // connection.
    run.unset_env.push_back("DISPLAY");
    HostResult result = run_host(run);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    // Relies on the engine's folder being the first entry of host_engine_env(); a new entry put
    // before it would break the expected description.
    std::string engine = host_engine_env()[0].second + "/orxeng";
    std::vector<std::string> expected = {
        "mime: application/x-orx:orx:Handles ORX connections",
        "name: Tarvik Portway for LinuxArm",
        "description: ORX Plugin (LinuxArm) Version " NPORX_BUILD_VERSION " (" + engine + ")",
    };
    // Compares the whole output, not single lines: an "initialize:" line or any other extra line
    // fails the test too.
    EXPECT_EQ(result.lines, expected) << result.transcript();
}

// One embedded and one full-page document through a whole browser life.
TEST(HostTest, RunsEveryStepOfAnInstanceLifeInOrder)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir dir;
    std::string engine = sleeping_engine(dir, "30");
    HostRun run = host_run({"--embed", sample_file() + ":320x200", "--full", sample_file(),
                            "--time-limit", "300"},
                           server.name());
    run.env.push_back({"ORX_PLUGIN", engine});
    HostResult result = run_host(run);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();

    // The identification is the same before and after NP_Initialize.
    int init = result.find("initialize: 0");
    ASSERT_GE(init, 3) << result.transcript();
    for (const char *prefix : {"mime: ", "name: ", "description: "}) {
        std::vector<std::string> seen = result.starting(prefix);
        ASSERT_EQ(seen.size(), 2u) << prefix << "\n" << result.transcript();
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_LT(result.find(seen[0]), init);
        EXPECT_GT(result.find(seen[1], init), init);
    }
    EXPECT_EQ(result.starting("description: ")[0].find("(" + engine + ")") != std::string::npos, true)
        << result.transcript();

    size_t size = read_file(sample_file()).size();
    std::vector<std::string> steps = {
        "new: 0 mode 1 -> 0",
        "setwindow: 0 window 0x",
        "newstream: 0 -> 0 stype 1",
        "write: 0 " + std::to_string(size) + " bytes in 1 blocks",
        "destroystream: 0 reason 0 -> 0",
        "new: 1 mode 2 -> 0",
        "newstream: 1 -> 0 stype 1",
        "write: 1 " + std::to_string(size) + " bytes in 1 blocks",
        "destroystream: 1 reason 0 -> 0", // the full page launched its engine
        "end: time-limit",
        "destroy: 0 -> 0 saved len 12 reuse 0 window 0x0 pid 0",
        "destroy: 1 -> 0 saved none",
        "shutdown: 0",
        "memory: 0",
    };
    int at = init;
    for (const std::string &step : steps) {
        int next = result.find_prefix(step, at + 1);
        ASSERT_GT(next, at) << "missing or out of order: " << step << "\n" << result.transcript();
        at = next;
    }
    EXPECT_EQ(result.find_prefix("setwindow: 1"), -1) << "a full page has no area";

    // The full page's engine was seen, and stopped at the end: after the
    // instances, before the plug-in shuts down.
    int pid = first_engine(result);
    ASSERT_GT(pid, 0) << result.transcript();
    int stopped = result.find("engine: " + std::to_string(pid) + " stopped");
    EXPECT_GT(stopped, result.find_prefix("destroy: 1 -> 0"));
    EXPECT_LT(stopped, result.find_prefix("shutdown: 0"));
    EXPECT_TRUE(gone_soon(pid));
}

// Blocks, an early stop and the reason handed to NPP_DestroyStream.
TEST(HostTest, StreamsInBlocksAndEndsWithTheChosenReason)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    struct Case {
        size_t size;
        const char *block, *stop, *reason;
        const char *write, *destroystream;
    } cases[] = {
        {2500, "1024", nullptr, nullptr, "write: 0 2500 bytes in 3 blocks", "destroystream: 0 reason 0 -> 0"},
        {2048, "1024", nullptr, nullptr, "write: 0 2048 bytes in 2 blocks", "destroystream: 0 reason 0 -> 0"},
        {10, "1", nullptr, nullptr, "write: 0 10 bytes in 10 blocks", "destroystream: 0 reason 0 -> 0"},
        {0, "1024", nullptr, nullptr, "write: 0 0 bytes in 0 blocks", "destroystream: 0 reason 0 -> 0"},
        {2500, "1000", "1500", "2", "write: 0 1500 bytes in 2 blocks", "destroystream: 0 reason 2 -> 0"},
        {2500, "1024", "0", "1", "write: 0 0 bytes in 0 blocks", "destroystream: 0 reason 1 -> 0"},
        {300, "1024", "5000", nullptr, "write: 0 300 bytes in 1 blocks", "destroystream: 0 reason 0 -> 0"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string file = dir.write("doc-" + std::to_string(c.size) + ".orx", std::string(c.size, 'x'));
        std::vector<std::string> args = {"--embed", file, "--time-limit", "0", "--block-size", c.block};
        if (c.stop)
            args.insert(args.end(), {"--stream-stop", c.stop});
        if (c.reason)
            args.insert(args.end(), {"--stream-reason", c.reason});
        HostResult result = run_host(host_run(args, server.name()));
        SCOPED_TRACE(std::string(c.write) + " / " + c.destroystream);
        ASSERT_EQ(result.exit_code, 0) << result.transcript();
        int write = result.find(c.write);
        EXPECT_GT(write, 0) << result.transcript();
        EXPECT_GT(result.find(c.destroystream), write) << result.transcript();
        EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
    }
}

TEST(HostTest, RefusesBadUsageAndReportsWhatCannotBeOpened)
{
    // Exit code 2 stands for a command line the host refuses, 1 for a library or display it could
    // not open. Either way the run has to end before the plug-in is initialised.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // False where the row brings its own library or must have none. "--block-size" without a
        // value needs it as well: an appended plug-in path would be taken for the value.
        bool with_plugin;
        const char *display; // null: the test's own
        int exit_code;
        const char *line; // a line that must be printed (prefix), or null
    } cases[] = {
        {"no plug-in", {}, false, nullptr, 2, nullptr},
        {"unknown option", {"--frobnicate"}, true, nullptr, 2, nullptr},
        {"missing value", {"--block-size"}, false, nullptr, 2, nullptr},
        {"zero block size", {"--block-size", "0"}, true, nullptr, 2, nullptr},
        {"missing document", {"--embed", "/nonexistent/doc.orx"}, true, nullptr, 2, nullptr},
        {"click on an area that does not exist", {"--embed", sample_file(), "--click", "1@10"}, true, nullptr, 2, nullptr},
        {"click without any area", {"--full", sample_file(), "--click", "0@10"}, true, nullptr, 2, nullptr},
        {"page coming back before it left", {"--page-change", "500:400"}, true, nullptr, 2, nullptr},
        {"screenshot without a time", {"--screenshot", "x.png"}, true, nullptr, 2, nullptr},
        {"plug-in that is not there", {"/nonexistent/nporx.so"}, false, nullptr, 1, "load-error: "},
        {"library without the entry points", {"libc.so.6"}, false, nullptr, 1, "load-error: "},
        {"no X server", {"--time-limit", "0"}, true, ":9999", 1, "display-error: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built by hand rather than with host_run(), which would append the plug-in's path to
        // every row.
        HostRun run;
        run.args = c.args;
        if (c.with_plugin)
            run.args.push_back(nporx_so_path());
        run.env = host_engine_env();
        if (c.display)
            run.env.push_back({"DISPLAY", c.display});
        HostResult result = run_host(run);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.transcript();
        if (c.line) {
            EXPECT_GE(result.find_prefix(c.line), 0) << result.transcript();
        }
        // The usage text goes to the error stream and is expected only for a refused command line.
        // The rows that end with 1 name a line of the normal output instead.
        if (c.exit_code == 2) {
            EXPECT_NE(result.err.find("usage: nporx-host"), std::string::npos) << result.transcript();
        }
        EXPECT_EQ(result.find_prefix("initialize: "), -1) << result.transcript();
    }
}

// A browser table the plug-in refuses: no instance is created and the
// plug-in, never initialised, is not shut down.
TEST(HostTest, CreatesNoInstanceWhenInitialisationFails)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    HostResult result =
        run_host(host_run({"--browser-size", "80", "--embed", sample_file(), "--time-limit", "0"},
                          server.name()));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_GE(result.find("initialize: 3"), 0) << result.transcript();
    EXPECT_EQ(result.find_prefix("new: "), -1) << result.transcript();
    EXPECT_EQ(result.find_prefix("shutdown: "), -1) << result.transcript();
    EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
}

TEST(HostTest, EndsWhenTheLastEngineHasExited)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir dir;
    HostRun run = host_run({"--full", sample_file(), "--until-engine-exit", "--time-limit", "20000"},
                           server.name());
    run.env.push_back({"ORX_PLUGIN", sleeping_engine(dir, "1")});
    HostResult result = run_host(run);
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    int pid = first_engine(result);
    ASSERT_GT(pid, 0) << result.transcript();
    int gone = result.find("engine: " + std::to_string(pid) + " gone");
    EXPECT_GT(gone, result.find("engine: " + std::to_string(pid) + " running")) << result.transcript();
    EXPECT_GT(result.find("end: engine-exit"), gone) << result.transcript();
    EXPECT_EQ(result.find_prefix("engine: " + std::to_string(pid) + " stopped"), -1);
}

TEST(HostTest, ScreenshotShowsTheAreasInTheirBackground)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    // X colour names and the #RRGGBB form, each with the pixel value expected in the screenshot.
    struct Case {
        const char *colour;
        uint32_t rgb;
    } cases[] = {{"gray85", GRAY85}, {"red", 0xff0000}, {"#102030", 0x102030}, {"blue", 0x0000ff}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.colour);
        std::string png = dir.file("shot.png");
        // The shot at 300 ms has to come before the time limit of 400 ms. Two areas of different
        // sizes show that the colour reaches every area, not just the first.
        HostResult result = run_host(host_run({"--embed", sample_file() + ":200x120", "--embed",
                                               sample_file() + ":150x90", "--background", c.colour,
                                               "--screenshot", png + "@300", "--time-limit", "400"},
                                              server.name()));
        ASSERT_EQ(result.exit_code, 0) << result.transcript();
        RgbImage image;
        std::string error;
        ASSERT_TRUE(read_host_png(png, &image, &error)) << error;
        EXPECT_GE(result.find("screenshot: " + png + " " + std::to_string(image.width) + "x" +
                              std::to_string(image.height)),
                  0)
            << result.transcript();
        for (int index : {0, 1}) {
            int x = 0, y = 0;
            unsigned w = 0, h = 0;
            ASSERT_TRUE(area_of(result, index, &x, &y, &w, &h)) << result.transcript();
            // Checked before any pixel is read, so that the points below lie inside the image.
            ASSERT_LE(x + static_cast<int>(w), static_cast<int>(image.width));
            ASSERT_LE(y + static_cast<int>(h), static_cast<int>(image.height));
            // Inside the frame, away from the centred status text.
            EXPECT_EQ(image.at(static_cast<unsigned>(x + 3), static_cast<unsigned>(y + 3)), c.rgb);
            // The mirror of the point above, three pixels in from the far corner: in an area 200
            // wide the last column is 199 and this reads column 196.
            EXPECT_EQ(image.at(static_cast<unsigned>(x) + w - 4, static_cast<unsigned>(y) + h - 4), c.rgb);
        }
    }
}

// The columns of the area, inside its frame, that hold a pixel other than
// the background's: the first and the last, and the pixels counted.
struct Ink {
    // Both stay -1 when nothing but background was found.
    int first = -1, last = -1;
    unsigned pixels = 0;
};

Ink ink_of(const RgbImage &image, int x, int y, unsigned w, unsigned h, uint32_t background)
{
    Ink ink;
    // Starts at 1 and ends before w - 1 to leave out the one-pixel frame. Written as col + 1 < w
    // because w - 1 would wrap round for an unsigned width of 0. Columns form the outer loop, so
    // the first hit is the leftmost column and last only grows.
    for (unsigned col = 1; col + 1 < w; col++)
        for (unsigned row = 1; row + 1 < h; row++) {
            if (image.at(static_cast<unsigned>(x) + col, static_cast<unsigned>(y) + row) == background)
                continue;
            ink.pixels++;
            if (ink.first < 0)
                ink.first = static_cast<int>(col);
            ink.last = static_cast<int>(col);
        }
    return ink;
}

// The host takes the user's locale as browsers do, so a status text in
// UTF-8 is drawn whole through the plug-in's font set: the text with its
// non-ASCII tail reaches further, by that tail's seven character cells, and
// inks more than its ASCII part alone.
TEST(HostTest, TextsInTheUsersLocaleAreDrawnWhole)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    // Pure ASCII, so size() is also the number of characters, 44. The tail has 13 bytes in UTF-8
    // for its seven characters, which is why 7 is written out below.
    const std::string ascii = "Klicken Sie hier, um die Sitzung zu starten:";
    const std::string tail = " \u00e4\u00f6\u00fc\u00df \u20ac"; // " äöüß €": seven characters
    TempDir dir;
    Ink inks[2];
    for (int i = 0; i < 2; i++) {
        std::string text = i == 0 ? ascii : ascii + tail;
        SCOPED_TRACE(text);
        // Each run gets a resource folder of its own holding only the status text. Nothing is
        // clicked, so the folder needs no engine.
        std::string root = "resources" + std::to_string(i);
        dir.mkdir(root);
        dir.write(root + "/Nporx", "Nporx*R_EMBEDDED_START: " + text + "\n");
        std::string png = dir.file("shot" + std::to_string(i) + ".png");
        HostRun run = host_run({"--embed", sample_file() + ":500x60", "--screenshot", png + "@300",
                                "--time-limit", "400"},
                               server.name());
        // host_run() has already set ORXROOT, so its value is replaced in place instead of adding
        // a second entry of the same name.
        for (auto &entry : run.env)
            if (entry.first == "ORXROOT")
                entry.second = dir.file(root);
        // LC_ALL overrides LANG and the other LC_ variables, so the result does not depend on the
        // locale of whoever runs the tests.
        run.env.push_back({"LC_ALL", "C.UTF-8"});
        HostResult result = run_host(run);
        ASSERT_EQ(result.exit_code, 0) << result.transcript();
        RgbImage image;
        std::string error;
        ASSERT_TRUE(read_host_png(png, &image, &error)) << error;
        int x = 0, y = 0;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(area_of(result, 0, &x, &y, &w, &h)) << result.transcript();
        inks[i] = ink_of(image, x, y, w, h, GRAY85);
        // Without ink first and last would both be -1, the cell width below 0, and the division by
        // it meaningless.
        ASSERT_GT(inks[i].pixels, 0u) << "no text drawn";
    }
    // From the first to the last of 44 characters there are 43 steps of one cell: ink 258 pixels
    // wide gives cells of 6.
    double cell = static_cast<double>(inks[0].last - inks[0].first) / static_cast<double>(ascii.size() - 1);
    // Compares widths, not end columns, because the text is centred and a longer one also starts
    // further left. With cells of 6 pixels the tail should add about 42, and 42 / 6 is 7; the
    // tolerance covers where the ink lies within the outer cells.
    double reach = static_cast<double>(inks[1].last - inks[1].first - (inks[0].last - inks[0].first));
    EXPECT_NEAR(reach / cell, 7.0, 0.6) << "the tail reaches " << reach << " pixels, cells of " << cell;
    // Two of the seven characters are spaces. The other five must add at least 8 pixels each, 40
    // in all, so blank cells of the right width do not pass.
    EXPECT_GE(inks[1].pixels, inks[0].pixels + 5 * 8) << "the tail's five glyphs left too little ink";
}

TEST(HostTest, UnknownBackgroundColourIsBadUsage)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    HostResult result =
        run_host(host_run({"--background", "no-such-colour", "--time-limit", "0"}, server.name()));
    EXPECT_EQ(result.exit_code, 2) << result.transcript();
    EXPECT_NE(result.err.find("unknown colour no-such-colour"), std::string::npos) << result.transcript();
    EXPECT_EQ(result.find_prefix("initialize: "), -1) << result.transcript();
}

// The click starts the engine, whose window then covers the area; at the end
// the saved record names it and the host stops it.
TEST(HostTest, ClickStartsTheEmbeddedEngine)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir dir;
    std::string before = dir.file("before.png"), after = dir.file("after.png");
    HostResult result = run_host(host_run({"--embed", sample_file() + ":320x200", "--screenshot",
                                           before + "@500", "--click", "0@700", "--screenshot",
                                           after + "@2500", "--time-limit", "3000"},
                                          server.name()));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    int click = result.find_prefix("click: 0 at ");
    ASSERT_GE(click, 0) << result.transcript();
    EXPECT_GT(result.find("status: \"Starting the remote session...\""), click) << result.transcript();
    int pid = first_engine(result);
    ASSERT_GT(pid, 0) << result.transcript();

    SavedLine saved;
    std::vector<std::string> destroys = result.starting("destroy: 0 ");
    ASSERT_EQ(destroys.size(), 1u) << result.transcript();
    ASSERT_TRUE(parse_destroy(destroys[0], &saved)) << destroys[0];
    EXPECT_EQ(saved.err, 0);
    EXPECT_EQ(saved.len, 12);
    // Unlike the record of an area that was not clicked, this one must name a window, and its pid
    // must be that of the engine seen running.
    EXPECT_NE(saved.window, 0u);
    EXPECT_EQ(saved.pid, pid);
    EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
    EXPECT_GE(result.find("engine: " + std::to_string(pid) + " stopped"), 0) << result.transcript();
    EXPECT_TRUE(gone_soon(pid));

    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(area_of(result, 0, &x, &y, &w, &h));
    RgbImage first, second;
    std::string error;
    ASSERT_TRUE(read_host_png(before, &first, &error)) << error;
    ASSERT_TRUE(read_host_png(after, &second, &error)) << error;
    // The same pixel is read from both shots, so the change can only come from what happened
    // between them.
    EXPECT_EQ(first.at(static_cast<unsigned>(x + 3), static_cast<unsigned>(y + 3)), GRAY85);
    EXPECT_NE(second.at(static_cast<unsigned>(x + 3), static_cast<unsigned>(y + 3)), GRAY85)
        << "the engine's window should cover the area";
}

// Leaving the page hands the saved record to the browser; coming back hands
// it to the new instance, which keeps the running engine.
TEST(HostTest, PageChangeCarriesTheSavedRecordToTheNextInstance)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TempDir dir;
    std::string back_shot = dir.file("back.png");
    // The engine is started at 500 ms, the page left at 1500 and entered again at 2000; the shot
    // at 2800 leaves the new instance time to take the window over before the end at 3000.
    HostResult result = run_host(host_run({"--embed", sample_file() + ":320x200", "--click", "0@500",
                                           "--page-change", "1500:2000", "--screenshot",
                                           back_shot + "@2800", "--time-limit", "3000"},
                                          server.name()));
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    int leave = result.find("page: leave"), back = result.find("page: back");
    ASSERT_GT(leave, 0) << result.transcript();
    ASSERT_GT(back, leave) << result.transcript();
    int pid = first_engine(result);
    ASSERT_GT(pid, 0) << result.transcript();

    SavedLine left, last;
    // Searched from the "leave" line on and required to lie before "back", so this is the record
    // made by leaving and not the one from the end of the run.
    int first_destroy = result.find_prefix("destroy: 0 ", leave);
    ASSERT_GT(first_destroy, leave);
    ASSERT_LT(first_destroy, back);
    ASSERT_TRUE(parse_destroy(result.lines[static_cast<size_t>(first_destroy)], &left));
    EXPECT_NE(left.window, 0u);
    EXPECT_EQ(left.pid, pid);
    EXPECT_EQ(left.reuse, 0);

    EXPECT_GT(result.find("new: 0 mode 1 -> 0", back), back) << result.transcript();
    EXPECT_GT(result.find_prefix("setwindow: 0 window 0x", back), back) << result.transcript();
    int final_destroy = result.find_prefix("destroy: 0 ", back);
    ASSERT_GT(final_destroy, back) << result.transcript();
    ASSERT_TRUE(parse_destroy(result.lines[static_cast<size_t>(final_destroy)], &last));
    // The second instance was made from a saved record, so its own record says reuse 1 where the
    // first said 0. Window and pid must be unchanged, as the session is still the same one.
    EXPECT_EQ(last.reuse, 1);
    EXPECT_EQ(last.window, left.window);
    EXPECT_EQ(last.pid, pid);
    // One engine for the whole run: coming back did not start another.
    int running = 0;
    // Adds 1 for each line that reports a running engine; "stopped" and "gone" lines add 0.
    for (const std::string &line : result.starting("engine: "))
        running += line.find(" running") != std::string::npos;
    EXPECT_EQ(running, 1) << result.transcript();
    EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
    EXPECT_TRUE(gone_soon(pid));

    // The page that came back shows the running session again: the engine's
    // window has moved into the new area.
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(area_of(result, 0, &x, &y, &w, &h));
    RgbImage shot;
    std::string error;
    ASSERT_TRUE(read_host_png(back_shot, &shot, &error)) << error;
    EXPECT_NE(shot.at(static_cast<unsigned>(x) + w / 2, static_cast<unsigned>(y) + h / 2), GRAY85)
        << "the engine's window should be back in the area";
}
