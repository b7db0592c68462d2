#include "host_engines.h"

#include "host_children.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

// The state letter and the parent of a process from /proc/PID/stat. The
// command name may hold blanks and parentheses, so parsing starts after
// the last ')'.
static bool read_stat(const char *pid_text, char *state, pid_t *parent)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    FILE *file = std::fopen(path, "r");
    if (!file)
        return false;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[n] = '\0';
    char *close = strrchr(line, ')');
    if (!close)
        return false;
    int ppid = 0;
    if (std::sscanf(close + 1, " %c %d", state, &ppid) != 2)
        return false;
    *parent = static_cast<pid_t>(ppid);
    return true;
}

// Children of this process in /proc that are no children of the host's own
// (--own-children), and whether each has ended (a zombie).
template <typename Visit> static void each_engine_child(Visit visit)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    pid_t self = getpid();
    while (struct dirent *entry = readdir(proc)) {
        const char *name = entry->d_name;
        if (name[0] < '1' || name[0] > '9')
            continue;
        char state = 0;
        pid_t parent = 0;
        pid_t pid = static_cast<pid_t>(atoi(name));
        if (read_stat(name, &state, &parent) && parent == self && !host_own_child(pid))
            visit(pid, state == 'Z' || state == 'X');
    }
    closedir(proc);
}

std::vector<pid_t> host_child_processes()
{
    std::vector<pid_t> children;
    // A zombie has ended already; it only waits to be reaped.
    each_engine_child([&](pid_t pid, bool ended) {
        if (!ended)
            children.push_back(pid);
    });
    std::sort(children.begin(), children.end());
    return children;
}

int host_ended_children()
{
    int zombies = 0;
    each_engine_child([&](pid_t, bool ended) { zombies += ended; });
    return zombies;
}
