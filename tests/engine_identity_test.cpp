// An engine's pid outlives the engine: once it has ended and been reaped,
// the next process the system starts may get the same number. What the
// plug-in holds of an engine (a pidfd, or where the kernel has none, the
// start time read from /proc) keeps that process from being taken for the
// engine or signalled in its place.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/process.h"
#include "plugin/plugin.h"
#include "support/engine_log.h"

namespace {

const char kLastPid[] = "/proc/sys/kernel/ns_last_pid";

// Makes pid the next one the system hands out (root only).
bool set_last_pid(pid_t pid)
{
    int fd = open(kLastPid, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text = std::to_string(pid - 1);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A child of the test that waits to be killed, started with the given pid:
// another program of the browser's user. Other processes of the machine may
// take the number first, so it is tried a few times; -1 with the reason
// when it never came.
pid_t start_process_with_pid(pid_t wanted, std::string *why)
{
    for (int attempt = 0; attempt < 200; attempt++) {
        if (!set_last_pid(wanted)) {
            *why = std::string("choosing the next pid (") + kLastPid + ") needs root: " + strerror(errno);
            return -1;
        }
        /* The bare call: the C library's fork (and a sanitizer's) does
           more first, and another process's fork may come in between. */
        pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        if (pid == 0) {
            for (;;)
                pause();
        }
        if (pid == wanted)
            return pid;
        end_child(pid);
    }
    *why = "pid " + std::to_string(wanted) + " went to other processes of the machine each time";
    return -1;
}

struct HoldCase {
    const char *name;
    bool adopted; // taken over from a saved record instead of started
};

void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class EngineIdentity : public ::testing::TestWithParam<HoldCase> {
protected:
    void SetUp() override
    {
        memset(&inst_, 0, sizeof inst_);
        inst_.engine_pidfd = -1;
    }
    void TearDown() override { engine_release(&inst_); }

    PluginInstance inst_;
};

TEST_P(EngineIdentity, ProcessThatTookTheEndedEnginesPidIsNotSignalled)
{
    pid_t engine = start_sleeper();
    ASSERT_GT(engine, 0);
    if (GetParam().adopted)
        ASSERT_TRUE(engine_adopt(&inst_, engine));
    else
        engine_hold(&inst_, engine, open_pidfd(engine));
    EXPECT_TRUE(engine_alive(&inst_));

    end_child(engine);
    /* A pid comes round again only after the whole pid space has been
       used: never within the clock tick a start time is counted in. */
    struct timespec tick = {0, 30 * 1000 * 1000};
    nanosleep(&tick, nullptr);
    std::string why;
    pid_t other = start_process_with_pid(engine, &why);
    if (other < 0)
        GTEST_SKIP() << why;

    EXPECT_FALSE(engine_alive(&inst_)) << "another process was taken for the engine";
    engine_signal(&inst_, SIGTERM);
    EXPECT_FALSE(wait_until([&] { return !child_running(other); }, 200))
        << "the process that took the engine's pid was signalled";
    end_child(other);
}

const HoldCase hold_cases[] = {{"Started", false}, {"Adopted", true}};

INSTANTIATE_TEST_SUITE_P(Cases, EngineIdentity, ::testing::ValuesIn(hold_cases),
                         [](const ::testing::TestParamInfo<HoldCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
