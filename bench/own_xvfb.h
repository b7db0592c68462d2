// An Xvfb of a benchmark's own, for a machine without a display or a
// benchmark that needs a server in its own /tmp: started with -displayfd,
// so that it picks a free display itself. Its messages go to /dev/null.
#ifndef NPORX_OWN_XVFB_H
#define NPORX_OWN_XVFB_H

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Its pid, with its display's name in *display_name; -1 when none started.
inline pid_t start_own_xvfb(std::string *display_name)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten",
               "tcp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {0};
    ssize_t got = pid > 0 ? read(fds[0], buffer, sizeof buffer - 1) : -1;
    close(fds[0]);
    if (got <= 0) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    *display_name = ":" + std::string(buffer, strcspn(buffer, "\n"));
    return pid;
}

#endif
