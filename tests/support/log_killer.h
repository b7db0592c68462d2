// A browser crash at a moment the browser cannot choose: a thread of the
// test watches the stand-in engines' log and kills the host with SIGKILL a
// given time after a line of its (an engine's start, its window, the move
// of its window), whatever the host's own event loop is doing, also while
// the plug-in blocks it in a fixed wait.
#ifndef NPORX_LOG_KILLER_H
#define NPORX_LOG_KILLER_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

class LogKiller {
public:
    // Watches log for the first line of the event (after the first skip
    // lines of the log) and kills target delay_ms after it was seen.
    LogKiller(const std::string &log, const std::string &event, int delay_ms, pid_t target,
              size_t skip = 0, int patience_ms = 20000);
    ~LogKiller();
    LogKiller(const LogKiller &) = delete;
    LogKiller &operator=(const LogKiller &) = delete;

    // Waits for the watch's end: true when the line came and the target was
    // killed.
    bool wait();
    // The milliseconds from the line's sighting to the kill.
    long late_ms() const { return late_ms_; }

private:
    std::thread watch_;
    std::atomic<bool> stop_{false};
    bool killed_ = false;
    long late_ms_ = -1;
};

#endif
