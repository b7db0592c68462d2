// Starting the engine: the exact command lines the stand-in engine receives,
// the browser lock file and its fcntl lock as another process sees it, the
// signal to an instance's previous engine, and engines that fail to start.
#include "support/plugin_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "handover/lock_files.h"
#include "session/launch.h"
#include "browser/browser_calls.h"
#include "plugin/entry.h"
#include "plugin/instance.h"
#include "instance/records.h"
#include "plugin/stream.h"
#include "support/engine_log.h"
#include "support/private_xserver.h"

namespace {

const char kConnectionFile[] = "orx connection\nhost=example\n";

// The record is null for an instance that has none, which is what TearDown tests before it uses
// one.
PluginInstance *record(BrowserInstance &b) { return static_cast<PluginInstance *>(b.npp.pdata); }

long now_us()
{
    // The monotonic clock does not jump when the system time is set, so the difference of two
    // readings is a true waiting time.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}


// How another process sees the lock on a file.
struct LockView {
    short type = -1;       // F_UNLCK when nobody holds a lock
    pid_t holder = 0;
    long start = -1, length = -1;
    // Starts as true, so a failed pipe, open or read cannot pass for a lock that kept the other
    // process out.
    bool could_lock = true; // whether that process got a write lock itself
};

// The question has to come from a child: a process never conflicts with its own fcntl locks.
// Opening and closing the file here would even drop the lock, because closing any descriptor of a
// file releases all the process's locks on it.
LockView view_lock_from_another_process(const std::string &path)
{
    LockView view;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return view;
    pid_t pid = fork();
    if (pid == 0) {
        LockView seen;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            struct flock lock;
            memset(&lock, 0, sizeof lock);
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // F_GETLK replaces the request with the lock that stands in its way. Without one it
            // sets only l_type, to F_UNLCK, and the zeroed l_pid stays 0.
            if (fcntl(fd, F_GETLK, &lock) == 0) {
                seen.type = lock.l_type;
                seen.holder = lock.l_pid;
                seen.start = static_cast<long>(lock.l_start);
                seen.length = static_cast<long>(lock.l_len);
            }
            // A new request is needed because F_GETLK may have overwritten the first one with the
            // holder's data.
            struct flock mine;
            memset(&mine, 0, sizeof mine);
            mine.l_type = F_WRLCK;
            mine.l_whence = SEEK_SET;
            seen.could_lock = fcntl(fd, F_SETLK, &mine) == 0;
        }
        ssize_t ignored = write(pipe_fds[1], &seen, sizeof seen);
        (void)ignored;
        // _exit leaves out the exit handlers and the output buffers copied from the test program,
        // which would otherwise run or be printed twice.
        _exit(0);
    }
    // With this end closed, a child that dies without writing gives the read below an end of file
    // instead of blocking it for ever.
    close(pipe_fds[1]);
    // A short read could leave half a view behind, so it is replaced by the defaults.
    if (read(pipe_fds[0], &view, sizeof view) != static_cast<ssize_t>(sizeof view))
        view = LockView();
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return view;
}

// Another process that holds a write lock on a file until it is released.
class LockHolder {
public:
    // The child takes the lock itself, since fcntl locks do not pass through fork. One pipe
    // reports whether that worked; the other keeps the child waiting until the holder is
    // destroyed. The constructor returns only after the report, so locked() is settled by then.
    explicit LockHolder(const std::string &path)
    {
        int ready[2], release[2];
        // Close-on-exec matters here: an engine started while the holder lives would otherwise
        // keep the write end of the release pipe open, and the child would not see it close.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child must give up its own copy of the write end, or its read below could never
            // reach the end of the pipe.
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock lock;
            memset(&lock, 0, sizeof lock);
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
            ssize_t ignored = write(ready[1], &ok, 1);
            (void)ignored;
            char byte;
            // Nothing is ever sent. The read returns 0 once the parent closes its end, and the
            // lock goes when the process exits.
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        // Without this the parent's own write end would keep the read below waiting if the child
        // died before it reported.
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char ok = '0';
        locked_ = read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~LockHolder()
    {
        // Closing the write end is the signal to leave; it comes before the child is ended and
        // collected.
        if (release_fd_ >= 0)
            close(release_fd_);
        end_child(pid_);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

// A standard stream of this process, sent to a file for a while; children
// started meanwhile write there too.
class StreamCapture {
public:
    StreamCapture(FILE *stream, const std::string &path) : stream_(stream), path_(path)
    {
        fflush(stream_);
        saved_ = dup(fileno(stream_));
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, fileno(stream_));
        close(fd);
    }
    std::string finish()
    {
        if (saved_ >= 0) {
            fflush(stream_);
            dup2(saved_, fileno(stream_));
            close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }
    ~StreamCapture() { finish(); }

private:
    FILE *stream_;
    std::string path_;
    int saved_ = -1;
};

// Paths an open descriptor of the process leads to.
std::vector<std::string> open_files_of(pid_t pid)
{
    std::vector<std::string> paths;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    // A process that is gone gives an empty list, so a caller that looks for the absence of a path
    // must also check that the list is not empty.
    if (!d)
        return paths;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        // readlink does not terminate its result, so the length comes from n. For the entries "."
        // and ".." it fails, and they are left out here.
        if (n > 0)
            paths.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(d);
    return paths;
}

// --- the dlopen'd library, full-page documents ------------------------------

class LaunchTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // Full-page engines open windows of their own: not on the shared
        // server, where other tests read pixels.
        ASSERT_TRUE(xserver_.ok());
        env_.set("DISPLAY", xserver_.name());
        work_.mkdir(".ORXClient");
        env_.set("HOME", work_.path());
        env_.set("ORXENG_LOG", log_);
        // A value inherited from the environment or left by another test must not make these
        // engines end at once.
        env_.unset("ORXENG_EXIT_AT_ONCE");
    }

    // Points the library at the engine (the stand-in by default) and starts
    // it. With settings, the engine is reached through a folder of its own
    // that holds them in config/plugin.ini.
    void start(const char *settings = nullptr, const std::string &engine = "")
    {
        std::string path = engine.empty() ? nporx_engine_path() : engine;
        if (settings) {
            std::string dir = work_.mkdir("engine");
            // The link gives the engine a second path inside the test's own folder, so the
            // settings can lie next to it without touching the folder of the real program.
            ASSERT_EQ(symlink(nporx_engine_path().c_str(), (dir + "/orxeng").c_str()), 0);
            work_.write("engine/config/plugin.ini", settings);
            path = dir + "/orxeng";
        }
        env_.set("ORX_PLUGIN", path);
        ASSERT_EQ(initialize(), NPERR_NO_ERROR);
        // These point at the variables of the loaded library. The test program has its own
        // lockfile and tempfile, linked in, which the StaticLaunchTest cases use.
        lockfile_ = symbol<int *>("lockfile");
        tempfile_ = symbol<char *>("tempfile");
        ASSERT_NE(lockfile_, nullptr);
        ASSERT_NE(tempfile_, nullptr);
    }

    BrowserInstance &page(uint16_t mode = NP_FULL)
    {
        // Each instance is allocated on its own so that its address, and the reference returned
        // here, stay valid when the vector grows.
        pages_.push_back(std::make_unique<BrowserInstance>());
        EXPECT_EQ(new_instance(pages_.back().get(), mode), NPERR_NO_ERROR);
        return *pages_.back();
    }

    void open_and_fill(BrowserInstance &b, const std::string &bytes = kConnectionFile)
    {
        uint16_t stype = 0;
        ASSERT_EQ(plugin_.funcs.newstream(&b.npp, "application/x-orx", &stream_, 0, &stype),
                  NPERR_NO_ERROR);
        // The document goes over in a single write at offset 0, and the plug-in has to accept
        // every byte of it.
        ASSERT_EQ(plugin_.funcs.write(&b.npp, &stream_, 0, static_cast<int32_t>(bytes.size()),
                                      const_cast<char *>(bytes.data())),
                  static_cast<int32_t>(bytes.size()));
    }

    NPError finish(BrowserInstance &b)
    {
        return plugin_.funcs.destroystream(&b.npp, &stream_, NPRES_DONE);
    }

    // A whole document: stream, bytes, completion (which launches a full page).
    NPError play(BrowserInstance &b, const std::string &bytes = kConnectionFile)
    {
        open_and_fill(b, bytes);
        return finish(b);
    }

    // Waits until the engine has logged its start and then returns the arguments from that entry.
    // Should the entry never come, the test is marked as failed and the result is empty.
    std::string start_args(pid_t pid)
    {
        EXPECT_TRUE(wait_for_engine_event(log_, pid, "start")) << "engine " << pid << " never started";
        std::string args;
        find_engine_event(log_, pid, "start", &args);
        return args;
    }

    void TearDown() override
    {
        std::vector<pid_t> pids;
        for (auto &b : pages_)
            if (record(*b))
                pids.push_back(record(*b)->engine_pid);
        end_engines(log_, pids);
        for (auto &b : pages_) {
            if (record(*b)) {
                destroy_instance(b.get());
                browser_free_saved(b->saved);
            }
        }
        if (lockfile_) {
            std::string lock = tempfile_;
            int fd = *lockfile_;
            shutdown();
            if (fd >= 0)
                close(fd);
            if (is_lock_path(lock))
                unlink(lock.c_str());
        }
        PluginTest::TearDown();
        signal(SIGCHLD, SIG_DFL);
    }

    PrivateXServer xserver_;
    PrivateLockFolder locks_;
    TempDir work_;
    ScopedEnv env_;
    // work_ has to be declared above this member, since members are initialised in the order of
    // their declaration and this one asks it for a path.
    std::string log_ = work_.file("engine.log");
    NPStream stream_{};
    std::vector<std::unique_ptr<BrowserInstance>> pages_;
    int *lockfile_ = nullptr;
    char *tempfile_ = nullptr;
};

struct FullPageCase {
    const char *name;
    const char *settings; // config/plugin.ini, or none
    // What the browser answers when the plug-in evaluates a script in the page; without a setting
    // it is never asked for.
    NPVariant page_answer;
    bool full_screen;
};

// Case names in test listings rather than bytes.
void PrintTo(const FullPageCase &c, std::ostream *os) { *os << c.name; }

class FullPageCommandLine : public LaunchTest, public ::testing::WithParamInterface<FullPageCase> {};

NPVariant bool_variant(bool value)
{
    NPVariant v;
    v.type = NPVariantType_Bool;
    v.value.boolValue = value;
    return v;
}

// The variant points at the caller's characters without copying them, so the text has to outlive
// it. The cases below pass a literal.
NPVariant string_variant(const char *text)
{
    NPVariant v;
    v.type = NPVariantType_String;
    v.value.stringValue.UTF8Characters = text;
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(strlen(text));
    return v;
}

const char kFullScreenSettings[] = "Full-screen-test = top.isFullScreen()\n";

// Only the Boolean true turns full screen on: the text "true" does not. The first case has the
// page answer true as well, to show that without the setting the answer plays no part.
const FullPageCase full_page_cases[] = {
    {"NoSetting", nullptr, bool_variant(true), false},
    {"PageSaysTrue", kFullScreenSettings, bool_variant(true), true},
    {"PageSaysFalse", kFullScreenSettings, bool_variant(false), false},
    {"PageSaysTheTextTrue", kFullScreenSettings, string_variant("true"), false},
};

TEST_P(FullPageCommandLine, EngineGetsExactlyTheseArguments)
{
    const FullPageCase &c = GetParam();
    browser_record.evaluate_result = c.page_answer;
    start(c.settings);
    BrowserInstance &b = page(NP_FULL);
    ASSERT_EQ(play(b), NPERR_NO_ERROR);
    PluginInstance *inst = record(b);
    ASSERT_GT(inst->engine_pid, 0);
    EXPECT_EQ(kill(inst->engine_pid, 0), 0);
    EXPECT_EQ(getsid(inst->engine_pid), inst->engine_pid) << "the engine runs in a session of its own";
    EXPECT_EQ(inst->launch_state, LAUNCH_LAUNCHED);

    ASSERT_GE(*lockfile_, 0);
    ASSERT_TRUE(is_lock_path(tempfile_)) << tempfile_;
    std::string expected = std::string(c.full_screen ? "-PX_is_FS " : "") + "-browserLock " +
                           tempfile_ + " -file " + inst->engine_file;
    EXPECT_EQ(start_args(inst->engine_pid), expected);

    // The engine reads its copy after the start: it stays, complete, beside
    // the instance's own file.
    EXPECT_EQ(read_file(inst->engine_file), kConnectionFile);
    EXPECT_EQ(read_file(inst->temp_path), kConnectionFile);
    EXPECT_NE(std::string(inst->engine_file), inst->temp_path);
    std::vector<std::string> evaluated;
    if (c.settings)
        evaluated.push_back("top.isFullScreen()");
    EXPECT_EQ(browser_record.evaluated_scripts, evaluated);
    EXPECT_TRUE(browser_record.status_texts.empty()) << "a full page has no status to show";
}

INSTANTIATE_TEST_SUITE_P(Cases, FullPageCommandLine, ::testing::ValuesIn(full_page_cases),
                         [](const ::testing::TestParamInfo<FullPageCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LaunchTest, LockIsAnExclusiveWholeFileLockSeenFromAnotherProcess)
{
    start();
    BrowserInstance &b = page(NP_FULL);
    ASSERT_EQ(play(b), NPERR_NO_ERROR);
    ASSERT_GE(*lockfile_, 0);
    std::string lock = tempfile_;
    EXPECT_TRUE(fcntl(*lockfile_, F_GETFD) & FD_CLOEXEC) << "engines would inherit it";
    EXPECT_GE(*lockfile_, 64) << "above the low descriptors a host may have left an input on";

    LockView view = view_lock_from_another_process(lock);
    EXPECT_EQ(view.type, F_WRLCK);
    // The library runs inside the test program, so the lock belongs to this very process.
    EXPECT_EQ(view.holder, getpid());
    // Start 0 with length 0 is how fcntl describes a lock from the first byte to the end of the
    // file, however long the file grows.
    EXPECT_EQ(view.start, 0);
    EXPECT_EQ(view.length, 0) << "the whole file";
    EXPECT_FALSE(view.could_lock);

    // Neither the lock file nor the connection file stays open in the engine.
    for (const std::string &path : open_files_of(record(b)->engine_pid)) {
        EXPECT_NE(path, lock);
        EXPECT_NE(path, record(b)->temp_path);
        EXPECT_NE(path, record(b)->engine_file);
    }
}

// A child the browser forks that ends with exit() runs the library's
// exit-time clean-up in its copy of the browser: the lock file, which no
// engine names any more but the browser still holds, stays.
TEST_F(LaunchTest, ChildOfTheBrowserThatExitsLeavesItsLockFile)
{
    start();
    BrowserInstance &b = page(NP_FULL);
    ASSERT_EQ(play(b), NPERR_NO_ERROR);
    std::string lock = tempfile_;
    pid_t engine = record(b)->engine_pid;
    ASSERT_GT(engine, 0);
    ASSERT_EQ(kill(engine, SIGKILL), 0);
    ASSERT_EQ(waitpid(engine, nullptr, 0), engine);
    ASSERT_EQ(destroy_instance(&b), NPERR_NO_ERROR); // its copy goes

    pid_t child = fork();
    if (child == 0)
        exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(file_exists(lock)) << "the browser's lock file went with its child";
    EXPECT_EQ(view_lock_from_another_process(lock).holder, getpid());
}

// Where the process may open no descriptor at 64 or above, the lock file
// stays where it was opened, locked all the same.
TEST_F(LaunchTest, LockStaysLowWhereNoHighDescriptorIsAllowed)
{
    start();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // A limit of 64 allows the numbers 0 to 63. Only the soft limit is lowered, so it can be
    // raised again without special rights.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    BrowserInstance &b = page(NP_FULL);
    NPError played = play(b);
    // The descriptor is noted and the limit restored before anything is asserted, so a failure
    // does not leave the remaining tests with the low limit.
    int fd = *lockfile_;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(played, NPERR_NO_ERROR);
    ASSERT_GE(fd, 0);
    EXPECT_LT(fd, 64);
    EXPECT_EQ(view_lock_from_another_process(tempfile_).holder, getpid());
    EXPECT_EQ(start_args(record(b)->engine_pid),
              std::string("-browserLock ") + tempfile_ + " -file " + record(b)->engine_file);
}

struct AdoptedLockCase {
    const char *name;
    bool exists; // the adopted path names an existing, unlocked file
};

// Case names in test listings rather than bytes.
void PrintTo(const AdoptedLockCase &c, std::ostream *os) { *os << c.name; }

class AdoptedLockPath : public LaunchTest, public ::testing::WithParamInterface<AdoptedLockCase> {};

const AdoptedLockCase adopted_lock_cases[] = {{"MissingFile", false}, {"UnlockedFile", true}};

TEST_P(AdoptedLockPath, LockedOrReplacedByANewFile)
{
    const AdoptedLockCase &c = GetParam();
    start();
    /* A lock file of the user's, or the name of one that is not there. */
    std::string adopted = c.exists ? make_lock_file() : lock_folder() + "/nporxAbsent";
    ASSERT_FALSE(adopted.empty());
    ASSERT_LT(adopted.size(), static_cast<size_t>(LOCK_PATH_SIZE));
    ASSERT_EQ(*lockfile_, -1);
    strcpy(tempfile_, adopted.c_str());

    BrowserInstance &b = page(NP_FULL);
    ASSERT_EQ(play(b), NPERR_NO_ERROR);
    ASSERT_GE(*lockfile_, 0);
    if (c.exists) {
        EXPECT_EQ(std::string(tempfile_), adopted);
    } else {
        EXPECT_TRUE(is_lock_path(tempfile_)) << tempfile_;
        EXPECT_FALSE(file_exists(adopted)) << "a missing file is never created";
    }
    EXPECT_GE(*lockfile_, 64);
    EXPECT_EQ(view_lock_from_another_process(tempfile_).holder, getpid());
    EXPECT_EQ(start_args(record(b)->engine_pid),
              std::string("-browserLock ") + tempfile_ + " -file " + record(b)->engine_file);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdoptedLockPath, ::testing::ValuesIn(adopted_lock_cases),
                         [](const ::testing::TestParamInfo<AdoptedLockCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LaunchTest, LockHeldByAnotherProcessIsLeftToIt)
{
    start();
    std::string held = make_lock_file();
    LockHolder holder(held);
    ASSERT_TRUE(holder.locked());
    strcpy(tempfile_, held.c_str());

    BrowserInstance &first = page(NP_FULL);
    ASSERT_EQ(play(first), NPERR_NO_ERROR);
    EXPECT_NE(std::string(tempfile_), held);
    EXPECT_TRUE(file_exists(held)) << "it is another browser's lock file";
    EXPECT_EQ(start_args(record(first)->engine_pid),
              std::string("-file ") + record(first)->engine_file);

    // The next launch makes a lock file of its own.
    BrowserInstance &second = page(NP_FULL);
    ASSERT_EQ(play(second), NPERR_NO_ERROR);
    ASSERT_GE(*lockfile_, 0);
    ASSERT_TRUE(is_lock_path(tempfile_)) << tempfile_;
    EXPECT_EQ(view_lock_from_another_process(tempfile_).holder, getpid());
    EXPECT_EQ(start_args(record(second)->engine_pid),
              std::string("-browserLock ") + tempfile_ + " -file " + record(second)->engine_file);
}

TEST_F(LaunchTest, SecondFullPageLaunchSendsUsr2ToTheFirstEngine)
{
    start();
    BrowserInstance &b = page(NP_FULL);
    ASSERT_EQ(play(b), NPERR_NO_ERROR);
    // The second launch puts its own process id and file name into the same record, so those of
    // the first are saved beforehand.
    pid_t first = record(b)->engine_pid;
    std::string first_file = record(b)->engine_file;
    // The signal should meet an engine that is already running, not a child that is still being
    // started.
    ASSERT_TRUE(wait_for_engine_event(log_, first, "start"));

    ASSERT_EQ(play(b, "second document"), NPERR_NO_ERROR);
    pid_t second = record(b)->engine_pid;
    EXPECT_NE(second, first);
    EXPECT_TRUE(wait_for_engine_event(log_, first, "signal", "USR2"));
    // The timeout of 0 looks only at what is logged by now. USR2 has arrived at this point, so a
    // TERM sent ahead of it would normally show.
    EXPECT_FALSE(wait_for_engine_event(log_, first, "signal", "TERM", 0));
    EXPECT_EQ(start_args(second),
              std::string("-browserLock ") + tempfile_ + " -file " + record(b)->engine_file);
    /* The first engine's copy is its own now: the stand-in removes it when
       it ends. */
    unlink(first_file.c_str());
}

struct FailedStartCase {
    const char *name;
    const char *engine; // null: the stand-in engine, told to exit at once
    const char *told;   // in the one line on standard error
    bool interrupted;   // signals arrive during the wait
};

// Case names in test listings rather than bytes.
void PrintTo(const FailedStartCase &c, std::ostream *os) { *os << c.name; }

class FailedStart : public LaunchTest, public ::testing::WithParamInterface<FailedStartCase> {};

const FailedStartCase failed_start_cases[] = {
    {"NotExecutable", "/nonexistent/orxeng",
     "execv /nonexistent/orxeng failed: No such file or directory", false},
    {"ExitsAtOnce", nullptr, " ended within 100 ms with exit status 0", false},
    {"ExitsAtOnceUnderSignals", nullptr, " ended within 100 ms with exit status 0", true},
};

// The empty handler is needed: an ignored signal would interrupt no wait, and the default action
// of SIGALRM would end the test program.
void on_alarm(int) {}

// SIGALRM every 10 ms, without SA_RESTART, so that it interrupts waits.
class AlarmRain {
public:
    explicit AlarmRain(bool on) : on_(on)
    {
        if (!on_)
            return;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_alarm;
        sigaction(SIGALRM, &action, &previous_);
        // Both parts are 10000 microseconds: the first is the repeat interval, the second the time
        // to the first signal. Zero in the second would leave the timer off.
        struct itimerval every = {{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~AlarmRain()
    {
        if (!on_)
            return;
        struct itimerval off = {{0, 0}, {0, 0}};
        // The timer stops before the former handler returns, since a late SIGALRM under the
        // default action would kill the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    bool on_;
    struct sigaction previous_;
};

TEST_P(FailedStart, ReportedAfterTheWaitWithTheDeadChildKept)
{
    const FailedStartCase &c = GetParam();
    if (!c.engine)
        env_.set("ORXENG_EXIT_AT_ONCE", "0");
    start(nullptr, c.engine ? c.engine : "");
    BrowserInstance &b = page(NP_FULL);
    open_and_fill(b);

    StreamCapture out(stdout, work_.file("stdout")), err(stderr, work_.file("stderr"));
    long before, waited;
    NPError result;
    {
        AlarmRain alarms(c.interrupted);
        before = now_us();
        result = finish(b);
        waited = now_us() - before;
    }
    std::string printed = out.finish(), told = err.finish();

    EXPECT_EQ(result, NPERR_GENERIC_ERROR);
    /* An engine that ran is judged after the wait; one that could not be
       executed is known to have failed at once. */
    if (!c.engine) {
        EXPECT_GE(waited, 95000) << "the failure is known only after the wait";
    }
    PluginInstance *inst = record(b);
    EXPECT_GT(inst->engine_pid, 0);
    EXPECT_NE(inst->engine_pid, getpid());
    pid_t child = inst->engine_pid;
    EXPECT_TRUE(wait_until([child] { return kill(child, 0) != 0; }))
        << "the child has ended and was reaped";
    EXPECT_EQ(inst->launch_state, LAUNCH_START);
    EXPECT_EQ(printed, "") << "the child writes nothing: the plug-in tells of the failure";
    EXPECT_EQ(told.compare(0, 7, "nporx: "), 0) << told;
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << "one line: " << told;
    EXPECT_NE(told.find(c.told), std::string::npos) << told;
    EXPECT_EQ(read_file(inst->temp_path), kConnectionFile) << "the instance's file is kept";
    // The copy made for the start goes: its engine ended (or never ran).
    std::vector<std::string> left = folder_files(work_.file(".ORXClient"));
    EXPECT_EQ(left, std::vector<std::string>{inst->temp_path}) << "the ended engine's copy stays";
    if (!c.engine) {
        EXPECT_TRUE(find_engine_event(log_, inst->engine_pid, "start"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStart, ::testing::ValuesIn(failed_start_cases),
                         [](const ::testing::TestParamInfo<FailedStartCase> &info) {
                             return std::string(info.param.name);
                         });

// --- the static copy: launch_engine on an embedded instance -----------------

class StaticLaunchTest : public ::testing::Test {
protected:
    // These tests call the plug-in code linked into the test program, so they can set fields of an
    // instance and call launch_engine directly. Its global variables outlast each test, and
    // release_lock() has to reset them.
    void SetUp() override
    {
        browser_reset();
        work_.mkdir(".ORXClient");
        env_.set("HOME", work_.path());
        env_.set("ORXENG_LOG", log_);
        env_.set("ORX_PLUGIN", nporx_engine_path());
        env_.unset("ORXENG_EXIT_AT_ONCE");
        browser_fill_table(&table_, sizeof table_);
        funcs_.size = sizeof funcs_;
        ASSERT_EQ(NP_Initialize(&table_, &funcs_), NPERR_NO_ERROR);
        initialized_ = true;
    }

    // Returns an instance that has its complete file but no engine. A test then sets draw_window
    // and calls launch_engine itself, and so chooses the moment and the conditions of the start.
    PluginInstance *embedded_with_file()
    {
        EXPECT_EQ(NPP_New("application/x-orx", &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        uint16_t stype = 0;
        EXPECT_EQ(NPP_NewStream(&npp_, "application/x-orx", &stream_, 0, &stype), NPERR_NO_ERROR);
        char bytes[] = "embedded connection";
        // The array ends with a terminator that is not part of the document, hence one byte less.
        EXPECT_EQ(NPP_Write(&npp_, &stream_, 0, sizeof bytes - 1, bytes),
                  static_cast<int32_t>(sizeof bytes - 1));
        // Without a window there is nothing to consult: no launch yet.
        EXPECT_EQ(NPP_DestroyStream(&npp_, &stream_, NPRES_DONE), NPERR_NO_ERROR);
        PluginInstance *inst = static_cast<PluginInstance *>(npp_.pdata);
        EXPECT_EQ(inst->engine_pid, 0);
        return inst;
    }

    // The lock of this module copy lives as long as the test program.
    static void release_lock()
    {
        if (lockfile >= 0)
            close(lockfile);
        if (is_lock_path(tempfile))
            unlink(tempfile);
        lockfile = -1;
        tempfile[0] = '\0';
    }

    void TearDown() override
    {
        PluginInstance *inst = static_cast<PluginInstance *>(npp_.pdata);
        end_engines(log_, {inst ? inst->engine_pid : 0});
        if (inst) {
            NPSavedData *saved = nullptr;
            NPP_Destroy(&npp_, &saved);
            browser_free_saved(saved);
        }
        release_lock();
        // Shut down only if NP_Initialize succeeded, as a failed assertion in SetUp leaves the
        // flag false.
        if (initialized_)
            NP_Shutdown();
        // Counted last, after the instance, its saved data and the plug-in are gone, so every
        // block taken from the browser should have been returned.
        EXPECT_EQ(browser_record.live_blocks, 0);
        signal(SIGCHLD, SIG_DFL);
    }

    PrivateLockFolder locks_;
    TempDir work_;
    ScopedEnv env_;
    std::string log_ = work_.file("engine.log");
    NPNetscapeFuncs table_{};
    NPPluginFuncs funcs_{};
    bool initialized_ = false;
    NPP_t npp_{};
    NPStream stream_{};
};

TEST_F(StaticLaunchTest, EmbeddedCommandLine)
{
    const struct {
        const char *name;
        bool lock_elsewhere;
    } cases[] = {{"lock held", false}, {"no lock obtainable", true}};
    PluginInstance *inst = embedded_with_file();
    inst->draw_window = 4660;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        release_lock();
        /* No lock file can be had where the user's folder for them is
           something else than a folder. */
        ScopedEnv runtime;
        std::string held;
        if (c.lock_elsewhere) {
            std::string runtime_dir = work_.mkdir("run");
            chmod(runtime_dir.c_str(), 0700);
            held = work_.write("run/nporx", "");
            runtime.set("XDG_RUNTIME_DIR", runtime_dir);
        }
        inst->engine_pid = 0;
        launch_engine(inst); // the engine may well fail on a window that does not exist
        ASSERT_GT(inst->engine_pid, 0);
        ASSERT_TRUE(wait_for_engine_event(log_, inst->engine_pid, "start"));
        std::string args;
        find_engine_event(log_, inst->engine_pid, "start", &args);
        if (c.lock_elsewhere) {
            EXPECT_EQ(args, std::string("-windowID 0x1234 -file ") + inst->engine_file);
            EXPECT_EQ(lockfile, -1);
            EXPECT_STREQ(tempfile, "");
            EXPECT_EQ(read_file(held), "");
        } else {
            EXPECT_EQ(args, std::string("-windowID 0x1234 -browserLock ") + tempfile + " -file " +
                                inst->engine_file);
        }
        end_engines(log_, {inst->engine_pid});
    }
}

// A browser's descriptor stays out of the engine wherever it lies: low, high
// in a large table, above a limit lowered after it was opened, or far beyond
// the limits browsers raise to (an old kernel has no close_range, and the
// descriptors are then found one by one).
TEST_F(StaticLaunchTest, EngineGetsNoDescriptorOfTheBrowserWhereverItLies)
{
    struct rlimit original;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const struct {
        const char *name;
        int fd;           // the number it is moved to; -1: where open puts it
        rlim_t raised_to; // the limit while it is opened (0: as it is)
        // The limit must exceed the descriptor number by at least one: 2001 allows 2000. Lowering
        // it to 1024 afterwards leaves descriptor 2000 open, out of reach of a search that stops
        // at the limit.
        rlim_t soft;      // the soft limit during the start (0: as it is)
    } cases[] = {
        {"low", -1, 0, 0},
        {"above a lowered limit", 2000, 2001, 1024},
        {"high in a large table", 15000, 15001, 0},
        {"far beyond the usual limits", 70000, 70001, 0},
    };
    std::string marker = work_.write("browser-file", "kept open by the browser");
    env_.set("ORXENG_WINDOW_DELAY_MS", "30000"); /* up while it is looked at */
    PluginInstance *inst = embedded_with_file();
    inst->draw_window = 4660;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Going above the hard limit needs special rights, so this case is passed over with a
        // message where they are lacking. Below it, raising the soft limit is enough, and where
        // that already suffices nothing changes.
        if (c.raised_to > original.rlim_max) {
            struct rlimit raised = {c.raised_to, c.raised_to};
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                printf("case \"%s\" not run: the descriptor limit cannot be raised to %lu here\n",
                       c.name, static_cast<unsigned long>(c.raised_to));
                continue;
            }
        } else if (c.raised_to > original.rlim_cur) {
            struct rlimit raised = {c.raised_to, original.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
        }
        int fd = open(marker.c_str(), O_RDONLY); /* no close-on-exec */
        ASSERT_GE(fd, 0);
        if (c.fd >= 0) {
            // A descriptor made by dup2 has no close-on-exec flag either, so exec alone would hand
            // it to the engine.
            ASSERT_EQ(dup2(fd, c.fd), c.fd);
            // The low number is closed so that the file is open only at the number the case is
            // about.
            close(fd);
            fd = c.fd;
        }
        if (c.soft) {
            struct rlimit lowered;
            getrlimit(RLIMIT_NOFILE, &lowered);
            lowered.rlim_cur = c.soft;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        }
        inst->engine_pid = 0;
        launch_engine(inst); // the engine may well fail on a window that does not exist
        // The descriptor and the limits are put back before the assertions, so a failed one cannot
        // pass them on to later tests.
        close(fd);
        setrlimit(RLIMIT_NOFILE, &original); /* as root the hard limit comes back down too */
        ASSERT_GT(inst->engine_pid, 0);
        ASSERT_TRUE(wait_for_engine_event(log_, inst->engine_pid, "start"));
        std::vector<std::string> held = open_files_of(inst->engine_pid);
        // Checked after the list was read: an engine that is alive now was alive then too, so the
        // list is not that of an ended process.
        ASSERT_EQ(kill(inst->engine_pid, 0), 0) << "the engine ended before it was looked at";
        // The loop below would pass without comparing anything if the list were empty.
        EXPECT_FALSE(held.empty());
        for (const std::string &path : held)
            EXPECT_NE(path, marker) << "the engine holds the browser's descriptor";
        end_engines(log_, {inst->engine_pid});
    }
}

TEST_F(StaticLaunchTest, NoFileMeansNoLaunchAndNoSignal)
{
    const struct {
        const char *name;
        bool empty_text; // an empty path instead of none
    } cases[] = {{"no path", false}, {"empty path", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(NPP_New("application/x-orx", &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        PluginInstance *inst = static_cast<PluginInstance *>(npp_.pdata);
        if (c.empty_text) {
            inst->temp_path = static_cast<char *>(NPN_MemAlloc(1));
            inst->temp_path[0] = '\0';
        }
        // A real child plays the instance's running engine, so a signal sent to it by mistake
        // would end it and be noticed.
        pid_t running = start_sleeper();
        inst->engine_pid = running;
        EXPECT_FALSE(launch_engine(inst));
        EXPECT_EQ(inst->engine_pid, running);
        EXPECT_TRUE(child_running(running)) << "the instance's engine was signalled";
        EXPECT_EQ(lockfile, -1) << "no lock file for a launch that does not happen";
        // The engine writes this log when it starts, so the missing file shows that none was
        // started.
        EXPECT_FALSE(file_exists(log_));
        end_child(running);
        // The child has ended, so its number is cleared before the instance is destroyed and
        // nothing is sent to a process that is gone.
        inst->engine_pid = 0;
        NPSavedData *saved = nullptr;
        NPP_Destroy(&npp_, &saved);
    }
}

} // namespace
