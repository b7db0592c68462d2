#include "support/handover_fixture.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <vector>

#include "engine/process.h"
#include "instance/records.h"
#include "support/fuzz_support.h"

namespace {

std::vector<pid_t> started;

// A child that ends with this process, whatever ends it.
pid_t fork_child()
{
    pid_t pid = fork();
    FUZZ_CHECK(pid >= 0, "no fork: %s", strerror(errno));
    if (pid == 0)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    else
        started.push_back(pid);
    return pid;
}

// Waits until the child runs the engine program (after its exec) and
// watches what it was given; a busy machine may take its time.
FuzzEngine engine_running(pid_t pid, const std::string &lock)
{
    char watched[LOCK_PATH_SIZE] = "";
    for (int tries = 0; tries < 20000; tries++) {
        if (pid_is_engine(pid) && (engine_lock_path(pid, watched), lock == watched))
            return FuzzEngine{pid, process_start_time(pid), lock};
        usleep(1000);
    }
    fuzz_fail(__FILE__, __LINE__, "engine_running", "process %d does not count as an engine watching \"%s\"",
              static_cast<int>(pid), lock.c_str());
}

// The entry of /tmp that a path there lies in ("" for a path elsewhere).
std::string tmp_entry(const char *path)
{
    if (strncmp(path, "/tmp/", 5) != 0)
        return "";
    const char *end = strchr(path + 5, '/');
    return std::string(path + 5, end ? static_cast<size_t>(end - path - 5) : strlen(path + 5));
}

} // namespace

std::string fuzz_private_tmp(int argc, char **argv)
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace of its own: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not made private: ") + strerror(errno);
    /* Opened in the new namespace before the tmpfs covers it: what the
       arguments name in it is bound back from here. */
    int shared = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (shared < 0)
        return std::string("cannot open /tmp: ") + strerror(errno);
    std::string why;
    if (mount("nporx-fuzz-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        why = std::string("no tmpfs over /tmp: ") + strerror(errno);
    for (int i = 1; why.empty() && i < argc; i++) {
        const char *value = argv[i][0] == '-' && strchr(argv[i], '=') ? strchr(argv[i], '=') + 1 : argv[i];
        std::string entry = tmp_entry(value);
        if (entry.empty() || entry == "." || entry == "..")
            continue;
        std::string from = "/proc/self/fd/" + std::to_string(shared) + "/" + entry, to = "/tmp/" + entry;
        struct stat st;
        if (stat(from.c_str(), &st) != 0)
            continue;
        bool made = S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0700) == 0 || errno == EEXIST
                                        : close(open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) == 0;
        if (!made || mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            why = "cannot bind " + to + " back in: " + strerror(errno);
    }
    close(shared);
    return why;
}

FuzzEngine fuzz_start_stand_in(const std::string &program)
{
    pid_t pid = fork_child();
    if (pid == 0) {
        execl(program.c_str(), "orxeng", "100000", static_cast<char *>(nullptr));
        _exit(127);
    }
    return engine_running(pid, "");
}

FuzzEngine fuzz_start_watcher(const std::string &lock)
{
    pid_t pid = fork_child();
    if (pid == 0) {
        /* perl is no set-id program: its first word names the engine. */
        execl("/usr/bin/perl", "orxeng", "-e", "sleep 100000", "--", "-browserLock", lock.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return engine_running(pid, lock);
}

pid_t fuzz_hold_lock(const std::string &path)
{
    int ready[2];
    FUZZ_CHECK(pipe(ready) == 0, "no pipe: %s", strerror(errno));
    pid_t pid = fork_child();
    if (pid == 0) {
        close(ready[0]);
        int fd = open(path.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char locked = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
        if (write(ready[1], &locked, 1) != 1 || !locked)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char locked = 0;
    FUZZ_CHECK(read(ready[0], &locked, 1) == 1 && locked, "%s cannot be locked", path.c_str());
    close(ready[0]);
    return pid;
}

pid_t fuzz_ended_process()
{
    for (pid_t pid : started)
        if (waitpid(pid, nullptr, WNOHANG) != 0)
            return pid;
    return 0;
}

void fuzz_stop_processes()
{
    for (pid_t pid : started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    started.clear();
}

namespace {

// A process of the target's that looks at files for it: its own opens and
// closes drop no lock of this process's, and F_GETLK from another process
// reports this process's locks (a scan of /proc/locks, read in pieces while
// other processes lock and unlock, may miss one).
struct Prober {
    pid_t pid = 0;
    int ask = -1, answer = -1;
};

Prober prober;

// The holder of a lock on the file at path, as the prober sees it.
int32_t holder_seen(const char *path)
{
    struct stat file;
    if (lstat(path, &file) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    int32_t holder = fcntl(fd, F_GETLK, &probe) != 0 ? -2 : probe.l_type == F_UNLCK ? 0 : probe.l_pid;
    close(fd);
    return holder;
}

void start_prober()
{
    int ask[2], answer[2];
    FUZZ_CHECK(pipe2(ask, O_CLOEXEC) == 0 && pipe2(answer, O_CLOEXEC) == 0, "no pipe: %s", strerror(errno));
    pid_t pid = fork_child();
    if (pid == 0) {
        char path[PATH_MAX];
        for (;;) {
            ssize_t n = read(ask[0], path, sizeof path - 1);
            if (n <= 0)
                _exit(0);
            path[n] = '\0';
            int32_t holder = holder_seen(path);
            if (write(answer[1], &holder, sizeof holder) != sizeof holder)
                _exit(1);
        }
    }
    close(ask[0]);
    close(answer[1]);
    prober = Prober{pid, ask[1], answer[0]};
}

} // namespace

pid_t fuzz_lock_holder(const std::string &path)
{
    if (!prober.pid)
        start_prober();
    int32_t holder = -2;
    FUZZ_CHECK(path.size() < PATH_MAX && write(prober.ask, path.data(), path.size()) ==
                                             static_cast<ssize_t>(path.size()) &&
                   read(prober.answer, &holder, sizeof holder) == sizeof holder,
               "the prober does not answer");
    FUZZ_CHECK(holder != -2, "the prober cannot look at %s", path.c_str());
    return holder;
}

void fuzz_put_file(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write %s: %s", path.c_str(), strerror(errno));
    FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
               "short write to %s", path.c_str());
    FUZZ_CHECK(fchmod(fd, mode) == 0, "cannot set the mode of %s", path.c_str());
    close(fd);
}
