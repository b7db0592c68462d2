// The stand-in engine itself, run as a child process against a real X
// server: its command line, its windows inside a window of the test, the
// re-embedding command, the two ending signals, its log and the misbehaviour
// that other suites ask of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/engine_log.h"
#include "support/private_xserver.h"
#include "support/test_env.h"
#include "support/x_windows.h"

namespace {

const int kPatienceMs = 5000;
const char kScrollName[] = "Orxeng_scroll";
const char kIccProperty[] = "_TRV_ICC_COMMAND";
const char *const kKnobs[] = {"ORXENG_EXIT_AT_ONCE", "ORXENG_WINDOW_DELAY_MS",
                              "ORXENG_DESTROY_AFTER_MS", "ORXENG_CHURN_MS",
                              "ORXENG_SCROLL_NAME", "ORXENG_LOCK_GRACE_MS",
                              "ORXENG_TICK_MS"};
/* The engine's ticks (ORXENG_TICK_MS) that tests count its time by. */
const int kTickMs = 100;

// The monotonic clock keeps timeouts and measured delays right when the wall clock is set. Parts
// of a millisecond are cut off: 12 s and 345678901 ns give 12345.
long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Polls every 5 ms. The condition is tried before the deadline is looked at, so it runs at least
// once even with a timeout of 0. It may run many times and must bear repeating.
bool eventually(const std::function<bool()> &condition, int timeout_ms = kPatienceMs)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        if (condition())
            return true;
        if (now_ms() > end)
            return false;
        usleep(5000);
    }
}

// Gives the spelling in which the engine logs window ids, so the result can be built into expected
// events: 4660 becomes "0x1234".
std::string hex(unsigned long id)
{
    // A 64-bit id needs at most 19 bytes: the two of "0x", 16 digits and the terminator.
    char text[32];
    snprintf(text, sizeof text, "0x%lx", id);
    return text;
}

// An engine started by the test; killed and reaped if the test leaves it running.
class EngineProcess {
public:
    // Everything that allocates is done before the fork, so the child only has to redirect its
    // standard error and exec. It inherits the environment as it stands at this moment.
    EngineProcess(const std::vector<std::string> &args, const std::string &stderr_path)
    {
        std::string path = nporx_engine_path();
        // The pointers borrow from path and args, which therefore have to live until execv. The
        // const_cast is there only for execv's signature, which does not change the strings.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Truncating gives every engine an empty file, so a loop that starts several with the
            // same path reads only the output of the latest.
            int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 2);
            execv(path.c_str(), argv.data());
            // The child is still a copy of the test program here. _exit skips the exit handlers
            // and the flushing of stdio buffers that belong to the parent. A failed exec shows up
            // in wait_exit() as status 127.
            _exit(127);
        }
    }
    // Both conditions matter: with pid_ at -1 after a failed fork, kill would signal every process
    // it is allowed to, and a pid that has been reaped may already belong to another process.
    ~EngineProcess()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same child a second time.
    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    pid_t pid() const { return pid_; }

    // The exit status, or -1 when it did not exit normally in time.
    int wait_exit(int timeout_ms = kPatienceMs)
    {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once, on the call that
        // reaps it. That same call fills status.
        bool done = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
        if (!done)
            return -1;
        // From here on the pid is no longer ours, so the destructor must leave it alone.
        exited_ = true;
        // Death by a signal also gives -1, which no real exit status, 0 to 255, can be confused
        // with.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // waitpid returns 0 only while the child has not ended; its pid or an error both count as not
    // running.
    bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The log events of one process: each line without its "<pid> " prefix.
std::vector<std::string> events_of(const std::string &log, pid_t pid)
{
    // The log is read anew on each call, so a condition polled through eventually() sees lines
    // written since its last try.
    std::vector<std::string> events;
    std::istringstream in(read_file(log));
    // The space after the number keeps process 123 from picking up the lines of process 1234.
    std::string prefix = std::to_string(pid) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            events.push_back(line.substr(prefix.size()));
    return events;
}

// Matches word as a plain prefix and keeps log order, so an index into the result counts
// occurrences. Callers pass "window " with its space to get only the events with that whole first
// word.
std::vector<std::string> events_starting(const std::string &log, pid_t pid, const std::string &word)
{
    std::vector<std::string> found;
    for (const std::string &e : events_of(log, pid))
        if (e.compare(0, word.size(), word) == 0)
            found.push_back(e);
    return found;
}

// Waits until the engine has logged count ticks after its first from events:
// (count - 1) ticks apart, the engine has lived that many tick periods of its
// own time since, whatever the machine's speed.
bool ticks_after(const std::string &log, pid_t pid, size_t from, int count)
{
    return wait_for_engine_ticks(log, pid, from, count, kPatienceMs + count * kTickMs * 4);
}

// The number of events up to and with the first that starts with word (all
// of them when none does).
size_t events_through(const std::string &log, pid_t pid, const std::string &word)
{
    std::vector<std::string> events = events_of(log, pid);
    size_t n = 0;
    while (n < events.size() && events[n].compare(0, word.size(), word) != 0)
        n++;
    return n < events.size() ? n + 1 : n;
}

// Compares the whole event, unlike events_starting(), so asking for an "icc" event with its window
// id is not met by an "icc-ignored" one.
bool has_event(const std::string &log, pid_t pid, const std::string &event)
{
    for (const std::string &e : events_of(log, pid))
        if (e == event)
            return true;
    return false;
}

// The last two events apart from X errors (a redraw of a window that has
// just vanished may fail on the way out): the reason to end, then the exit.
std::vector<std::string> last_two_events(const std::string &log, pid_t pid)
{
    std::vector<std::string> kept;
    for (const std::string &e : events_of(log, pid))
        if (e.compare(0, 8, "x-error ") != 0)
            kept.push_back(e);
    // From "start", "window", "x-error", "lost-window", "exit 0" the filter leaves four events and
    // this keeps "lost-window" and "exit 0". With fewer than two left they are returned as they
    // are, and the caller's comparison fails and shows them.
    if (kept.size() > 2)
        kept.erase(kept.begin(), kept.end() - 2);
    return kept;
}

// "window <top> parent <parent> scroll <scroll>"
struct WindowLine {
    Window top = None, parent = None, scroll = None;
};

// Succeeds only if all three ids were read. On false, fields in front of the mismatch may already
// be overwritten. The %lx conversion accepts the 0x prefix and fits Window, which is an unsigned
// long.
bool parse_window_line(const std::string &event, WindowLine *line)
{
    return sscanf(event.c_str(), "window %lx parent %lx scroll %lx", &line->top, &line->parent,
                  &line->scroll) == 3;
}

int count_x_errors;
// Xlib's default handler ends the process on a protocol error. The tests touch windows that have
// been destroyed, by themselves or by the engine, so such errors must be survivable.
int ignore_x_error(Display *, XErrorEvent *)
{
    count_x_errors++;
    return 0;
}

// The host address that the engine checks a command against: the first
// interface that is up, not loopback and has an IPv4 address.
bool first_local_address(std::array<unsigned char, 4> *address)
{
    // Returns false and leaves address untouched when no interface qualifies. The list from
    // getifaddrs belongs to the caller and is freed whether or not one was found.
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *it = list; it && !found; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so this has to be tested before the
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK))
            continue;
        // The address is in network byte order, so copying its four bytes puts them in the order
        // of the dotted form, first number first.
        memcpy(address->data(), &reinterpret_cast<sockaddr_in *>(it->ifa_addr)->sin_addr, 4);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Builds the 15 bytes of a command: 4 of address, 2 zero bytes, 4 of pid, 1 of code and 4 of
// window id. The length tests that expect 14 and 16 rest on this total.
std::vector<unsigned char> icc_command(const std::array<unsigned char, 4> &address,
                                       unsigned long pid, unsigned char code, unsigned long window)
{
    std::vector<unsigned char> bytes(address.begin(), address.end());
    bytes.insert(bytes.end(), {0, 0});
    // Writes the lowest byte first whatever the host's byte order: pid 0x1234 becomes 34 12 00 00.
    // The window id below is written the same way.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<unsigned char>(pid >> shift));
    bytes.push_back(code);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<unsigned char>(window >> shift));
    return bytes;
}

// --- command line: no display needed ---------------------------------------

class EngineCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("ORXENG_LOG", log_);
        for (const char *knob : kKnobs)
            env_.unset(knob);
    }
    // The order of these members matters: log_ and stderr_ are initialised from dir_, so dir_ has
    // to be declared before them.
    TempDir dir_;
    ScopedEnv env_;
    std::string log_ = dir_.file("engine.log");
    std::string stderr_ = dir_.file("stderr");
};

// Joins as the engine's "start" event does, with one space between arguments and no quoting. An
// empty argument still gets its space: "-file" and "" give "-file " with a trailing space.
std::string joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// The complete list of events is compared, so a rejected command line must log exactly its start,
// the reason and the exit, and nothing in between.
TEST_F(EngineCommandLine, AnythingButThePluginsLineIsRejectedWithStatus2)
{
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    };
    // An option takes the next argument as its value whatever that looks like. So -browserLock
    // swallows -file and leaves f.orx unexpected, while -windowID swallows it and finds no number.
    // 0x100000000 is the first value that does not fit in 32 bits. The later cases fix the order
    // of options and that the file comes last.
    const Case cases[] = {
        {{}, "missing -file <path>"},
        {{"-windowID", "0x1234"}, "missing -file <path>"},
        {{"-browserLock", "/tmp/lock"}, "missing -file <path>"},
        {{"-file"}, "-file needs a value"},
        {{"-file", ""}, "-file needs a value"},
        {{"-windowID"}, "-windowID needs a value"},
        {{"-windowID", "-file", "f.orx"}, "bad window id '-file'"},
        {{"-windowID", "0", "-file", "f.orx"}, "bad window id '0'"},
        {{"-windowID", "0x12zz", "-file", "f.orx"}, "bad window id '0x12zz'"},
        {{"-windowID", "-1", "-file", "f.orx"}, "bad window id '-1'"},
        {{"-windowID", " 12", "-file", "f.orx"}, "bad window id ' 12'"},
        {{"-windowID", "0x100000000", "-file", "f.orx"}, "bad window id '0x100000000'"},
        {{"-browserLock", "-file", "f.orx"}, "unexpected argument 'f.orx'"},
        {{"-unknown", "-file", "f.orx"}, "unexpected argument '-unknown'"},
        {{"-file", "f.orx", "extra"}, "unexpected argument 'extra' after the file"},
        {{"-file", "f.orx", "-file", "g.orx"}, "unexpected argument '-file' after the file"},
        {{"-browserLock", "l", "-windowID", "0x1", "-file", "f.orx"},
         "unexpected argument '-windowID'"},
        {{"-windowID", "0x1", "-PX_is_FS", "-file", "f.orx"}, "unexpected argument '-PX_is_FS'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("arguments: " + joined(c.args));
        EngineProcess engine(c.args, stderr_);
        ASSERT_EQ(engine.wait_exit(), 2);
        EXPECT_NE(read_file(stderr_).find("usage: orxeng"), std::string::npos);
        // Without arguments the event is the bare word, with no space after it.
        std::string start = c.args.empty() ? "start" : "start " + joined(c.args);
        std::vector<std::string> expected = {start, std::string("usage ") + c.reason, "exit 2"};
        EXPECT_EQ(events_of(log_, engine.pid()), expected);
    }
}

// The plug-in's own command lines get through parsing; ORXENG_EXIT_AT_ONCE
// then ends the engine with the status asked for, before any window.
TEST_F(EngineCommandLine, ThePluginsLinesAreAcceptedAndExitAtOnceEndsThem)
{
    // A file name may begin with a dash, since -file takes whatever follows. Window ids may be
    // decimal as well as hexadecimal: 4660 is 0x1234.
    const std::vector<std::string> lines[] = {
        {"-file", "/tmp/x/sample.orx"},
        {"-file", "-looks-like-an-option"},
        {"-PX_is_FS", "-file", "f.orx"},
        {"-browserLock", "/tmp/nporxAbc123", "-file", "f.orx"},
        {"-windowID", "0x1234", "-browserLock", "/tmp/nporxAbc123", "-file", "f.orx"},
        {"-windowID", "4660", "-file", "f.orx"},
        {"-PX_is_FS", "-browserLock", "/tmp/nporxAbc123", "-file", "f.orx"},
    };
    // 7 differs from the 0, 2 and 3 with which the engine ends in other tests here, so it can only
    // come from this setting.
    env_.set("ORXENG_EXIT_AT_ONCE", "7");
    env_.set("DISPLAY", ":no-such-display"); // never opened
    for (const auto &args : lines) {
        SCOPED_TRACE("arguments: " + joined(args));
        EngineProcess engine(args, stderr_);
        ASSERT_EQ(engine.wait_exit(), 7);
        // None of the named files exists. The engine logs that but does not treat it as an error.
        std::vector<std::string> expected = {"start " + joined(args), "file missing", "exit 7"};
        EXPECT_EQ(events_of(log_, engine.pid()), expected);
    }
}

// The value 0 also counts as a request to exit at once. log_ still holds the path the engine would
// have been given, which is where a stray log would be looked for.
TEST_F(EngineCommandLine, WithoutLogVariableNothingIsWritten)
{
    env_.unset("ORXENG_LOG");
    env_.set("ORXENG_EXIT_AT_ONCE", "0");
    EngineProcess engine({"-file", "f.orx"}, stderr_);
    ASSERT_EQ(engine.wait_exit(), 0);
    EXPECT_FALSE(file_exists(log_));
}

// --- windows: against the test run's X server --------------------------------

class EngineOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("ORXENG_LOG", log_);
        for (const char *knob : kKnobs)
            env_.unset(knob);
        // A derived fixture may fill in the name before calling this SetUp. Setting DISPLAY here,
        // ahead of opening the connection, puts the test and the engines it starts on the same
        // server.
        if (!display_name_.empty())
            env_.set("DISPLAY", display_name_);
        display_ = open_test_display();
        // A fatal failure in SetUp skips the test body, but TearDown still runs; hence its check
        // for a null display_.
        ASSERT_NE(display_, nullptr) << "these tests need an X server: set DISPLAY (Xvfb)";
        // The handler is global to the process, so the previous one is kept and put back in
        // TearDown.
        previous_handler_ = XSetErrorHandler(ignore_x_error);
        root_ = DefaultRootWindow(display_);
    }
    void TearDown() override
    {
        if (display_) {
            // Closing the display still processes outstanding errors, so it comes before the
            // tolerant handler is taken away.
            XCloseDisplay(display_);
            XSetErrorHandler(previous_handler_);
        }
    }

    // The sync makes sure that the window exists on the server before its id is handed to an
    // engine, which has a connection of its own and could otherwise ask for it too early.
    Window make_window(Window parent, int width, int height)
    {
        Window w = XCreateSimpleWindow(display_, parent, 0, 0, width, height, 0, 0, 0);
        XMapWindow(display_, w);
        XSync(display_, False);
        return w;
    }
    Window parent_of(Window w)
    {
        return window_parent(display_, w);
    }
    // Empty both for a window without children and for one that no longer exists. Xlib allocates
    // the array, which has to be given back with XFree.
    std::vector<Window> children_of(Window w)
    {
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        std::vector<Window> list;
        if (XQueryTree(display_, w, &root, &parent, &children, &count) && children) {
            list.assign(children, children + count);
            XFree(children);
        }
        return list;
    }
    std::string name_of(Window w)
    {
        char *name = nullptr;
        std::string text;
        if (XFetchName(display_, w, &name) && name) {
            text = name;
            XFree(name);
        }
        return text;
    }
    // For a vanished window the zeroed structure is returned. Its size is then 0x0 and its
    // map_state reads as IsUnmapped, which is 0, so an unmapped result alone does not prove that
    // the window exists.
    XWindowAttributes attributes_of(Window w)
    {
        XWindowAttributes a = {};
        XGetWindowAttributes(display_, w, &a);
        return a;
    }
    bool has_size(Window w, int width, int height)
    {
        XWindowAttributes a = attributes_of(w);
        return a.width == width && a.height == height;
    }

    // Waits for the engine's first (or next) "window" line.
    WindowLine wait_window_line(pid_t pid, size_t index = 0)
    {
        WindowLine line;
        // index counts from 0, so 2 waits for the third line. On a timeout the test is marked as
        // failed but goes on, with ids that may still be None.
        bool seen = eventually([&] {
            std::vector<std::string> lines = events_starting(log_, pid, "window ");
            return lines.size() > index && parse_window_line(lines[index], &line);
        });
        EXPECT_TRUE(seen) << "no window line from the engine";
        return line;
    }
    bool wait_event(pid_t pid, const std::string &event)
    {
        return eventually([&] { return has_event(log_, pid, event); });
    }

    // The engine's windows as the plug-in finds them: the top-level window
    // is a direct child of parent and holds the named window as a direct child.
    void expect_windows_in(const WindowLine &line, Window parent, int width, int height)
    {
        // Parents, names and map states are read once and only the size is polled, so callers
        // first wait for the "window" or "move" event.
        EXPECT_EQ(parent_of(line.top), parent);
        EXPECT_TRUE(eventually([&] { return has_size(line.top, width, height); }))
            << "top-level window is not " << width << "x" << height;
        // IsViewable requires every ancestor to be mapped too, which is why make_window() maps
        // what it creates.
        EXPECT_EQ(attributes_of(line.top).map_state, IsViewable);
        EXPECT_EQ(parent_of(line.scroll), line.top);
        EXPECT_EQ(name_of(line.scroll), kScrollName);
        XWindowAttributes scroll = attributes_of(line.scroll);
        // Multiplying both sides avoids division: for 320x200 the right side is 512000, so the
        // named window needs more than 51200 pixels, which is 80 percent of the area.
        EXPECT_GT(scroll.width * scroll.height * 10, width * height * 8)
            << "the named window covers most of the top-level window";
    }

    // Ends the engine in the orderly way and waits for it, so its last events are in the log
    // afterwards. The destructor's SIGKILL would leave it no chance to write them.
    void stop(EngineProcess &engine)
    {
        kill(engine.pid(), SIGTERM);
        EXPECT_EQ(engine.wait_exit(), 0);
    }

    std::string display_name_; // empty: $DISPLAY
    TempDir dir_;
    ScopedEnv env_;
    std::string log_ = dir_.file("engine.log");
    std::string stderr_ = dir_.file("stderr");
    Display *display_ = nullptr;
    Window root_ = None;
    XErrorHandler previous_handler_ = nullptr;
};

TEST_F(EngineOnX, EmbeddedItLivesInTheGivenWindowAndFollowsItsSize)
{
    Window area = make_window(root_, 320, 200);
    EngineProcess engine({"-windowID", hex(area), "-file", dir_.file("sample.orx")}, stderr_);
    WindowLine line = wait_window_line(engine.pid());
    EXPECT_EQ(line.parent, area);
    expect_windows_in(line, area, 320, 200);
    // Comparing the whole list also shows that the engine put no second window into the area.
    EXPECT_EQ(children_of(area), std::vector<Window>{line.top});
    EXPECT_EQ(events_of(log_, engine.pid())[0],
              "start -windowID " + hex(area) + " -file " + dir_.file("sample.orx"));

    // Only the outer window is resized here; the engine has to notice the change and resize its
    // own.
    XResizeWindow(display_, area, 410, 260);
    XSync(display_, False);
    EXPECT_TRUE(eventually([&] { return has_size(line.top, 410, 260); }));

    stop(engine);
    EXPECT_TRUE(has_event(log_, engine.pid(), "signal TERM"));
    EXPECT_EQ(events_of(log_, engine.pid()).back(), "exit 0");
}

TEST_F(EngineOnX, EachEndingSignalEndsItCleanly)
{
    const struct {
        int signal_number;
        const char *event;
    } cases[] = {{SIGTERM, "signal TERM"}, {SIGUSR2, "signal USR2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        // Full-page mode: a top-level window of its own.
        EngineProcess engine({"-file", dir_.file("page.orx")}, stderr_);
        // Waiting for the line makes sure that the signal meets an engine with its windows made.
        // The wait before that stage has its own test.
        WindowLine line = wait_window_line(engine.pid());
        EXPECT_EQ(line.parent, root_);
        EXPECT_EQ(name_of(line.top), "orxeng");
        EXPECT_EQ(name_of(line.scroll), kScrollName);
        kill(engine.pid(), c.signal_number);
        EXPECT_EQ(engine.wait_exit(), 0);
        EXPECT_EQ(last_two_events(log_, engine.pid()),
                  (std::vector<std::string>{c.event, "exit 0"}));
    }
}

TEST_F(EngineOnX, AMissingParentEndsItWithStatus3)
{
    // Creating and destroying a window yields a well-formed id that names nothing. The sync
    // completes the destruction before the engine starts to look for it.
    Window gone = make_window(root_, 10, 10);
    XDestroyWindow(display_, gone);
    XSync(display_, False);
    EngineProcess engine({"-windowID", hex(gone), "-file", "f.orx"}, stderr_);
    EXPECT_EQ(engine.wait_exit(), 3);
    EXPECT_TRUE(has_event(log_, engine.pid(), "error no window " + hex(gone)));
    EXPECT_TRUE(events_starting(log_, engine.pid(), "window ").empty());
    EXPECT_EQ(events_of(log_, engine.pid()).back(), "exit 3");
}

// The browser's window may go away with the engine's window still inside.
TEST_F(EngineOnX, WhenItsWindowIsDestroyedFromOutsideItExits)
{
    Window area = make_window(root_, 200, 100);
    EngineProcess engine({"-windowID", hex(area), "-file", "f.orx"}, stderr_);
    // The engine must be inside before the area goes; otherwise this would be the missing parent
    // case, with status 3.
    wait_window_line(engine.pid());
    // The server destroys subwindows along with their parent, so the engine's windows vanish
    // without a request of its own.
    XDestroyWindow(display_, area);
    XSync(display_, False);
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_EQ(last_two_events(log_, engine.pid()),
              (std::vector<std::string>{"lost-window", "exit 0"}));
}

// A file under a write lock of this process, as a browser holds its lock
// file; released when the object goes (or by release()).
class HeldLock {
public:
    explicit HeldLock(const std::string &path) : path_(path)
    {
        // Record locks belong to the process and are not inherited by a forked child, so the
        // engine meets this lock as someone else's. The close-on-exec flag keeps the descriptor
        // out of the engine as well.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The zeroed start and length, counted from the beginning, cover the whole file however
        // long it grows.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK does not wait: if another process has the lock, locked() is false at once.
        locked_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &lock) == 0;
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    bool locked() const { return locked_; }
    // Closing the descriptor drops the lock. The same would happen if this process opened the file
    // elsewhere and closed it, so tests must not read a lock file while they hold it. Resetting
    // fd_ makes a second call harmless.
    void release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
};

// Its page went away: the window is hidden under the root window, as the
// plug-in leaves it.
void detach(Display *display, Window top, Window root)
{
    // Unmapping has to come first: the server maps a window again after reparenting if it was
    // mapped before, and it would then show under the root.
    XUnmapWindow(display, top);
    XReparentWindow(display, top, root, 0, 0);
    XSync(display, False);
}

// Detached, the engine waits while a browser holds its lock file; once none
// has held it for the grace period it exits and takes its copy of the
// connection file with it.
TEST_F(EngineOnX, DetachedItEndsOnceNoBrowserHeldTheLockForTheGracePeriod)
{
    env_.set("ORXENG_LOCK_GRACE_MS", "300");
    env_.set("ORXENG_TICK_MS", std::to_string(kTickMs));
    std::string file = dir_.write("session.orx", "connection");
    HeldLock lock(dir_.file("lock"));
    ASSERT_TRUE(lock.locked());
    Window area = make_window(root_, 200, 100);
    EngineProcess engine({"-windowID", hex(area), "-browserLock", dir_.file("lock"), "-file", file},
                         stderr_);
    WindowLine line = wait_window_line(engine.pid());
    detach(display_, line.top, root_);
    const size_t detached = events_of(log_, engine.pid()).size();

    /* Three grace periods with the lock held: the second tick after the
       detachment comes once the engine has seen it, nine more are 900 ms
       of its watch. */
    ASSERT_TRUE(ticks_after(log_, engine.pid(), detached, 2 + 900 / kTickMs));
    EXPECT_TRUE(engine.running());
    EXPECT_FALSE(has_event(log_, engine.pid(), "lock-free"));
    EXPECT_TRUE(file_exists(file));

    lock.release();
    EXPECT_EQ(engine.wait_exit(), 0);
    std::vector<std::string> events = events_of(log_, engine.pid());
    events.erase(std::remove(events.begin(), events.end(), "tick"), events.end());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"lock-free", "unclaimed", "exit 0"}));
    EXPECT_FALSE(file_exists(file)) << "an engine that ends removes its connection file";
}

// Embedded, or started for a full page, the lock is no concern: it runs on
// without anybody holding it. And a signal ends it with its file removed.
TEST_F(EngineOnX, TheLockIsWatchedOnlyWhileDetached)
{
    env_.set("ORXENG_LOCK_GRACE_MS", "0");
    env_.set("ORXENG_TICK_MS", std::to_string(kTickMs));
    std::string nobody = dir_.write("nobody-holds-this", "");
    Window area = make_window(root_, 200, 100);
    struct Case {
        const char *what;
        std::vector<std::string> window_args;
    } cases[] = {{"embedded", {"-windowID", hex(area)}}, {"full page", {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = dir_.write("page.orx", "connection");
        std::vector<std::string> args = c.window_args;
        args.insert(args.end(), {"-browserLock", nobody, "-file", file});
        EngineProcess engine(args, stderr_);
        wait_window_line(engine.pid());
        /* Watched, the lock would be found free (and the engine gone) at
           the first look, in the round after its windows were made. */
        ASSERT_TRUE(ticks_after(log_, engine.pid(), events_through(log_, engine.pid(), "window "), 3));
        EXPECT_TRUE(engine.running());
        EXPECT_FALSE(has_event(log_, engine.pid(), "lock-free"));
        stop(engine);
        EXPECT_FALSE(file_exists(file));
    }
}

// An engine that never got going leaves the file for the next start.
TEST_F(EngineOnX, AnEngineThatEndsAtOnceKeepsTheFile)
{
    env_.set("ORXENG_EXIT_AT_ONCE", "1");
    std::string file = dir_.write("kept.orx", "connection");
    EngineProcess engine({"-file", file}, stderr_);
    EXPECT_EQ(engine.wait_exit(), 1);
    EXPECT_TRUE(file_exists(file));
}

TEST_F(EngineOnX, ScrollNameCanBeChangedSoThePluginMissesIt)
{
    // Differs from kScrollName only in the case of its first letter.
    env_.set("ORXENG_SCROLL_NAME", "orxeng_scroll");
    Window area = make_window(root_, 200, 100);
    EngineProcess engine({"-windowID", hex(area), "-file", "f.orx"}, stderr_);
    WindowLine line = wait_window_line(engine.pid());
    EXPECT_EQ(name_of(line.scroll), "orxeng_scroll");
    EXPECT_EQ(parent_of(line.scroll), line.top);
    stop(engine);
}

TEST_F(EngineOnX, SignalsEndItWhileItWaitsToMakeItsWindows)
{
    // A minute is far beyond the 5 seconds that wait_exit() allows, so an exit in time shows that
    // the signal cut the delay short.
    env_.set("ORXENG_WINDOW_DELAY_MS", "60000");
    Window area = make_window(root_, 200, 100);
    EngineProcess engine({"-windowID", hex(area), "-file", "f.orx"}, stderr_);
    // A signal sent right after the fork could arrive before the engine handles it and kill it by
    // default, which wait_exit() would report as -1. The first event shows that it is running.
    ASSERT_TRUE(eventually([&] { return !events_of(log_, engine.pid()).empty(); }));
    kill(engine.pid(), SIGTERM);
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_TRUE(has_event(log_, engine.pid(), "signal TERM"));
    EXPECT_TRUE(events_starting(log_, engine.pid(), "window ").empty());
    EXPECT_TRUE(children_of(area).empty());
}

TEST_F(EngineOnX, DelayedWindowsAppearLater)
{
    env_.set("ORXENG_WINDOW_DELAY_MS", "300");
    Window area = make_window(root_, 200, 100);
    // Taken before the fork, so the whole delay lies within the measured time. Only the lower
    // bound is checked, as a slow machine may take longer.
    long started = now_ms();
    EngineProcess engine({"-windowID", hex(area), "-file", "f.orx"}, stderr_);
    WindowLine line = wait_window_line(engine.pid());
    EXPECT_GE(now_ms() - started, 300);
    expect_windows_in(line, area, 200, 100);
    stop(engine);
}

TEST_F(EngineOnX, DestroyAfterRemovesTheWindowsAndExits)
{
    env_.set("ORXENG_DESTROY_AFTER_MS", "200");
    Window area = make_window(root_, 200, 100);
    EngineProcess engine({"-windowID", hex(area), "-file", "f.orx"}, stderr_);
    wait_window_line(engine.pid());
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_EQ(last_two_events(log_, engine.pid()),
              (std::vector<std::string>{"destroyed", "exit 0"}));
    // The area itself still exists here, so an empty list means that the engine's window has gone,
    // not its parent.
    EXPECT_TRUE(children_of(area).empty());
}

TEST_F(EngineOnX, ChurnRemakesTheWindowsInTheSameParent)
{
    env_.set("ORXENG_CHURN_MS", "40");
    Window area = make_window(root_, 220, 120);
    EngineProcess engine({"-windowID", hex(area), "-file", "f.orx"}, stderr_);
    // The third line means that the windows have been remade at least twice.
    WindowLine third = wait_window_line(engine.pid(), 2);
    ASSERT_TRUE(engine.running());

    std::set<Window> tops;
    std::vector<std::string> events = events_of(log_, engine.pid());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "file missing");
    // The first two events are the start and the missing file. All that follow must be window
    // lines, so an X error or a lost window during a churn fails the test.
    for (size_t i = 2; i < events.size(); i++) {
        WindowLine line;
        ASSERT_TRUE(parse_window_line(events[i], &line)) << "only window lines: " << events[i];
        EXPECT_EQ(line.parent, area);
        tops.insert(line.top);
    }
    // With five events there are three window lines, and the set must hold three different ids.
    EXPECT_EQ(tops.size(), events.size() - 2) << "each churn makes new windows";
    EXPECT_NE(third.top, None);
    // At most one, because the look may fall between the destruction of one window and the
    // creation of the next.
    EXPECT_LE(children_of(area).size(), 1u);
    stop(engine);
}

// The page goes away while the engine churns: the windows are hidden under
// the root, the page's window is destroyed, and the engine goes on remaking
// its windows there, hidden, instead of in the vanished page.
TEST_F(EngineOnX, ChurnAfterTheWindowWasDetachedRemakesItHiddenUnderTheRoot)
{
    env_.set("ORXENG_CHURN_MS", "40");
    Window area = make_window(root_, 220, 120);
    EngineProcess engine({"-windowID", hex(area), "-file", "f.orx"}, stderr_);
    wait_window_line(engine.pid());
    // Returns ids of None while there is no window line, so its callers need no case of their own
    // for that.
    auto latest = [&] {
        WindowLine line;
        std::vector<std::string> lines = events_starting(log_, engine.pid(), "window ");
        if (!lines.empty())
            parse_window_line(lines.back(), &line);
        return line;
    };
    // A window that a churn destroyed meanwhile just fails to move: try the next.
    ASSERT_TRUE(eventually([&] {
        // Success is the engine's own report of a window made under the root. Having moved a
        // window does not suffice, since a churn may replace it just before the move.
        WindowLine line = latest();
        if (line.parent == root_)
            return true;
        XUnmapWindow(display_, line.top);
        XReparentWindow(display_, line.top, root_, 0, 0);
        XSync(display_, False);
        return false;
    }));
    // The area may go only now: while the engine still had its window inside, this would take that
    // window away and end the engine.
    XDestroyWindow(display_, area);
    XSync(display_, False);

    size_t seen = events_starting(log_, engine.pid(), "window ").size();
    // With 5 lines seen this waits for index 6, the seventh. The sixth may have been under way
    // already, but the one after it was begun with the area gone.
    wait_window_line(engine.pid(), seen + 1);
    ASSERT_TRUE(engine.running());
    EXPECT_TRUE(events_starting(log_, engine.pid(), "error").empty());
    WindowLine line = latest();
    EXPECT_EQ(line.parent, root_);
    XWindowAttributes a;
    // The structure is filled only on success, so the map state is not looked at otherwise. This
    // also keeps a vanished window from passing as an unmapped one.
    if (XGetWindowAttributes(display_, line.top, &a)) { // unless churned away meanwhile
        EXPECT_EQ(a.map_state, IsUnmapped);
    }
    stop(engine);
}

// The re-embedding command, on a server of the test's own: other suites'
// engines and commands share the root-window property on the common one.
class EngineReembedding : public EngineOnX {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok()) << "could not start a private Xvfb";
        // Has to be set before the base SetUp, which turns it into DISPLAY and opens the
        // connection.
        display_name_ = server_.name();
        EngineOnX::SetUp();
        icc_atom_ = XInternAtom(display_, kIccProperty, False);
        // If no interface qualifies, address_ stays all zero and the case with another host's
        // address is left out.
        has_address_ = first_local_address(&address_);
    }
    // Replaces the property on the root window, so there is one command at a time. A caller that
    // wants each one noticed has to wait for the engine's answer before sending the next.
    void send(const std::vector<unsigned char> &bytes, Atom type = XA_CARDINAL, int format = 8)
    {
        // The count is in items, not bytes: 16 bytes are 16 items of format 8 but 4 of format 32.
        int count = format == 8 ? static_cast<int>(bytes.size()) : static_cast<int>(bytes.size()) / 4;
        // Xlib reads format 32 data from an array of long, even where a long has 8 bytes. Each
        // input byte becomes one long here, so with 16 bytes the first 4 of 16 longs are sent.
        std::vector<long> longs(bytes.begin(), bytes.end());
        const unsigned char *data =
            format == 8 ? bytes.data() : reinterpret_cast<const unsigned char *>(longs.data());
        XChangeProperty(display_, root_, icc_atom_, type, format, PropModeReplace, data, count);
        XSync(display_, False);
    }

    PrivateXServer server_;
    Atom icc_atom_ = None;
    std::array<unsigned char, 4> address_ = {0, 0, 0, 0};
    bool has_address_ = false;
};

// The page goes away (the window is hidden and moved under the root, the
// page's window destroyed); a later page's command brings it back.
TEST_F(EngineReembedding, ADetachedEngineMovesIntoTheNamedWindow)
{
    Window first_page = make_window(root_, 300, 200);
    Window second_page = make_window(root_, 250, 150);
    EngineProcess engine({"-windowID", hex(first_page), "-file", "f.orx"}, stderr_);
    WindowLine line = wait_window_line(engine.pid());
    // Moved out before its parent is destroyed, the engine's window survives; the other way round
    // it would go with the page and the engine would exit.
    XUnmapWindow(display_, line.top);
    XReparentWindow(display_, line.top, root_, 0, 0);
    XDestroyWindow(display_, first_page);
    XSync(display_, False);

    unsigned long pid = static_cast<unsigned long>(engine.pid());
    // From a range reserved for documentation, so no interface of the machine should carry it.
    std::array<unsigned char, 4> foreign = {203, 0, 113, 9};
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        Atom type;
        int format;
        std::string reason;
    };
    // The one valid command. Most cases below depart from it in a single respect, so the reason
    // logged shows which check turned them down.
    std::vector<unsigned char> good = icc_command(address_, pid, 10, second_page);
    std::vector<unsigned char> shorter(good.begin(), good.end() - 1);
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    std::vector<Case> cases = {
        {"one byte short", shorter, XA_CARDINAL, 8, "length 14"},
        {"one byte long", longer, XA_CARDINAL, 8, "length 16"},
        {"another command code", icc_command(address_, pid, 11, second_page), XA_CARDINAL, 8,
         "code 11"},
        {"another engine", icc_command(address_, pid + 1, 10, second_page), XA_CARDINAL, 8,
         "pid " + std::to_string(pid + 1)},
        {"no window", icc_command(address_, pid, 10, 0), XA_CARDINAL, 8, "window 0"},
        {"a vanished window", icc_command(address_, pid, 10, first_page), XA_CARDINAL, 8,
         "no window " + hex(first_page)},
        {"another type", good, XA_INTEGER, 8, "type " + std::to_string(XA_INTEGER) + " format 8"},
        {"another format", std::vector<unsigned char>(16, 0), XA_CARDINAL, 32,
         "type " + std::to_string(XA_CARDINAL) + " format 32"},
    };
    if (has_address_)
        cases.push_back({"another host", icc_command(foreign, pid, 10, second_page), XA_CARDINAL, 8,
                         "address 203.0.113.9"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        send(c.bytes, c.type, c.format);
        // Waiting here also keeps the commands apart, as the next send() overwrites the property.
        EXPECT_TRUE(wait_event(engine.pid(), "icc-ignored " + c.reason));
    }
    // Checked after all the bad commands: not one of them may have moved or shown the window.
    EXPECT_EQ(parent_of(line.top), root_);
    EXPECT_EQ(attributes_of(line.top).map_state, IsUnmapped);

    send(good);
    ASSERT_TRUE(wait_event(engine.pid(), "move " + hex(second_page) + " 250x150"));
    EXPECT_TRUE(has_event(log_, engine.pid(), "icc " + hex(second_page)));
    expect_windows_in(line, second_page, 250, 150);

    // The command stays in place for whoever else watches the property.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    // Reads without deleting, from the start and up to 16 units of 32 bits, that is 64 bytes,
    // which is ample for the 15 of the command.
    ASSERT_EQ(XGetWindowProperty(display_, root_, icc_atom_, 0, 16, False, AnyPropertyType, &type,
                                 &format, &count, &after, &data),
              Success);
    EXPECT_EQ(count, 15u);
    if (data)
        XFree(data);

    // And it now follows its new parent's size.
    XResizeWindow(display_, second_page, 330, 170);
    XSync(display_, False);
    EXPECT_TRUE(eventually([&] { return has_size(line.top, 330, 170); }));
    stop(engine);
}

// Re-embedded within the grace period, it is claimed: the count stops and
// it keeps running without any lock held.
TEST_F(EngineReembedding, ReembeddingStopsTheUnclaimedCount)
{
    env_.set("ORXENG_LOCK_GRACE_MS", "1500");
    env_.set("ORXENG_TICK_MS", std::to_string(kTickMs));
    Window first_page = make_window(root_, 300, 200);
    Window second_page = make_window(root_, 250, 150);
    EngineProcess engine({"-windowID", hex(first_page), "-browserLock", dir_.file("no-lock"),
                          "-file", dir_.write("s.orx", "x")},
                         stderr_);
    WindowLine line = wait_window_line(engine.pid());
    detach(display_, line.top, root_);
    ASSERT_TRUE(wait_event(engine.pid(), "lock-free"));

    send(icc_command(address_, static_cast<unsigned long>(engine.pid()), 10, second_page));
    const std::string moved = "move " + hex(second_page) + " 250x150";
    ASSERT_TRUE(wait_event(engine.pid(), moved));
    /* Beyond the grace period since the move, and so since the lock was
       found free, by the engine's own ticks. */
    ASSERT_TRUE(ticks_after(log_, engine.pid(), events_through(log_, engine.pid(), moved),
                            2 + 1500 / kTickMs));
    EXPECT_TRUE(engine.running());
    EXPECT_FALSE(has_event(log_, engine.pid(), "unclaimed"));
    EXPECT_EQ(parent_of(line.top), second_page);
    stop(engine);
}

} // namespace
