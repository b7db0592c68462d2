/*
 * run_in_netns forks a child that enters a new network namespace, applies the setup commands
 * through netns_ip, runs the body and sends one report down a pipe. The report's first letter
 * selects which field of NetnsResult the parent fills. The test process itself never changes
 * namespace.
 */
#include "support/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.h"

static bool run_ip(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    static char ip[] = "ip";
    argv.push_back(ip);
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp("ip", argv.data());
        // A failed exec must end the child here; the status also makes run_ip return false.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool netns_ip(const std::vector<std::string> &args)
{
    if (run_ip(args))
        return true;
    // Only the exact form "link add NAME type dummy" is retried. With further words the failure
    // stands.
    bool dummy = args.size() == 5 && args[0] == "link" && args[1] == "add" && args[3] == "type" &&
                 args[4] == "dummy";
    return dummy && run_ip({"link", "add", args[2], "type", "bridge"});
}

// The child's report: one letter for the outcome, then its text.
enum : char { REPORT_RAN = 'R', REPORT_SKIP = 'S', REPORT_FAIL = 'F' };

NetnsResult run_in_netns(const std::vector<std::vector<std::string>> &setup,
                         const std::function<std::string()> &body)
{
    NetnsResult result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        result.failure = "pipe failed";
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.failure = "fork failed";
        return result;
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string report;
        if (unshare(CLONE_NEWNET) != 0) {
            report = std::string(1, REPORT_SKIP) + "cannot make a network namespace (" +
                     strerror(errno) + "); these tests need root";
        } else {
            report = std::string(1, REPORT_RAN);
            for (const std::vector<std::string> &command : setup) {
                if (!netns_ip(command)) {
                    std::string text;
                    for (const std::string &word : command)
                        text += " " + word;
                    report = std::string(1, REPORT_FAIL) + "ip" + text;
                    break;
                }
            }
            // The body runs only when each setup command succeeded, so it never sees a half-built
            // set of interfaces.
            if (report[0] == REPORT_RAN)
                report += body();
        }
        write_text(pipe_fds[1], report);
        _exit(0); // no test framework teardown in the child
    }
    // While the parent held a write end, the pipe could not reach its end for the reader.
    close(pipe_fds[1]);
    // Read before waiting: a report larger than the pipe's buffer would block the child, and
    // waitpid would then never return.
    std::string report = read_text(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A body that returns an empty string still sends its letter, so an empty report means the
    // child died early.
    if (report.empty()) {
        result.failure = "the namespace child ended without a report";
        return result;
    }
    std::string text = report.substr(1);
    switch (report[0]) {
    case REPORT_RAN:
        result.ran = true;
        result.output = text;
        break;
    case REPORT_SKIP:
        result.skip_reason = text;
        break;
    default:
        result.failure = text;
        break;
    }
    return result;
}
