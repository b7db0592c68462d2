// A lock file that a browser process left replaced between its check and
// its open, as another process of the user could do at any moment. The
// plug-in is loaded into this program, whose open functions below take the
// place of the C library's for it too: when armed, they first put another
// file at the path (renamed over it) and then open as asked. The file then
// opened is not the one that was checked: the plug-in must neither hold it,
// nor read what it says, nor remove it.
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

#include "handover/registry.h"
#include "support/engine_log.h"
#include "support/test_env.h"

namespace {

// The next open of `name` (a path, or a name in a folder opened before)
// first renames `replacement` over `path`.
struct PendingSwap {
    std::string path;
    std::string name;
    std::string replacement;
    bool armed = false;
    bool done = false;
};

PendingSwap pending_swap;

void swap_before_open(const char *path)
{
    if (pending_swap.armed && path && (pending_swap.path == path || pending_swap.name == path)) {
        pending_swap.armed = false;
        pending_swap.done = rename(pending_swap.replacement.c_str(), pending_swap.path.c_str()) == 0;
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

// The checked forms that fortified callers use where the flags are not
// known at compile time: the same, without a mode.
#define FORWARD_CHECKED_OPENAT(function, symbol)                                                   \
    extern "C" int function(int dir, const char *path, int flags) __asm__(symbol);                 \
    extern "C" int function(int dir, const char *path, int flags)                                  \
    {                                                                                              \
        swap_before_open(path);                                                                    \
        using CheckedFn = int (*)(int, const char *, int);                                         \
        static CheckedFn next = reinterpret_cast<CheckedFn>(dlsym(RTLD_NEXT, symbol));             \
        if (!next) {                                                                               \
            errno = ENOSYS;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        return next(dir, path, flags);                                                             \
    }

FORWARD_OPEN(swap_open, "open")
FORWARD_OPEN(swap_open64, "open64")
FORWARD_OPENAT(swap_openat, "openat")
FORWARD_OPENAT(swap_openat64, "openat64")
FORWARD_CHECKED_OPENAT(swap_openat_2, "__openat_2")
FORWARD_CHECKED_OPENAT(swap_openat64_2, "__openat64_2")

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

    PrivateLockFolder locks_; // what a parallel test's browser would settle
    std::string lock_, staged_, target_;
};

} // namespace

// A lock file in the user's lock folder that nobody holds, of a browser
// process that ended, is swapped as the plug-in opens it at a stream's end.
// After the load the swapped-in file is not held and still holds what it
// held; after the shut-down it is still there as it was.
TEST_P(FaultLockSwap, TheFileOpenedIsNotTheFileChecked)
{
    lock_ = make_lock_file("-\nh AbCdEf 00000001 0 0\n");
    ASSERT_FALSE(lock_.empty());
    switch (GetParam().swap) {
    case Swap::other_file:
        staged_ = make_file_from_template("/tmp/nporx-swap-XXXXXX", "another file\n");
        ASSERT_FALSE(staged_.empty());
        break;
    case Swap::link:
        target_ = make_file_from_template("/tmp/nporx-target-XXXXXX", "another file\n");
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
    std::string name = lock_.substr(lock_.rfind('/') + 1);
    pending_swap = {lock_, name, staged_, true, false};
    load(display, root);
    pending_swap.armed = false;
    ASSERT_TRUE(pending_swap.done) << "the plug-in did not open " << lock_;
    staged_.clear();

    EXPECT_STRNE(tempfile, lock_.c_str()) << "the swapped-in file is not held as the lock";
    EXPECT_FALSE(locked_by_this_process(lock_)) << "the swapped-in file is not held";
    shutdown();
    EXPECT_EQ(read_file(lock_), "another file\n") << "the swapped-in file is not written or removed";
    struct stat st;
    ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), GetParam().swap == Swap::link);
}

INSTANTIATE_TEST_SUITE_P(, FaultLockSwap, ::testing::ValuesIn(lock_swaps),
                         [](const ::testing::TestParamInfo<LockSwap> &info) {
                             return std::string(info.param.name);
                         });
