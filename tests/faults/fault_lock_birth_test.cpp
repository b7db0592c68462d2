// A lock file in the moment between its making and its locking, when it is
// an empty file that nobody holds: just what another browser process's
// stream end takes for the lock file of a process that ended having said
// nothing, and settles (locks it, removes it, lets go). The plug-in is
// loaded into this program, whose fcntl below takes the place of the C
// library's for it too: when armed, the plug-in's first lock of a new,
// empty file in the lock folder is preceded by such a settling, in a child
// process of the test. The plug-in must end with a lock file it holds under
// the name it hands its engines, not a lock on a file that no name leads
// to.
#include "support/xt_page.h" // first: gtest before the X headers

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_env.h"

namespace {

bool settle_armed = false;
int settled = 0;

using FcntlFn = int (*)(int, int, ...);

FcntlFn next_fcntl(const char *symbol)
{
    return reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, symbol));
}

// The path of an open descriptor; "" when it has none.
std::string descriptor_path(int fd)
{
    char path[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// What another browser process does with an empty lock file that nobody
// holds: locks it, removes it, lets go. Done in a child, whose lock is
// another process's.
void settle_as_another_process(const std::string &path)
{
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0 && unlink(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        settled++;
}

// Before the first write lock asked for on an empty file named as a lock
// file in the lock folder, once armed.
void before_lock(int fd, int cmd, void *arg)
{
    if (!settle_armed || (cmd != F_SETLK && cmd != F_SETLKW) || !arg ||
        static_cast<struct flock *>(arg)->l_type != F_WRLCK)
        return;
    std::string path = descriptor_path(fd);
    struct stat st;
    if (!is_lock_path(path) || fstat(fd, &st) != 0 || st.st_size != 0)
        return;
    settle_armed = false;
    settle_as_another_process(path);
}

} // namespace

// Each stands for the C library function of its assembler name (with large
// files the headers map fcntl to fcntl64): the next one in the lookup
// order, the C library's, is found by that name. The argument is a number
// or a pointer, passed on as the C library reads it.
#define FORWARD_FCNTL(function, symbol)                                                            \
    extern "C" int function(int fd, int cmd, ...) __asm__(symbol);                                 \
    extern "C" int function(int fd, int cmd, ...)                                                  \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, cmd);                                                                       \
        void *arg = va_arg(args, void *);                                                          \
        va_end(args);                                                                              \
        before_lock(fd, cmd, arg);                                                                 \
        static FcntlFn next = next_fcntl(symbol);                                                  \
        if (!next) {                                                                               \
            errno = ENOSYS;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        return next(fd, cmd, arg);                                                                 \
    }

FORWARD_FCNTL(birth_fcntl, "fcntl")
FORWARD_FCNTL(birth_fcntl64, "fcntl64")

namespace {

class FaultLockBirth : public XtPluginTest {
protected:
    FaultLockBirth() : XtPluginTest(true) {}
    void TearDown() override
    {
        settle_armed = false;
        XtPluginTest::TearDown();
    }

    PrivateLockFolder locks_; // what a parallel test's browser would settle
};

} // namespace

// A full page's stream begins: the plug-in makes its lock file (the file
// will need naming) and, as it locks it, another process settles it. The
// plug-in holds a lock file under the name it keeps, and that file is what
// it holds.
TEST_F(FaultLockBirth, ALockFileSettledBeforeItWasLockedIsMadeAgain)
{
    char *tempfile = symbol<char *>("tempfile");
    int *lockfile = symbol<int *>("lockfile");
    ASSERT_TRUE(tempfile && lockfile);
    ASSERT_TRUE(start());
    BrowserInstance *page = create(NP_FULL);
    NPStream stream = {};
    uint16_t stype = 0;
    settle_armed = true;
    ASSERT_EQ(plugin_.funcs.newstream(&page->npp, "application/x-orx", &stream, 0, &stype),
              NPERR_NO_ERROR);
    settle_armed = false;
    ASSERT_EQ(settled, 1) << "no lock file was made, or it could not be settled";

    ASSERT_GE(*lockfile, 0) << "the plug-in went without a lock file";
    ASSERT_TRUE(is_lock_path(tempfile)) << tempfile;
    struct stat named, held;
    ASSERT_EQ(stat(tempfile, &named), 0) << "the lock file's name leads to nothing: " << tempfile;
    ASSERT_EQ(fstat(*lockfile, &held), 0);
    EXPECT_EQ(named.st_ino, held.st_ino) << "the file held is not the one named";
    EXPECT_TRUE(locked_by_this_process(tempfile));
    plugin_.funcs.destroystream(&page->npp, &stream, NPRES_USER_BREAK);
}
