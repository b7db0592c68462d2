// Log of the stand-in engine. Tests read it, so the line format is fixed:
//
//   <pid> start <the arguments after argv[0], joined by single spaces>
//   <pid> usage <message>                        rejected command line
//   <pid> file <size> bytes | <pid> file missing what the path after -file held at
//                                                the start
//   <pid> error <message>                        no display, parent missing, bad knob
//   <pid> window <top 0x%lx> parent <parent 0x%lx> scroll <scroll 0x%lx>
//                                                windows created (also after a churn)
//   <pid> signal TERM | <pid> signal USR2
//   <pid> icc <target 0x%lx>                     accepted re-embedding command
//   <pid> icc-ignored <reason>                   malformed or not for this engine
//   <pid> move <target 0x%lx> <width>x<height>   top-level window moved into target
//   <pid> x-error <code> request <major> resource <id 0x%lx>
//   <pid> destroyed                              windows destroyed on request
//   <pid> lost-window                            top-level window destroyed from outside
//   <pid> lock-free                              detached, and no process holds the
//                                                browser lock (the grace period starts)
//   <pid> unclaimed                              the grace period ended: the engine exits
//   <pid> exit <status>
//
// <pid> is the engine's process id in decimal. Line breaks inside a message
// (from an argument, say) become blanks, so every event is exactly one line.
// Several engines may append to the same file: it is opened with O_APPEND
// for every line and each line goes out in one write().
//
// With ORXENG_LOG_TIMES=1 every line ends in " @<seconds>.<microseconds>",
// the CLOCK_MONOTONIC time at which it was written (benchmarks compare it
// with their own clock); the tests leave it unset.
#include "engine_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const char kLogVariable[] = "ORXENG_LOG";
const char kTimesVariable[] = "ORXENG_LOG_TIMES";
std::string log_path;
bool log_times = false;

std::string monotonic_stamp()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[40];
    snprintf(stamp, sizeof stamp, " @%lld.%06ld", static_cast<long long>(now.tv_sec),
             now.tv_nsec / 1000);
    return stamp;
}

}

void log_open_from_env()
{
    const char *path = getenv(kLogVariable);
    log_path = path ? path : "";
    const char *times = getenv(kTimesVariable);
    log_times = times && std::string(times) == "1";
}

void log_line(const char *format, ...)
{
    if (log_path.empty())
        return;

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string event(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&event[0], event.size(), format, again);
    va_end(again);
    event.resize(static_cast<size_t>(length));
    for (char &c : event)
        if (c == '\n' || c == '\r')
            c = ' ';

    std::string line = std::to_string(getpid()) + " " + event;
    if (log_times)
        line += monotonic_stamp();
    line += "\n";
    int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    close(fd);
}
