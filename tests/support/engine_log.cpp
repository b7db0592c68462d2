#include "support/engine_log.h"

#include <dirent.h>
#include <fcntl.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

std::vector<EngineEvent> read_engine_log(const std::string &path)
{
    std::vector<EngineEvent> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        EngineEvent e;
        long pid = 0;
        // A line without a leading number and a word, such as an empty one, is skipped and reading
        // goes on. A file that cannot be opened gives an empty list.
        if (!(words >> pid >> e.event))
            continue;
        e.pid = static_cast<pid_t>(pid);
        std::getline(words, e.rest);
        // For "12 file a b" the text read here is " a b". One separating blank goes; further
        // blanks belong to the rest.
        if (!e.rest.empty() && e.rest[0] == ' ')
            e.rest.erase(0, 1);
        events.push_back(e);
    }
    return events;
}

std::vector<EngineEvent> engine_events(const std::string &log, const std::string &event)
{
    std::vector<EngineEvent> found;
    for (const EngineEvent &e : read_engine_log(log))
        if (e.event == event)
            found.push_back(e);
    return found;
}

bool find_engine_event(const std::string &log, pid_t pid, const std::string &event,
                       std::string *rest)
{
    for (const EngineEvent &e : read_engine_log(log)) {
        if (e.pid == pid && e.event == event) {
            if (rest)
                *rest = e.rest;
            return true;
        }
    }
    return false;
}

static long now_ms()
{
    // The monotonic clock keeps a change of the system time from stretching or cutting a wait.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Tested before the deadline, so even a timeout of 0 tries the condition once.
        if (condition())
            return true;
        if (now_ms() >= deadline)
            return false;
        usleep(5000);
    }
}

bool wait_for_engine_event(const std::string &log, pid_t pid, const std::string &event,
                           const char *rest, int timeout_ms)
{
    return wait_until(
        [&] {
            for (const EngineEvent &e : read_engine_log(log))
                if (e.pid == pid && e.event == event && (!rest || e.rest == rest))
                    return true;
            return false;
        },
        timeout_ms);
}

size_t engine_event_count(const std::string &log, pid_t pid)
{
    size_t count = 0;
    for (const EngineEvent &e : read_engine_log(log))
        count += e.pid == pid;
    return count;
}

bool wait_for_engine_ticks(const std::string &log, pid_t pid, size_t from, int count,
                           int timeout_ms)
{
    return wait_until(
        [&] {
            size_t index = 0;
            int ticks = 0;
            for (const EngineEvent &e : read_engine_log(log))
                if (e.pid == pid && index++ >= from)
                    ticks += e.event == "tick";
            return ticks >= count;
        },
        timeout_ms);
}

bool is_engine_process(pid_t pid)
{
    // To kill(), 0 and negative ids mean process groups, so they must not pass as an engine.
    if (pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argv0;
    // Arguments in cmdline end with a NUL, so this reads argv[0]. It is empty for a process that
    // is gone or a zombie, which therefore counts as ended.
    std::getline(in, argv0, '\0');
    static const std::string name = "orxeng";
    return argv0.size() >= name.size() &&
           argv0.compare(argv0.size() - name.size(), name.size(), name) == 0;
}

char process_state(pid_t pid, pid_t *parent)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    /* The command name may hold blanks and parentheses. */
    std::string::size_type close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (pid <= 0 || close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    if (parent)
        *parent = ppid;
    return state;
}

bool process_ended(pid_t pid)
{
    char state = process_state(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

std::set<pid_t> running_children()
{
    std::set<pid_t> children;
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        pid_t parent = 0;
        if (pid > 0 && process_state(pid, &parent) && parent == getpid() && !process_ended(pid))
            children.insert(pid);
    }
    if (proc)
        closedir(proc);
    return children;
}

void end_engines(const std::string &log, const std::vector<pid_t> &extra)
{
    std::vector<pid_t> pids = extra;
    for (const EngineEvent &e : read_engine_log(log))
        if (e.event == "start")
            pids.push_back(e.pid);
    for (pid_t pid : pids)
        if (is_engine_process(pid))
            kill(pid, SIGTERM);
    for (pid_t pid : pids) {
        if (!wait_until([&] { return !is_engine_process(pid); }, 1000) && is_engine_process(pid))
            kill(pid, SIGKILL);
        wait_until([&] { return !is_engine_process(pid); }, 1000);
    }
}

pid_t start_sleeper()
{
    /* Runs as an idle engine would look from outside: a process of this
       user whose command line names orxeng (the plug-in adopts or signals
       nothing else). */
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "orxeng", "3600", static_cast<char *>(nullptr));
        // Reached when exec fails: the child idles here and does not run on into the test's code.
        for (;;)
            pause();
    }
    /* Seen as the engine only once exec has replaced the copy of the test. */
    wait_until([pid] { return is_engine_process(pid); }, 5000);
    return pid;
}

pid_t start_other_process()
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "3600", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

bool child_running(pid_t pid)
{
    /* 0: the child lives. Its end shows as its id (reaped now) or, with
       SIGCHLD ignored, as an error: the system reaped it already. */
    return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
}

void end_child(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Reaping matters: until then the zombie still holds its id and kill(pid, 0) would succeed.
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string start_argument(const std::string &start_rest, const std::string &option)
{
    std::string::size_type at = start_rest.find(option + " ");
    if (at == std::string::npos)
        return "";
    at += option.size() + 1;
    return start_rest.substr(at, start_rest.find(' ', at) - at);
}

bool locked_by_other_process(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool locked = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
    close(fd);
    return locked;
}

pid_t wait_for_first_window(const std::string &log, int timeout_ms)
{
    pid_t pid = 0;
    wait_until(
        [&] {
            for (const EngineEvent &e : read_engine_log(log))
                if (e.event == "window") {
                    pid = e.pid;
                    return true;
                }
            return false;
        },
        timeout_ms);
    return pid;
}
