// The session registry from the property's side: what a browser process
// takes from "_TRV_PLUGIN_DATA" on the root window (sizes, types, the lock
// file it names, live and gone engines, processes that are no engines,
// engines of another user), what it writes back at shut-down, and how
// instances meet the table. Each test has an Xvfb of its own: the property
// is shared by every client of a display.
#include "support/xt_page.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <X11/Xatom.h>

#include "persistence/registry.h"
#include "instance/records.h"
#include "support/engine_log.h"
#include "support/test_env.h"
#include "support/x_windows.h"

static bool operator==(const ConnectionEntry &a, const ConnectionEntry &b)
{
    return a.instance_id == b.instance_id && a.engine_pid == b.engine_pid && a.checksum == b.checksum;
}

static std::ostream &operator<<(std::ostream &out, const ConnectionEntry &e)
{
    return out << "{" << e.instance_id << ", " << e.engine_pid << ", 0x" << std::hex << e.checksum
               << std::dec << "}";
}

namespace {

using LoadFn = ConnectionList *(*)(Display *, Window);
using GetConnectionFn = ConnectionEntry *(*)(ConnectionList *, int);
using UpdateButtonFn = ConnectionEntry *(*)(ConnectionList *, int, int);
using StartCrcFn = uint32_t (*)(const unsigned char *, int32_t);
using FinishCrcFn = uint32_t (*)(uint32_t);

const char kProperty[] = "_TRV_PLUGIN_DATA";
const char kIccProperty[] = "_TRV_ICC_COMMAND";
const char kConnectionFile[] = "host=10.0.0.1\nsession=desk\n";

// A stand-in engine on the test's display: a live process that the
// identity check takes for an engine of this user.
class RunningEngine {
public:
    explicit RunningEngine(const std::string &file)
    {
        std::string path = nporx_engine_path();
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            unsetenv("ORXENG_LOG");
            execl(path.c_str(), path.c_str(), "-file", file.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ready_ = pid_ > 0 && wait_until([&] { return is_engine_process(pid_); });
    }
    ~RunningEngine()
    {
        if (pid_ > 0)
            end_child(pid_);
    }
    RunningEngine(const RunningEngine &) = delete;
    RunningEngine &operator=(const RunningEngine &) = delete;
    bool ready() const { return ready_; }
    int32_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The stand-in engine run by another user (nobody, 65534) on the test's
// display: alive and named like the engine, but none of this user's. It
// runs a copy of the program in a folder that user may read and logs to a
// file it may write.
class ForeignEngine {
public:
    static constexpr uid_t kUser = 65534;

    ForeignEngine()
    {
        std::string copy = dir_.file("orxeng");
        std::string program = read_file(nporx_engine_path());
        if (program.empty() || chmod(dir_.path().c_str(), 0755) != 0 ||
            dir_.write("orxeng", program, 0755).empty() || dir_.write("engine.log", "", 0666).empty())
            return;
        std::string file = dir_.file("none");
        std::string log_setting = "ORXENG_LOG=" + log();
        std::vector<char *> env;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "ORXENG_LOG=", 11) != 0)
                env.push_back(*e);
        env.push_back(&log_setting[0]);
        env.push_back(nullptr);
        char *const argv[] = {&copy[0], const_cast<char *>("-file"), &file[0], nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
                setresuid(kUser, kUser, kUser) != 0)
                _exit(126);
            execve(copy.c_str(), argv, env.data());
            _exit(127);
        }
        /* /proc/PID belongs to the user once exec has made the process
           dumpable again; the window line says the engine is up. */
        std::string proc = "/proc/" + std::to_string(pid_);
        ready_ = pid_ > 0 && wait_until([&] {
                     struct stat st;
                     return stat(proc.c_str(), &st) == 0 && st.st_uid == kUser &&
                            engine_top_window(log(), pid_) != None;
                 });
    }
    ~ForeignEngine()
    {
        if (pid_ > 0)
            end_child(pid_);
    }
    ForeignEngine(const ForeignEngine &) = delete;
    ForeignEngine &operator=(const ForeignEngine &) = delete;
    // Only root can start a process as another user.
    static bool possible() { return geteuid() == 0; }
    bool ready() const { return ready_; }
    int32_t pid() const { return pid_; }
    Window top() const { return engine_top_window(log(), pid_); }
    std::string log() const { return dir_.file("engine.log"); }
    // What it logged besides its start and its windows: icc, move, signal...
    std::vector<std::string> other_events() const
    {
        std::vector<std::string> found;
        for (const EngineEvent &e : read_engine_log(log()))
            /* what every engine logs as it starts: its command line, its
               file, its window */
            if (e.event != "start" && e.event != "file" && e.event != "window")
                found.push_back(e.event + " " + e.rest);
        return found;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A live process of this user that is no engine.
class NotAnEngine {
public:
    NotAnEngine()
    {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sleep", "sleep", "3600", static_cast<char *>(nullptr));
            _exit(127);
        }
        wait_until([&] { return read_file("/proc/" + std::to_string(pid_) + "/cmdline").rfind("sleep", 0) == 0; });
    }
    ~NotAnEngine() { end_child(pid_); }
    NotAnEngine(const NotAnEngine &) = delete;
    NotAnEngine &operator=(const NotAnEngine &) = delete;
    int32_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::vector<unsigned char> table_bytes(const std::string &path, const std::vector<ConnectionEntry> &entries)
{
    std::vector<unsigned char> bytes(64 + entries.size() * sizeof(ConnectionEntry), 0);
    memcpy(bytes.data(), path.data(), std::min<size_t>(path.size(), 63));
    if (!entries.empty())
        memcpy(&bytes[64], entries.data(), entries.size() * sizeof(ConnectionEntry));
    return bytes;
}

// A lock file as the plug-in makes them: /tmp/nporx and six name characters.
std::string make_lock_file()
{
    char path[] = "/tmp/nporxXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    return path;
}

// An existing file of the user named /tmp/nporx and the given number of
// name characters: a lock file's name but for its length.
std::string make_file_with_suffix(size_t length)
{
    static const char name_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string path = "/tmp/nporx";
        for (size_t i = 0; i < length; i++)
            path += name_chars[static_cast<size_t>(rand()) % (sizeof name_chars - 1)];
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            close(fd);
            return path;
        }
    }
    return "";
}

class RegistryTest : public XtPluginTest {
protected:
    RegistryTest() : XtPluginTest(true) {}
    void SetUp() override
    {
        XtPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        display_ = page_->display();
        root_ = DefaultRootWindow(display_);
        atom_ = XInternAtom(display_, kProperty, False);
        bind_symbols();
    }
    void TearDown() override
    {
        XtPluginTest::TearDown();
        for (const std::string &path : files_)
            unlink(path.c_str());
    }
    void bind_symbols()
    {
        load_ = symbol<LoadFn>("ConnectionList_Load");
        get_ = symbol<GetConnectionFn>("ConnectionList_GetConnection");
        update_ = symbol<UpdateButtonFn>("ConnectionList_UpdateButton");
        lockfile_ = symbol<int *>("lockfile");
        tempfile_ = symbol<char *>("tempfile");
        ASSERT_TRUE(load_ && get_ && update_ && lockfile_ && tempfile_);
    }
    // A fresh copy of the library: module state from zero again.
    void reload()
    {
        shutdown();
        if (*lockfile_ >= 0)
            close(*lockfile_);
        *lockfile_ = -1;
        plugin_unload(&plugin_);
        load();
        bind_symbols();
    }

    void put(const std::vector<unsigned char> &bytes, Atom type = XA_CARDINAL, int format = 8)
    {
        int count = static_cast<int>(bytes.size()) / (format / 8);
        std::vector<long> longs;
        const unsigned char *data = bytes.data();
        if (format == 32) {
            longs.resize(static_cast<size_t>(count));
            memcpy(longs.data(), bytes.data(), 0); // the values do not matter
            data = reinterpret_cast<const unsigned char *>(longs.data());
        }
        XChangeProperty(display_, root_, atom_, type, format, PropModeReplace, data, count);
        XSync(display_, False);
    }
    // The property's bytes; false when it is missing.
    bool get(std::vector<unsigned char> *bytes, Atom *type = nullptr)
    {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        XSync(display_, False);
        if (XGetWindowProperty(display_, root_, atom_, 0, 0x100000, False, AnyPropertyType, &actual,
                               &format, &count, &after, &data) != Success)
            return false;
        bool present = actual != None;
        if (type)
            *type = actual;
        if (present && bytes)
            bytes->assign(data, data + count * static_cast<unsigned long>(format / 8));
        if (data)
            XFree(data);
        return present;
    }
    std::vector<ConnectionEntry> entries_of(ConnectionList *list)
    {
        return std::vector<ConnectionEntry>(list->entries, list->entries + list->count);
    }
    std::string lock_file()
    {
        std::string path = make_lock_file();
        files_.push_back(path);
        return path;
    }
    uint32_t checksum_of(const std::string &bytes)
    {
        auto start_crc = symbol<StartCrcFn>("StartCRC32");
        auto finish_crc = symbol<FinishCrcFn>("FinishCRC32");
        return finish_crc(start_crc(reinterpret_cast<const unsigned char *>(bytes.data()),
                                    static_cast<int32_t>(bytes.size())));
    }
    // The whole stream of a document into the instance.
    NPError play(BrowserInstance *b, const std::string &bytes = kConnectionFile)
    {
        NPStream stream = {};
        uint16_t stype = 0;
        EXPECT_EQ(plugin_.funcs.newstream(&b->npp, "application/x-orx", &stream, 0, &stype),
                  NPERR_NO_ERROR);
        plugin_.funcs.write(&b->npp, &stream, 0, static_cast<int32_t>(bytes.size()),
                            const_cast<char *>(bytes.data()));
        return plugin_.funcs.destroystream(&b->npp, &stream, NPRES_DONE);
    }

    Display *display_ = nullptr;
    Window root_ = None;
    Atom atom_ = None;
    LoadFn load_ = nullptr;
    GetConnectionFn get_ = nullptr;
    UpdateButtonFn update_ = nullptr;
    int *lockfile_ = nullptr;
    char *tempfile_ = nullptr;
    TempDir dir_;
    std::vector<std::string> files_;
};

} // namespace

// Only a CARDINAL property of 8-bit items and exactly 64 + 12 n bytes (n up
// to 50) gives entries; the path is taken from any such property above 64
// bytes. A CARDINAL property is removed by the load, another type is left.
TEST_F(RegistryTest, LoadTakesWellFormedTablesOnly)
{
    RunningEngine engine(dir_.file("none"));
    ASSERT_TRUE(engine.ready());
    auto table = [&](size_t n) {
        std::vector<ConnectionEntry> entries;
        for (size_t i = 0; i < n; i++)
            entries.push_back({static_cast<int32_t>(i + 1), engine.pid(), static_cast<uint32_t>(0xC0DE0000 + i)});
        return entries;
    };
    struct Case {
        const char *what;
        size_t size;
        Atom type;
        int format;
        int32_t count;
        bool path_taken;
        bool removed;
    } cases[] = {
        {"empty", 0, XA_CARDINAL, 8, 0, false, true},
        {"the path alone, 64 bytes", 64, XA_CARDINAL, 8, 0, false, true},
        {"one entry, 76 bytes", 76, XA_CARDINAL, 8, 1, true, true},
        {"77 bytes", 77, XA_CARDINAL, 8, 0, true, true},
        {"fifty entries, 664 bytes", 664, XA_CARDINAL, 8, 50, true, true},
        {"fifty-one entries, 676 bytes", 676, XA_CARDINAL, 8, 0, true, true},
        {"another type", 76, XA_STRING, 8, 0, false, false},
        {"32-bit items", 76, XA_CARDINAL, 32, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reload();
        std::string lock = lock_file();
        std::vector<unsigned char> bytes = table_bytes(lock, table(51));
        bytes.resize(c.size);
        put(bytes, c.type, c.format);

        ConnectionList *list = load_(display_, root_);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, c.count);
        for (int32_t i = 0; i < list->count; i++)
            EXPECT_EQ(list->entries[i], (ConnectionEntry{0, engine.pid(), static_cast<uint32_t>(0xC0DE0000 + i)}))
                << "a live engine's entry is detached, whatever id it carried";
        EXPECT_EQ(std::string(tempfile_), c.path_taken ? lock : "");
        EXPECT_EQ(*lockfile_ >= 0, c.path_taken);
        if (c.path_taken) {
            EXPECT_TRUE(locked_by_this_process(lock));
        }
        EXPECT_EQ(get(nullptr), !c.removed);
        EXPECT_EQ(load_(display_, root_), list) << "always the module's one list";
        XDeleteProperty(display_, root_, atom_);
    }
}

// After the load: an entry whose engine runs is detached, one whose engine
// has gone is dropped, and a live process that is no engine, or an engine of
// another user, counts as gone (and is never signalled). Of two detached
// entries, a later one whose engine has gone stays, without pid.
TEST_F(RegistryTest, PruningKeepsOnlyLiveEnginesOfThisUser)
{
    RunningEngine engine(dir_.file("none"));
    ASSERT_TRUE(engine.ready());
    NotAnEngine not_an_engine;
    int32_t gone = gone_process_id();
    struct Case {
        const char *what;
        std::vector<ConnectionEntry> stored;
        std::vector<ConnectionEntry> loaded;
    };
    std::vector<Case> cases = {
        {"live engine, gone engine, no engine",
         {{4, engine.pid(), 1}, {5, gone, 2}, {6, 0, 3}},
         {{0, engine.pid(), 1}}},
        {"a live process that is no engine", {{0, not_an_engine.pid(), 7}}, {}},
        {"detached live, then detached gone", {{0, engine.pid(), 1}, {0, gone, 2}},
         {{0, engine.pid(), 1}, {0, 0, 2}}},
        {"the same instance id twice", {{3, engine.pid(), 1}, {3, engine.pid(), 2}},
         {{0, engine.pid(), 1}, {0, engine.pid(), 2}}},
    };
    std::unique_ptr<ForeignEngine> foreign;
    if (ForeignEngine::possible()) {
        foreign = std::make_unique<ForeignEngine>();
        ASSERT_TRUE(foreign->ready());
        cases.push_back({"an engine of another user", {{0, foreign->pid(), 8}}, {}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reload();
        put(table_bytes("", c.stored));
        ConnectionList *list = load_(display_, root_);
        EXPECT_EQ(entries_of(list), c.loaded);
        EXPECT_EQ(std::string(tempfile_), "") << "an empty path restores no lock file";
        EXPECT_EQ(*lockfile_, -1);
    }
    EXPECT_TRUE(child_running(not_an_engine.pid()));
    if (foreign) {
        EXPECT_TRUE(child_running(foreign->pid()));
        EXPECT_EQ(foreign->other_events(), std::vector<std::string>{});
    }
}

// Any client can write the property, and the write-back unlinks the lock
// file when no session remains: only one of this user's own lock files is
// ever opened, locked or removed.
TEST_F(RegistryTest, OnlyALockFileOfThisUsersOwnFormIsAdopted)
{
    std::string own_file = dir_.write("precious", "keep me");
    std::string directory = lock_file();
    unlink(directory.c_str());
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string link = lock_file();
    unlink(link.c_str());
    ASSERT_EQ(symlink(own_file.c_str(), link.c_str()), 0);
    std::string foreign = lock_file();
    bool have_foreign = chown(foreign.c_str(), 65534, 65534) == 0;

    struct Case {
        const char *what;
        std::string path;
        bool adopted;
    };
    std::vector<Case> cases = {
        {"a lock file of this user", lock_file(), true},
        {"any other file of the user", own_file, false},
        {"a link of the right form", link, false},
        {"a directory of the right form", directory, false},
        {"a name one character longer", directory + "x", false},
        {"a name with other characters", "/tmp/nporx../../x", false},
    };
    /* Files of this user whose names differ from a lock file's only in
       their length. */
    const std::pair<size_t, const char *> other_lengths[] = {
        {5, "a file of the user with five name characters"},
        {7, "a file of the user with seven name characters"},
        {53, "a file of the user with the longest name the property holds"},
    };
    for (const auto &other : other_lengths) {
        std::string path = make_file_with_suffix(other.first);
        ASSERT_FALSE(path.empty());
        files_.push_back(path);
        cases.push_back({other.second, path, false});
    }
    if (have_foreign)
        cases.push_back({"a file of another user", foreign, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reload();
        ASSERT_TRUE(start());
        /* One entry whose engine has gone: nothing remains at shut-down, so
           the write-back removes the lock file this process holds. */
        put(table_bytes(c.path, {{0, gone_process_id(), 1}}));
        load_(display_, root_);
        EXPECT_EQ(std::string(tempfile_), c.adopted ? c.path : "");
        EXPECT_EQ(*lockfile_ >= 0, c.adopted);
        EXPECT_EQ(locked_by_this_process(c.path), c.adopted);
        shutdown();
        EXPECT_EQ(*lockfile_, -1);
        EXPECT_EQ(std::string(tempfile_), "");
        struct stat st;
        EXPECT_EQ(lstat(c.path.c_str(), &st) == 0,
                  !c.adopted && c.path.find("../") == std::string::npos && c.path != directory + "x")
            << "only an adopted lock file is removed";
    }
    EXPECT_EQ(read_file(own_file), "keep me");
    rmdir(directory.c_str());
}

// With sessions left, the property is the 64-byte lock-file path and the
// entries, and the lock file stays (also through a later start-up of the
// same load that never loads the registry); with none, the property, the
// lock file and the path go. A process that never loaded the registry also
// removes the lock file it made.
TEST_F(RegistryTest, WriteBackAtShutdown)
{
    RunningEngine engine(dir_.file("none"));
    ASSERT_TRUE(engine.ready());

    // Sessions left.
    ASSERT_TRUE(start());
    std::string lock = lock_file();
    put(table_bytes(lock, {{9, engine.pid(), 0x1234}, {0, gone_process_id(), 0x55}}));
    load_(display_, root_);
    ASSERT_EQ(std::string(tempfile_), lock);
    shutdown();
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(get(&bytes));
    EXPECT_EQ(bytes, table_bytes(lock, {{0, engine.pid(), 0x1234}}));
    EXPECT_TRUE(file_exists(lock));
    EXPECT_GE(*lockfile_, 0) << "the lock file stays open and held";

    // The same load started again and shut down before any embedded file
    // arrived (a full page only): the lock file the property names stays.
    ASSERT_TRUE(start());
    shutdown();
    EXPECT_TRUE(file_exists(lock));
    EXPECT_GE(*lockfile_, 0);
    EXPECT_EQ(std::string(tempfile_), lock);
    ASSERT_TRUE(get(&bytes));
    EXPECT_EQ(bytes, table_bytes(lock, {{0, engine.pid(), 0x1234}}));

    // None left: the next process loads that table, its engine ends.
    reload();
    ASSERT_TRUE(start());
    ConnectionList *list = load_(display_, root_);
    ASSERT_EQ(list->count, 1);
    list->entries[0].engine_pid = gone_process_id();
    shutdown();
    EXPECT_FALSE(get(nullptr));
    EXPECT_FALSE(file_exists(lock));
    EXPECT_EQ(*lockfile_, -1);
    EXPECT_EQ(std::string(tempfile_), "");

    // Never loaded: only a full page ran, with a lock file of its own.
    reload();
    ASSERT_TRUE(start());
    std::string made = lock_file();
    int fd = open(made.c_str(), O_RDWR);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_SETLK, &whole), 0);
    *lockfile_ = fd;
    strcpy(tempfile_, made.c_str());
    shutdown();
    EXPECT_FALSE(file_exists(made)) << "no file is left in /tmp";
    EXPECT_EQ(*lockfile_, -1);
    EXPECT_FALSE(get(nullptr)) << "a process that never loaded the registry writes none";
}

// Instances and the table: a new instance's file is recorded at stream
// end, the engine started for it is recorded by its pid, NPP_Destroy
// detaches it; an entry whose process is no engine is claimed but never
// re-embedded; a table full of live sessions records nothing more;
// updating without a registry or for an unknown id changes nothing.
TEST_F(RegistryTest, InstancesAreRecordedClaimedAndDetached)
{
    RunningEngine engine(dir_.file("none"));
    ASSERT_TRUE(engine.ready());
    EXPECT_EQ(update_(nullptr, 1, 42), nullptr);
    ASSERT_TRUE(start());
    ConnectionList *list = load_(display_, root_); // the module's registry from now on
    ASSERT_EQ(list->count, 0);
    uint32_t crc = checksum_of(kConnectionFile);

    PageArea *area = page_->add_area(0, 0, 200, 100, 0);
    BrowserInstance *a = embed(area);
    ASSERT_EQ(play(a), NPERR_NO_ERROR);
    int32_t id = record(a)->instance_id;
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{id, 0, crc}}));
    EXPECT_EQ(update_(list, id + 100, 5), nullptr);
    EXPECT_EQ(update_(list, id, engine.pid()), &list->entries[0]);
    destroy(a);
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{0, engine.pid(), crc}}))
        << "the engine waits, detached, for a page with its file";

    // A pid that is reused by another process of the user after the load.
    NotAnEngine not_an_engine;
    std::string other = "host=10.0.0.2\n";
    list->entries[list->count++] = {0, not_an_engine.pid(), checksum_of(other)};
    BrowserInstance *c = embed(page_->add_area(0, 100, 200, 100, 0));
    ASSERT_EQ(play(c, other), NPERR_NO_ERROR);
    EXPECT_EQ(list->entries[1].instance_id, record(c)->instance_id) << "the entry is claimed";
    EXPECT_EQ(record(c)->engine_pid, 0) << "but its process is not taken over";
    EXPECT_EQ(record(c)->launch_state, LAUNCH_START);
    Atom icc = XInternAtom(display_, kIccProperty, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    XGetWindowProperty(display_, root_, icc, 0, 4, False, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    if (data)
        XFree(data);
    EXPECT_EQ(type, static_cast<Atom>(None)) << "no command was sent";
    EXPECT_TRUE(child_running(not_an_engine.pid()));
    destroy(c);

    // A table full of live sessions.
    list->count = 1;
    while (list->count < REGISTRY_MAX_ENTRIES)
        list->entries[list->count++] = {0, engine.pid(), static_cast<uint32_t>(list->count)};
    std::vector<ConnectionEntry> full = entries_of(list);
    BrowserInstance *d = embed(page_->add_area(200, 0, 200, 100, 0));
    ASSERT_EQ(play(d, "a third file"), NPERR_NO_ERROR);
    EXPECT_EQ(entries_of(list), full);
    destroy(d);
    EXPECT_EQ(entries_of(list), full);
}

// An engine of another user, named in a saved record and in the registry
// with the page's own file: neither instance takes it over, its window
// stays where it is, no command goes out to it and nothing signals it; at
// shut-down the table does not name it.
TEST_F(RegistryTest, AnEngineOfAnotherUserIsNeverTakenOver)
{
    if (!ForeignEngine::possible())
        GTEST_SKIP() << "only root can run a process as another user";
    ForeignEngine foreign;
    ASSERT_TRUE(foreign.ready()) << read_file(foreign.log());
    Window top = foreign.top();
    ASSERT_TRUE(start());

    BrowserInstance *saved = embed(page_->add_area(0, 0, 200, 100, 0),
                                   make_saved(1, static_cast<uint32_t>(top), foreign.pid()));
    EXPECT_EQ(record(saved)->engine_pid, 0) << "the saved record's engine is not taken over";
    EXPECT_EQ(record(saved)->launch_state, LAUNCH_START);
    EXPECT_EQ(window_parent(display_, top), root_) << "its window is not moved into the area";

    uint32_t crc = checksum_of(kConnectionFile);
    put(table_bytes("", {{0, foreign.pid(), crc}}));
    ConnectionList *list = load_(display_, root_);
    BrowserInstance *matched = embed(page_->add_area(0, 100, 200, 100, 0));
    ASSERT_EQ(play(matched), NPERR_NO_ERROR);
    EXPECT_EQ(record(matched)->engine_pid, 0) << "the registry's engine is not taken over";
    EXPECT_EQ(entries_of(list),
              (std::vector<ConnectionEntry>{{record(matched)->instance_id, 0, crc}}));
    EXPECT_FALSE(root_has_property(display_, kIccProperty)) << "no command was sent";

    destroy(matched);
    destroy(saved);
    shutdown();
    EXPECT_FALSE(get(nullptr)) << "no session is handed on";
    EXPECT_EQ(window_parent(display_, top), root_);
    EXPECT_TRUE(child_running(foreign.pid()));
    EXPECT_EQ(foreign.other_events(), std::vector<std::string>{}) << read_file(foreign.log());
}

// A long-lived browser process, whose sessions end between the load and the
// shut-down: a table full of detached sessions whose engines have gone makes
// room for a new page, and at shut-down the entries of ended sessions keep
// neither the property nor the lock file.
TEST_F(RegistryTest, EndedSessionsMakeRoomAndLeaveNothingBehind)
{
    ASSERT_TRUE(start());
    std::string lock = lock_file();
    put(table_bytes(lock, {{0, gone_process_id(), 1}}));
    ConnectionList *list = load_(display_, root_);
    ASSERT_EQ(std::string(tempfile_), lock);
    int32_t gone = gone_process_id();
    while (list->count < REGISTRY_MAX_ENTRIES)
        list->entries[list->count++] = {0, gone, static_cast<uint32_t>(list->count)};

    BrowserInstance *a = embed(page_->add_area(0, 0, 200, 100, 0));
    ASSERT_EQ(play(a), NPERR_NO_ERROR);
    EXPECT_EQ(entries_of(list),
              (std::vector<ConnectionEntry>{{record(a)->instance_id, 0, checksum_of(kConnectionFile)}}))
        << "the new page is recorded in place of the ended sessions";
    destroy(a);

    // Sessions that ended after they were detached, in table order.
    for (int32_t i = 0; i < 3; i++)
        list->entries[i] = {0, gone, static_cast<uint32_t>(0x70 + i)};
    list->count = 3;
    shutdown();
    EXPECT_FALSE(get(nullptr)) << "no session is handed on";
    EXPECT_FALSE(file_exists(lock));
    EXPECT_EQ(*lockfile_, -1);
}

// A browser that calls the plug-in after its last NP_Shutdown: an embedded
// stream's end then takes nothing off the server, since nothing would hand
// it on again, and leaves the sessions there for the next process.
TEST_F(RegistryTest, AfterTheShutDownAStreamEndLeavesTheServerAlone)
{
    RunningEngine engine(dir_.file("none"));
    ASSERT_TRUE(engine.ready());
    ASSERT_TRUE(start());
    shutdown();
    std::vector<unsigned char> table = table_bytes(lock_file(), {{0, engine.pid(), 0x1234}});
    put(table);
    BrowserInstance *late = embed(page_->add_area(0, 0, 200, 100, 0));
    play(late);
    destroy(late);
    page_->pump(50); /* the record's release waits for the next dispatch */
    std::vector<unsigned char> after;
    ASSERT_TRUE(get(&after)) << "the sessions were taken off the server";
    EXPECT_EQ(after, table);
}

// The browser takes an instance's area away with a null window: the entry
// of its engine waits, detached, and the next binding takes the engine and
// the entry back. While the area is away a page with the same file takes
// the session over through the registry; the instance's next binding then
// leaves the engine in that page and gives the instance an entry of its
// own, for an engine it may start later.
TEST_F(RegistryTest, ANullWindowDetachesTheSessionUntilTheNextBinding)
{
    RunningEngine engine(dir_.file("none"));
    ASSERT_TRUE(engine.ready());
    ASSERT_TRUE(start());
    ConnectionList *list = load_(display_, root_);
    const uint32_t crc = checksum_of(kConnectionFile);
    const int32_t pid = engine.pid();
    list->entries[list->count++] = {0, pid, crc};
    auto launched = [&](BrowserInstance *b) {
        return page_->pump_until([&] { return record(b)->launch_state == LAUNCH_LAUNCHED; }, 5000);
    };

    BrowserInstance *a = embed(page_->add_area(0, 0, 200, 100, 0));
    ASSERT_EQ(play(a), NPERR_NO_ERROR);
    ASSERT_TRUE(launched(a)) << "the engine did not come into the first area";
    const int32_t id = record(a)->instance_id;
    const Window top = record(a)->engine_window;
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{id, pid, crc}}));

    EXPECT_EQ(plugin_.funcs.setwindow(&a->npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{0, pid, crc}}));
    EXPECT_EQ(window_parent(display_, top), root_);
    PageArea *back = page_->add_area(0, 100, 200, 100, 0);
    ASSERT_EQ(set_window(a, back), NPERR_NO_ERROR);
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{id, pid, crc}}));
    EXPECT_EQ(window_parent(display_, top), back->window);
    EXPECT_TRUE(launched(a));

    EXPECT_EQ(plugin_.funcs.setwindow(&a->npp, nullptr), NPERR_NO_ERROR);
    PageArea *other_area = page_->add_area(200, 0, 200, 100, 0);
    BrowserInstance *b = embed(other_area);
    ASSERT_EQ(play(b), NPERR_NO_ERROR);
    ASSERT_TRUE(launched(b)) << "the other page did not take the session over";
    const int32_t other = record(b)->instance_id;
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{other, pid, crc}}));
    EXPECT_EQ(window_parent(display_, top), other_area->window);

    ASSERT_EQ(set_window(a, page_->add_area(200, 100, 200, 100, 0)), NPERR_NO_ERROR);
    page_->settle();
    EXPECT_EQ(record(a)->engine_pid, 0);
    EXPECT_EQ(record(a)->launch_state, LAUNCH_START);
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{other, pid, crc}, {id, 0, crc}}));
    EXPECT_EQ(window_parent(display_, top), other_area->window) << "pulled out of the other page";
    EXPECT_EQ(record(b)->engine_pid, pid);
    destroy(a);
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{other, pid, crc}}));
    destroy(b);
    EXPECT_EQ(entries_of(list), (std::vector<ConnectionEntry>{{0, pid, crc}}));
}
