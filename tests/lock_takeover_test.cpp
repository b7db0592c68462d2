// What a stream end does with the lock files that ended browser processes
// left, seen from the loaded library: a lock file it takes as its own
// holds exactly its new text once written (nothing of the earlier owner's
// longer text after it), and of the files a settled lock file lists, only
// those that are what the plug-in made (a regular file of this user with
// one link, no group or other bits and the recorded bytes) are removed;
// anything else under such a name stays as it is. Each test has an Xvfb
// and a /tmp of its own: the table and the lock folder are shared by every
// browser process.
#include "support/xt_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "handover/lock_text.h"
#include "handover/registry.h"
#include "support/handover_state.h"
#include "support/left_sessions.h"
#include "support/test_env.h"

namespace {

using LoadFn = ConnectionList *(*)(Display *, Window);

const uid_t kOtherUser = 65534;

class LockTakeoverTest : public XtPluginTest {
protected:
    LockTakeoverTest() : XtPluginTest(true) {}
    void SetUp() override
    {
        if (!tmp_.ok())
            GTEST_SKIP() << "the lock folder is filled here only in a /tmp of the test's own, which "
                            "needs a mount namespace (root)";
        env_.set("HOME", home_.path());
        ASSERT_EQ(chmod(home_.mkdir(".ORXClient").c_str(), 0700), 0);
        XtPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        display_ = page_->display();
        load_ = symbol<LoadFn>("ConnectionList_Load");
        tempfile_ = symbol<char *>("tempfile");
        ASSERT_TRUE(load_ && tempfile_);
        ASSERT_TRUE(start());
    }
    // What an embedded stream's end takes in.
    void stream_end() { load_(display_, DefaultRootWindow(display_)); }
    std::string tag() { return display_tag(display_); }

    PrivateTmp tmp_; // first: the home and the lock folder lie in it
    ScopedEnv env_;
    TempDir home_;
    Display *display_ = nullptr;
    LoadFn load_ = nullptr;
    char *tempfile_ = nullptr;
};

class TakenAsOwn : public LockTakeoverTest, public ::testing::WithParamInterface<bool> {};

// A lock file of this display that nobody holds, whose text names one
// running session among many lines that name nothing any more, is taken as
// the process's own (the folder's, or an earlier build's named in the
// table's path). Its first write leaves exactly the new text: this display
// and that session.
TEST_P(TakenAsOwn, ALockFileTakenAsTheOwnHoldsExactlyItsNewText)
{
    const bool legacy = GetParam();
    LeftSessions left(tag(), 1, 0x5E55, legacy);
    ASSERT_TRUE(left.ready());
    std::string stale;
    /* As many sessions as a text holds, but for the one that runs. */
    for (int i = 0; i < LOCK_TEXT_SESSIONS_MAX - 1; i++)
        stale += lock_session_line(gone_process_id(), 1000 + i, 0xDEAD0000u + i);
    stale += "t Gone01 0badf00d 0 0\nh Gone02 - 0 0\n";
    left.write_text(tag(), left.engines(), stale);
    const LeftEngine &e = left.engines()[0];
    if (legacy)
        write_root_registry(display_, left.lock(), {{0, e.pid, e.checksum}});

    stream_end();
    ASSERT_EQ(std::string(tempfile_), left.lock()) << "not taken as the own lock file";
    EXPECT_TRUE(locked_by_this_process(left.lock()));
    EXPECT_EQ(read_file(left.lock()), tag() + "\n" + lock_session_line(e.pid, e.start_time, e.checksum))
        << "the earlier owner's text is not cut";
}

INSTANTIATE_TEST_SUITE_P(Places, TakenAsOwn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "AnEarlierBuildsNamedInTheTable"
                                                           : "OneOfTheLockFolder");
                         });

// One listed file of a settled lock file, in the home folder (h) or /tmp
// (t).
struct ListedCase {
    const char *what;
    bool removed;
    // Makes something named path for a list that records the bytes given;
    // "" when done, else why it cannot be made here.
    std::string (*make)(const std::string &path, const std::string &bytes, const std::string &aside);
};

std::string write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return "cannot make " + path;
    bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return whole && chmod(path.c_str(), mode) == 0 ? "" : "cannot write " + path;
}

// The file the process made, put aside, and a link of the kind given
// (link or symlink) to it at path.
std::string linked_aside(const std::string &path, const std::string &bytes, const std::string &aside,
                         int (*make_link)(const char *, const char *))
{
    std::string made = write_file(aside, bytes, 0600);
    return !made.empty() ? made : make_link(aside.c_str(), path.c_str()) == 0 ? "" : "no link";
}

const ListedCase listed_cases[] = {
    {"the file the process made", true,
     [](const std::string &path, const std::string &bytes, const std::string &) {
         return write_file(path, bytes, 0600);
     }},
    {"a hard link to a file of the user's", false,
     [](const std::string &path, const std::string &bytes, const std::string &aside) {
         return linked_aside(path, bytes, aside, link);
     }},
    {"a file with other bytes", false,
     [](const std::string &path, const std::string &bytes, const std::string &) {
         return write_file(path, bytes + "more", 0600);
     }},
    {"a symbolic link to a file of the user's", false,
     [](const std::string &path, const std::string &bytes, const std::string &aside) {
         return linked_aside(path, bytes, aside, symlink);
     }},
    {"a file others may read", false,
     [](const std::string &path, const std::string &bytes, const std::string &) {
         return write_file(path, bytes, 0644);
     }},
    {"a file of another user", false,
     [](const std::string &path, const std::string &bytes, const std::string &) -> std::string {
         std::string made = write_file(path, bytes, 0600);
         if (!made.empty())
             return made;
         return chown(path.c_str(), kOtherUser, kOtherUser) == 0 ? "" : "only root can give a file away";
     }},
    {"a folder", false,
     [](const std::string &path, const std::string &, const std::string &) -> std::string {
         return mkdir(path.c_str(), 0700) == 0 ? "" : "no folder";
     }},
};

// What is under a name (and what a link there leads to), to tell whether
// it was touched.
struct Seen {
    bool present = false;
    struct stat status {};
    std::string bytes;
};

Seen look(const std::string &path)
{
    Seen seen;
    seen.present = lstat(path.c_str(), &seen.status) == 0;
    if (seen.present && !S_ISDIR(seen.status.st_mode))
        seen.bytes = read_file(path);
    return seen;
}

bool same(const Seen &a, const Seen &b)
{
    return a.present == b.present && a.status.st_ino == b.status.st_ino &&
           a.status.st_mode == b.status.st_mode && a.status.st_uid == b.status.st_uid &&
           a.status.st_nlink == b.status.st_nlink && a.bytes == b.bytes;
}

// A lock file of another display, whose engines have all ended, lists one
// file of each case in each folder, with the checksum of the bytes the
// plug-in wrote. A stream end settles it: the files the process made go,
// the lock file too, and everything else stays exactly as it was (and so
// does what a link leads to).
TEST_F(LockTakeoverTest, AListedFileGoesOnlyWhenItIsWhatTheProcessMade)
{
    const std::string bytes = "host=10.0.0.9\nsession=listed\n";
    const uint32_t crc = connection_checksum(bytes);
    char checksum[9];
    snprintf(checksum, sizeof checksum, "%08x", crc);
    struct Made {
        const ListedCase *c;
        std::string path, aside;
        Seen before, aside_before;
    };
    std::vector<Made> made;
    std::string text = "otherhost:9\n";
    int n = 0;
    for (char folder : {'h', 't'}) {
        std::string dir = folder == 'h' ? home_.file(".ORXClient") : "/tmp";
        for (const ListedCase &c : listed_cases) {
            char name[7];
            snprintf(name, sizeof name, "Case%02d", n++);
            Made m{&c, dir + "/" + name, home_.file(std::string("aside-") + name), {}, {}};
            std::string why = c.make(m.path, bytes, m.aside);
            if (why.rfind("only root", 0) == 0)
                continue;
            ASSERT_EQ(why, "") << c.what;
            m.before = look(m.path);
            m.aside_before = look(m.aside);
            made.push_back(m);
            text += std::string(1, folder) + " " + name + " " + checksum + " 0 0\n";
        }
    }
    /* A file still arriving when its process ended: its bytes unknown. */
    std::string arriving = home_.file(".ORXClient/Arrive");
    ASSERT_EQ(write_file(arriving, "host=", 0600), "");
    text += "h Arrive - 0 0\n";
    std::string lock = make_lock_file(text);
    ASSERT_FALSE(lock.empty());

    stream_end();
    EXPECT_FALSE(file_exists(lock)) << "the settled lock file stays";
    EXPECT_FALSE(file_exists(arriving)) << "a file still arriving stays";
    for (const Made &m : made) {
        SCOPED_TRACE(std::string(m.c->what) + " at " + m.path);
        Seen after = look(m.path);
        if (m.c->removed) {
            EXPECT_FALSE(after.present) << "it stays";
        } else {
            EXPECT_TRUE(same(after, m.before)) << "it was changed or removed";
        }
        EXPECT_TRUE(same(look(m.aside), m.aside_before)) << "what it leads to was changed";
    }
}

} // namespace
