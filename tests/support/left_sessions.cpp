#include "support/left_sessions.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/engine_log.h"
#include "support/test_env.h"

extern char **environ;

std::string display_tag(Display *display)
{
    std::string name = DisplayString(display);
    if (name.rfind("unix:", 0) == 0)
        name = name.substr(4);
    std::string::size_type colon = name.rfind(':');
    if (colon != std::string::npos) {
        std::string::size_type dot = name.find('.', colon);
        if (dot != std::string::npos)
            name = name.substr(0, dot);
    }
    return name;
}

uint64_t start_time_of(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    // Fields from the state (field 3) on; the start time is field 22.
    const char *p = stat.c_str() + paren + 2;
    for (int field = 3; field < 22 && *p; p++)
        if (*p == ' ')
            field++;
    return strtoull(p, nullptr, 10);
}

// An idle stand-in engine of this user with the lock file it watches.
static pid_t start_idle_engine(const std::string &lock)
{
    std::string engine = nporx_engine_path();
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "ORXENG_", 7) != 0)
            env_text.push_back(*e);
    env_text.push_back("ORXENG_IDLE=1");
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> env;
        for (std::string &e : env_text)
            env.push_back(&e[0]);
        env.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char *const argv[] = {const_cast<char *>(engine.c_str()), const_cast<char *>("-browserLock"),
                              const_cast<char *>(lock.c_str()), const_cast<char *>("-file"),
                              const_cast<char *>("/nonexistent/left.orx"), nullptr};
        execve(engine.c_str(), argv, env.data());
        _exit(127);
    }
    return pid;
}

LeftSessions::LeftSessions(const std::string &display, int count, uint32_t checksum_base, bool legacy)
{
    if (legacy) {
        char path[] = "/tmp/nporxXXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            return;
        close(fd);
        lock_ = path;
    } else {
        lock_ = make_lock_file();
    }
    if (lock_.empty())
        return;
    for (int i = 0; i < count; i++) {
        LeftEngine e;
        e.pid = start_idle_engine(lock_);
        e.checksum = checksum_base + static_cast<uint32_t>(i);
        if (e.pid <= 0)
            return;
        engines_.push_back(e);
    }
    for (LeftEngine &e : engines_) {
        if (!wait_until([&] { return is_engine_process(e.pid); }))
            return;
        e.start_time = start_time_of(e.pid);
    }
    write_text(display, engines_);
    ready_ = true;
}

LeftSessions::~LeftSessions()
{
    for (const LeftEngine &e : engines_)
        end_child(e.pid);
    if (!lock_.empty())
        unlink(lock_.c_str());
}

void LeftSessions::write_text(const std::string &display, const std::vector<LeftEngine> &named,
                              const std::string &extra) const
{
    std::string text = (display.empty() ? "-" : display) + "\n";
    for (const LeftEngine &e : named) {
        char line[96];
        snprintf(line, sizeof line, "s %d %llu %08x\n", static_cast<int>(e.pid),
                 static_cast<unsigned long long>(e.start_time), e.checksum);
        text += line;
    }
    text += extra;
    int fd = open(lock_.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return;
    ::write_text(fd, text);
    close(fd);
}
