// The lock-file path of the registry replaced between its check and its
// open, as another process of the user could do at any moment. The plug-in
// is loaded into this program, whose open functions below take the place of
// the C library's for it too: when armed, they first put another file at
// the path (renamed over it) and then open as asked. The file then opened is
// not the one that was checked: the plug-in must neither hold it as its lock
// file nor remove it at shut-down.
#include "support/xt_page.h" // first: gtest before the X headers

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <X11/Xatom.h>

#include "persistence/registry.h"
#include "support/engine_log.h"
#include "support/test_env.h"

namespace {

// The next open of `path` first renames `replacement` over it.
struct PendingSwap {
    std::string path;
    std::string replacement;
    bool armed = false;
    bool done = false;
};

PendingSwap pending_swap;

void swap_before_open(const char *path)
{
    if (pending_swap.armed && path && pending_swap.path == path) {
        pending_swap.armed = false;
        pending_swap.done = rename(pending_swap.replacement.c_str(), path) == 0;
    }
}

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);

// The mode argument is there only when the flags create a file.
mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
}

} // namespace

// Each stands for the C library function of its assembler name (the
// headers may map open to open64, or wrap it): the next one in the lookup
// order, the C library's, is found by that name.
#define FORWARD_OPEN(function, symbol)                                                             \
    extern "C" int function(const char *path, int flags, ...) __asm__(symbol);                     \
    extern "C" int function(const char *path, int flags, ...)                                      \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode_t mode = mode_argument(flags, args);                                                  \
        va_end(args);                                                                              \
        swap_before_open(path);                                                                    \
        static OpenFn next = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, symbol));                   \
        if (!next) {                                                                               \
            errno = ENOSYS;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        return next(path, flags, mode);                                                            \
    }

#define FORWARD_OPENAT(function, symbol)                                                           \
    extern "C" int function(int dir, const char *path, int flags, ...) __asm__(symbol);            \
    extern "C" int function(int dir, const char *path, int flags, ...)                             \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode_t mode = mode_argument(flags, args);                                                  \
        va_end(args);                                                                              \
        swap_before_open(path);                                                                    \
        static OpenAtFn next = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, symbol));               \
        if (!next) {                                                                               \
            errno = ENOSYS;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        return next(dir, path, flags, mode);                                                       \
    }

FORWARD_OPEN(swap_open, "open")
FORWARD_OPEN(swap_open64, "open64")
FORWARD_OPENAT(swap_openat, "openat")
FORWARD_OPENAT(swap_openat64, "openat64")

namespace {

using LoadFn = ConnectionList *(*)(Display *, Window);

enum class Swap { other_file, link };

struct LockSwap {
    const char *name;
    Swap swap;
};

void PrintTo(const LockSwap &s, std::ostream *os) { *os << s.name; }

const LockSwap lock_swaps[] = {
    {"AnotherFileOfTheUser", Swap::other_file},
    {"ALinkToAFileOfTheUser", Swap::link},
};

class FaultLockSwap : public XtPluginTest, public ::testing::WithParamInterface<LockSwap> {
protected:
    FaultLockSwap() : XtPluginTest(true) {}
    void TearDown() override
    {
        pending_swap.armed = false;
        XtPluginTest::TearDown();
        for (const std::string &path : {lock_, staged_, target_})
            unlink(path.c_str());
    }

    // A file of the user in /tmp from the template, holding the text.
    static std::string make_file(const char *templ, const std::string &text)
    {
        std::string path = templ;
        int fd = mkstemp(&path[0]);
        if (fd < 0)
            return "";
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return written ? path : "";
    }

    std::string lock_, staged_, target_;
};

} // namespace

// The registry names a lock file of this user whose engine has gone; the
// file is swapped as the plug-in opens it. After the load no lock file is
// held and the swapped-in file is not locked; after the shut-down, which
// would remove a lock file it held, the file is still there as it was.
TEST_P(FaultLockSwap, TheFileOpenedIsNotTheFileChecked)
{
    lock_ = make_file("/tmp/nporxXXXXXX", "");
    ASSERT_FALSE(lock_.empty());
    switch (GetParam().swap) {
    case Swap::other_file:
        staged_ = make_file("/tmp/nporx-swap-XXXXXX", "another file\n");
        ASSERT_FALSE(staged_.empty());
        break;
    case Swap::link:
        target_ = make_file("/tmp/nporx-target-XXXXXX", "another file\n");
        ASSERT_FALSE(target_.empty());
        staged_ = "/tmp/nporx-link-" + std::to_string(getpid());
        ASSERT_EQ(symlink(target_.c_str(), staged_.c_str()), 0);
        break;
    }
    auto load = symbol<LoadFn>("ConnectionList_Load");
    int *lockfile = symbol<int *>("lockfile");
    char *tempfile = symbol<char *>("tempfile");
    ASSERT_TRUE(load && lockfile && tempfile);
    ASSERT_TRUE(start());

    Display *display = page_->display();
    Window root = DefaultRootWindow(display);
    std::vector<unsigned char> table(64 + sizeof(ConnectionEntry), 0);
    memcpy(table.data(), lock_.data(), lock_.size());
    ConnectionEntry gone = {0, gone_process_id(), 1};
    memcpy(&table[64], &gone, sizeof gone);
    XChangeProperty(display, root, XInternAtom(display, "_TRV_PLUGIN_DATA", False), XA_CARDINAL,
                    8, PropModeReplace, table.data(), static_cast<int>(table.size()));
    XSync(display, False);

    pending_swap = {lock_, staged_, true, false};
    load(display, root);
    pending_swap.armed = false;
    ASSERT_TRUE(pending_swap.done) << "the plug-in did not open " << lock_;
    staged_.clear();

    EXPECT_EQ(*lockfile, -1);
    EXPECT_STREQ(tempfile, "");
    EXPECT_FALSE(locked_by_this_process(lock_)) << "the swapped-in file is not held as the lock";
    shutdown();
    EXPECT_EQ(read_file(lock_), "another file\n") << "the swapped-in file is not removed";
    struct stat st;
    ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), GetParam().swap == Swap::link);
}

INSTANTIATE_TEST_SUITE_P(, FaultLockSwap, ::testing::ValuesIn(lock_swaps),
                         [](const ::testing::TestParamInfo<LockSwap> &info) {
                             return std::string(info.param.name);
                         });
