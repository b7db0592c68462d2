#include "support/private_xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace {
// How long a server gets to end after SIGTERM: 5 s in steps of 10 ms.
constexpr int kStopPolls = 500;
constexpr useconds_t kStopPollMicros = 10000;
} // namespace

PrivateXServer::PrivateXServer(const std::string &screen, const std::vector<std::string> &options)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<const char *> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(),
                                      "-nolisten", "tcp", "-noreset"};
    for (const std::string &option : options)
        argv.push_back(option.c_str());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        /* The server ends with the test, even one killed mid-run: SIGTERM
           when the thread that started it ends (a test's own thread, which
           outlives the server). A parent already gone is seen at once. */
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(126);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        dup2(fds[1], 3); /* dup2 clears close-on-exec on the copy */
        execvp("Xvfb", const_cast<char **>(argv.data()));
        _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty())
        return;
    std::string name = ":" + number;
    for (int i = 0; i < 100; i++) {
        if (Display *d = XOpenDisplay(name.c_str())) {
            XCloseDisplay(d);
            name_ = name;
            return;
        }
        usleep(20000);
    }
}

PrivateXServer::~PrivateXServer()
{
    if (pid_ <= 0)
        return;
    /* A server that has not gone a few seconds after SIGTERM (still
       starting, or stuck closing a client) is killed: a test must never
       wait on it for ever. */
    kill(pid_, SIGTERM);
    for (int i = 0; i < kStopPolls; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0)
            return;
        usleep(kStopPollMicros);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}
