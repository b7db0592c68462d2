#include "support/signal_keeper.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/engine_log.h"

namespace {

// The hexadecimal mask of a field of /proc/<pid>/status; 0 when unreadable.
unsigned long long status_mask(pid_t pid, const char *field)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    unsigned long long mask = 0;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            mask = strtoull(line + length + 1, nullptr, 16);
            break;
        }
    fclose(f);
    return mask;
}

bool runs_as(pid_t pid, const std::string &name)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
    if (!f)
        return false;
    char first[256] = "";
    size_t n = fread(first, 1, sizeof first - 1, f);
    fclose(f);
    first[n] = '\0';
    return name == first;
}

} // namespace

pid_t start_signal_keeper(const char *name)
{
    const std::string script = std::string("exec -a ") + name + " /bin/sleep 3600";
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/env", "env", "--block-signal", "/bin/bash", "-c", script.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return -1;
    const unsigned long long term = 1ull << (SIGTERM - 1);
    if (!wait_until([&] { return runs_as(pid, name) && (status_mask(pid, "SigBlk") & term); },
                    5000)) {
        end_signal_keeper(pid);
        return -1;
    }
    return pid;
}

bool signalled(pid_t keeper)
{
    if (status_mask(keeper, "SigPnd") || status_mask(keeper, "ShdPnd"))
        return true;
    int status = 0;
    return waitpid(keeper, &status, WNOHANG | WUNTRACED) != 0;
}

void end_signal_keeper(pid_t keeper)
{
    if (keeper <= 0)
        return;
    kill(keeper, SIGKILL);
    waitpid(keeper, nullptr, 0);
}
