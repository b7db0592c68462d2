// The session registry from the property's side: what a browser process
// takes from "_TRV_PLUGIN_DATA" on the root window (sizes, types, the lock
// file it names, live and gone engines, processes that are no engines,
// engines of another user, engines another browser still holds) and what
// it leaves there for others, what it writes back at shut-down, and how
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

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <X11/Xatom.h>

#include "handover/registry.h"
#include "instance/records.h"
#include "support/engine_log.h"
#include "support/handover_state.h"
#include "support/left_sessions.h"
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

// An existing file of the user in the lock folder named nporx and the given
// number of name characters: a lock file's name but for its length.
std::string make_file_with_suffix(size_t length)
{
    static const char name_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    ::mkdir(lock_folder().c_str(), 0700);
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string path = lock_folder() + "/nporx";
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
    // A fresh copy of the library, as a new browser process would load it,
    // without what the last one left for it: the lock files naming this
    // test's display (its own server) go.
    void reload()
    {
        shutdown();
        if (*lockfile_ >= 0)
            close(*lockfile_);
        *lockfile_ = -1;
        plugin_unload(&plugin_);
        for (const std::string &path : folder_files(lock_folder()))
            if (read_file(path).rfind(tag() + "\n", 0) == 0)
                unlink(path.c_str());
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
    // The display as this test's lock files name it.
    std::string tag() { return display_tag(display_); }
    std::string lock_file(const std::string &text = "")
    {
        std::string path = make_lock_file(text);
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
    PrivateLockFolder locks_;
    TempDir dir_;
    std::vector<std::string> files_;
};

} // namespace

// Only a CARDINAL property of 8-bit items and exactly 64 + 12 n bytes (n up
// to 50) gives entries; a table read so whose entries were all taken goes,
// anything else stays as it was. Taking an entry takes the lock file its
// engine watches, and with it every session that lock file names.
TEST_F(RegistryTest, LoadTakesWellFormedTablesOnly)
{
    LeftSessions left(tag(), 50, 0xC0DE0000, true);
    ASSERT_TRUE(left.ready());
    files_.push_back(left.lock());
    std::vector<ConnectionEntry> table;
    for (int i = 0; i < 51; i++) {
        const LeftEngine &e = left.engines()[static_cast<size_t>(i % 50)];
        table.push_back({i + 1, e.pid, e.checksum});
    }
    struct Case {
        const char *what;
        size_t size;
        Atom type;
        int format;
        bool taken;
    } cases[] = {
        {"empty", 0, XA_CARDINAL, 8, false},
        {"the path alone, 64 bytes", 64, XA_CARDINAL, 8, false},
        {"one entry, 76 bytes", 76, XA_CARDINAL, 8, true},
        {"77 bytes", 77, XA_CARDINAL, 8, false},
        {"fifty entries, 664 bytes", 664, XA_CARDINAL, 8, true},
        {"fifty-one entries, 676 bytes", 676, XA_CARDINAL, 8, false},
        {"another type", 76, XA_STRING, 8, false},
        {"32-bit items", 76, XA_CARDINAL, 32, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reload();
        std::vector<unsigned char> bytes = table_bytes("", table);
        bytes.resize(c.size);
        put(bytes, c.type, c.format);
        std::vector<unsigned char> stored;
        bool was_there = get(&stored);

        ConnectionList *list = load_(display_, root_);
        ASSERT_NE(list, nullptr);
        if (c.taken) {
            ASSERT_EQ(list->count, 50);
            for (int32_t i = 0; i < list->count; i++)
                EXPECT_EQ(list->entries[i].instance_id, 0) << "every session comes in detached";
            EXPECT_TRUE(locked_by_this_process(left.lock())) << "the lock file its engines watch";
            EXPECT_FALSE(get(nullptr)) << "a table whose entries were all taken goes";
        } else {
            EXPECT_EQ(list->count, 0);
            EXPECT_FALSE(locked_by_this_process(left.lock()));
            std::vector<unsigned char> after;
            EXPECT_EQ(get(&after), was_there);
            EXPECT_EQ(after, stored) << "what the load cannot use stays as it was";
        }
        EXPECT_EQ(load_(display_, root_), list) << "always the module's one list";
        XDeleteProperty(display_, root_, atom_);
        left.write_text(tag(), left.engines());
    }
}

// What a stream end may take from the table: an engine of this user whose
// lock file nobody holds and names it. Every other entry stays on the
// server, untouched, but those of ended engines (a pid gone, or taken by a
// process of the user's that is no engine), which go.
TEST_F(RegistryTest, AStreamEndTakesOnlyWhatItMayUse)
{
    LeftSessions free_one(tag(), 1, 0x100, true);
    LeftSessions held(tag(), 1, 0x200, true);
    LeftSessions elsewhere("otherhost:7", 1, 0x300, true);
    LeftSessions unnamed(tag(), 1, 0x400, true);
    LeftSessions reused(tag(), 1, 0x500, true);
    for (LeftSessions *l : {&free_one, &held, &elsewhere, &unnamed, &reused}) {
        ASSERT_TRUE(l->ready());
        files_.push_back(l->lock());
    }
    unnamed.write_text(tag(), {});
    /* The lock file names the pid with another start time: a process that
       had the pid before. */
    LeftEngine earlier = reused.engines()[0];
    earlier.start_time -= 1;
    reused.write_text(tag(), {earlier});
    RunningEngine lockless(dir_.file("none"));
    NotAnEngine not_an_engine;
    ASSERT_TRUE(lockless.ready());
    std::unique_ptr<ForeignEngine> foreign;
    if (ForeignEngine::possible()) {
        foreign = std::make_unique<ForeignEngine>();
        ASSERT_TRUE(foreign->ready());
    }
    /* Another living browser process holds this one's lock file. */
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(held.lock().c_str(), O_RDWR);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        if (fd < 0 || fcntl(fd, F_SETLK, &whole) != 0)
            _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_TRUE(wait_until([&] { return locked_by_other_process(held.lock()); }));

    const LeftEngine &taken = free_one.engines()[0];
    struct Case {
        const char *what;
        ConnectionEntry entry;
        bool taken;
        bool stays;
    };
    std::vector<Case> cases = {
        {"an engine a browser left", {4, taken.pid, taken.checksum}, true, false},
        {"a pid that is gone", {0, gone_process_id(), 2}, false, false},
        {"a process of the user that is no engine", {0, not_an_engine.pid(), 7}, false, false},
        {"an engine without a lock file", {0, lockless.pid(), 3}, false, true},
        {"an engine another living browser holds",
         {0, held.engines()[0].pid, held.engines()[0].checksum}, false, true},
        {"an engine of another display",
         {0, elsewhere.engines()[0].pid, elsewhere.engines()[0].checksum}, false, true},
        {"an engine its lock file does not name",
         {0, unnamed.engines()[0].pid, unnamed.engines()[0].checksum}, false, true},
        {"another file's checksum", {0, taken.pid, taken.checksum + 1}, false, true},
        {"a pid its lock file names with another start time",
         {0, reused.engines()[0].pid, reused.engines()[0].checksum}, false, true},
    };
    if (foreign)
        cases.push_back({"an engine of another user", {0, foreign->pid(), 8}, false, true});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reload();
        free_one.write_text(tag(), free_one.engines());
        put(table_bytes("", {c.entry}));
        ConnectionList *list = load_(display_, root_);
        std::vector<ConnectionEntry> expected;
        if (c.taken)
            expected.push_back({0, c.entry.engine_pid, c.entry.checksum});
        EXPECT_EQ(entries_of(list), expected);
        std::vector<unsigned char> after;
        bool present = get(&after);
        EXPECT_EQ(present, c.stays);
        if (c.stays) {
            EXPECT_EQ(after, table_bytes("", {c.entry})) << "the entry stays as it was";
        }
        EXPECT_EQ(std::string(tempfile_).find(lock_folder()), 0u) << "a lock file of its own";
        XDeleteProperty(display_, root_, atom_);
    }
    end_child(holder);
    EXPECT_TRUE(child_running(not_an_engine.pid()));
    if (foreign) {
        EXPECT_TRUE(child_running(foreign->pid()));
        EXPECT_EQ(foreign->other_events(), std::vector<std::string>{});
    }
}

// A lock file nobody holds names a session whose engine watches another
// lock file, one that the folder's scan does not read (an earlier build's in
// /tmp): the chain is followed to it when it is this display's (the engine
// comes in and that file is held too), and stops there when it is another
// display's (neither its file nor its engine is taken, nor the file
// changed).
TEST_F(RegistryTest, AChainOfLockFilesIsFollowedOnThisDisplayOnly)
{
    for (bool this_display : {true, false}) {
        SCOPED_TRACE(this_display ? "this display" : "another display");
        LeftSessions watched(this_display ? tag() : "otherhost:7", 1, 0x700, true);
        ASSERT_TRUE(watched.ready());
        files_.push_back(watched.lock());
        const LeftEngine &e = watched.engines()[0];
        reload();
        std::string pointing =
            make_lock_file(tag() + "\n" + lock_session_line(e.pid, e.start_time, e.checksum));
        ASSERT_FALSE(pointing.empty());
        files_.push_back(pointing);
        std::string before = read_file(watched.lock());
        ConnectionList *list = load_(display_, root_);
        std::vector<ConnectionEntry> expected;
        if (this_display)
            expected.push_back({0, e.pid, e.checksum});
        EXPECT_EQ(entries_of(list), expected);
        EXPECT_EQ(locked_by_this_process(watched.lock()), this_display);
        if (!this_display) {
            EXPECT_EQ(read_file(watched.lock()), before);
        }
        reload();
    }
}

// Any client can write the property's path, and the write-back removes a
// lock file that names no session: only a lock file of this user's own
// (its name's form, a regular file with one link and no group or other
// bits, of this display or none) that nobody holds is ever taken, locked
// or removed.
TEST_F(RegistryTest, OnlyALockFileOfThisUsersOwnFormIsAdopted)
{
    std::string own_file = dir_.write("precious", "keep me");
    std::string directory = lock_file();
    unlink(directory.c_str());
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string link = lock_file();
    unlink(link.c_str());
    ASSERT_EQ(symlink(own_file.c_str(), link.c_str()), 0);
    std::string hard_link = lock_file();
    unlink(hard_link.c_str());
    ASSERT_EQ(::link(own_file.c_str(), hard_link.c_str()), 0);
    std::string readable = lock_file();
    chmod(readable.c_str(), 0644);
    /* Another display's browser left it, its engine still runs. */
    LeftSessions other_display("otherhost:7", 1, 0x99);
    ASSERT_TRUE(other_display.ready());
    std::string elsewhere = other_display.lock();
    std::string elsewhere_text = read_file(elsewhere);
    std::string foreign = lock_file();
    bool have_foreign = chown(foreign.c_str(), 65534, 65534) == 0;
    char legacy[] = "/tmp/nporxXXXXXX";
    close(mkstemp(legacy));
    files_.push_back(legacy);

    struct Case {
        const char *what;
        std::string path;
        bool adopted;
    };
    std::vector<Case> cases = {
        /* made in the loop: a fresh library removes what names its display */
        {"a lock file of this user", "", true},
        {"a lock file of this user in the form of an earlier build", legacy, true},
        {"any other file of the user", own_file, false},
        {"a link of the right form", link, false},
        {"a hard link to another file of the user", hard_link, false},
        {"a lock file others may read", readable, false},
        {"a lock file of another display", elsewhere, false},
        {"a directory of the right form", directory, false},
        {"a name one character longer", directory + "x", false},
        {"a name with other characters", lock_folder() + "/nporx../../x", false},
    };
    /* Files of this user whose names differ from a lock file's only in
       their length. */
    const std::pair<size_t, const char *> other_lengths[] = {
        {5, "a file of the user with five name characters"},
        {7, "a file of the user with seven name characters"},
        {40, "a file of the user with the longest name the property holds"},
    };
    for (const auto &other : other_lengths) {
        std::string path = make_file_with_suffix(other.first);
        ASSERT_FALSE(path.empty());
        files_.push_back(path);
        cases.push_back({other.second, path, false});
    }
    if (have_foreign)
        cases.push_back({"a file of another user", foreign, false});
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        reload();
        ASSERT_TRUE(start());
        if (c.path.empty())
            c.path = lock_file(tag() + "\n");
        /* One entry whose engine has gone: nothing remains at shut-down, so
           the write-back removes the lock file this process holds. */
        put(table_bytes(c.path, {{0, gone_process_id(), 1}}));
        load_(display_, root_);
        /* Else the process makes one of its own. */
        EXPECT_EQ(std::string(tempfile_) == c.path, c.adopted) << tempfile_;
        EXPECT_TRUE(is_lock_path(tempfile_) || (c.adopted && c.path == legacy)) << tempfile_;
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
    EXPECT_EQ(read_file(elsewhere), elsewhere_text);
    rmdir(directory.c_str());
}

// With sessions left, the table gets them beside what it holds, at most 50,
// and the lock files their engines watch stay, naming them with their start
// times; the server has it all when NP_Shutdown returns. With none, what
// others left stays and the lock file goes. A process that never loaded the
// registry also removes the lock file it made.
TEST_F(RegistryTest, WriteBackAtShutdown)
{
    ForeignEngine *others = nullptr;
    std::unique_ptr<ForeignEngine> foreign;
    if (ForeignEngine::possible()) {
        foreign = std::make_unique<ForeignEngine>();
        ASSERT_TRUE(foreign->ready());
        others = foreign.get();
    }
    // Sessions left; the table holds another user's entries already.
    for (int present : {0, 1, 49}) {
        if (present > 0 && !others)
            continue;
        SCOPED_TRACE(std::to_string(present) + " entries of another user's");
        reload();
        ASSERT_TRUE(start());
        LeftSessions left(tag(), 3, 0x1230, true);
        ASSERT_TRUE(left.ready());
        files_.push_back(left.lock());
        std::vector<ConnectionEntry> table;
        for (const LeftEngine &e : left.engines())
            table.push_back({0, e.pid, e.checksum});
        put(table_bytes(left.lock(), table));
        ConnectionList *list = load_(display_, root_);
        ASSERT_EQ(list->count, 3);
        std::vector<ConnectionEntry> kept;
        for (int i = 0; i < present; i++)
            kept.push_back({0, others->pid(), static_cast<uint32_t>(0x900 + i)});
        put(table_bytes("/tmp/nporxOthers", kept));
        shutdown();
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(get(&bytes));
        std::vector<ConnectionEntry> written = kept;
        for (size_t i = 0; i < table.size() && written.size() < REGISTRY_MAX_ENTRIES; i++)
            written.push_back(table[i]);
        EXPECT_EQ(bytes, table_bytes(present ? "/tmp/nporxOthers" : left.lock(), written));
        EXPECT_TRUE(file_exists(left.lock())) << "the lock file its engines watch stays";
        /* Held on while this process lives, for another to take at once.
           (Asked before the file is read here: closing any descriptor of it
           in this process, the plug-in's, drops the lock.) */
        EXPECT_TRUE(locked_by_this_process(left.lock()));
        std::string text = read_file(left.lock());
        EXPECT_NE(text.find("\nhanded-on\n"), std::string::npos) << text;
        for (const LeftEngine &e : left.engines()) {
            char line[96];
            snprintf(line, sizeof line, "s %d %llu %08x\n", static_cast<int>(e.pid),
                     static_cast<unsigned long long>(e.start_time), e.checksum);
            EXPECT_NE(text.find(line), std::string::npos) << "its lock file names " << e.pid << ":\n" << text;
        }
        /* The table's lock file became this process's own, and stays open. */
        EXPECT_EQ(std::string(tempfile_), left.lock());
        XDeleteProperty(display_, root_, atom_);
    }

    // None left: what another user left stays, entries of ended engines go.
    reload();
    ASSERT_TRUE(start());
    load_(display_, root_);
    std::string own = tempfile_;
    std::vector<ConnectionEntry> theirs;
    if (others)
        theirs.push_back({0, others->pid(), 0x77});
    std::vector<ConnectionEntry> stored = theirs;
    stored.push_back({0, gone_process_id(), 0x55});
    put(table_bytes("/tmp/nporxOthers", stored));
    shutdown();
    std::vector<unsigned char> bytes;
    EXPECT_EQ(get(&bytes), others != nullptr);
    if (others) {
        EXPECT_EQ(bytes, table_bytes("/tmp/nporxOthers", theirs));
    }
    EXPECT_FALSE(!own.empty() && file_exists(own));
    EXPECT_EQ(*lockfile_, -1);
    EXPECT_EQ(std::string(tempfile_), "");
    XDeleteProperty(display_, root_, atom_);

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
    EXPECT_FALSE(file_exists(made)) << "no lock file is left";
    EXPECT_EQ(*lockfile_, -1);
    EXPECT_FALSE(get(nullptr)) << "a process that never loaded the registry writes none";
    if (others) {
        EXPECT_EQ(others->other_events(), std::vector<std::string>{});
    }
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
    std::vector<unsigned char> after;
    EXPECT_TRUE(get(&after));
    EXPECT_EQ(after, table_bytes("", {{0, foreign.pid(), crc}})) << "another user's entry stays";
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
    std::string lock = lock_file(tag() + "\n");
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
