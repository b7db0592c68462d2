// Sessions that another browser process of the user left behind, as the
// plug-in finds them: idle stand-in engines (ORXENG_IDLE) of this user,
// each started with the lock file it watches, and that lock file, which
// nobody holds, naming them as a browser process writes it:
//   <display>
//   s <pid> <start time> <checksum>
// The text is written here by hand, apart from the plug-in's own code.
#ifndef NPORX_LEFT_SESSIONS_H
#define NPORX_LEFT_SESSIONS_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

// The display as lock files name it: the host part and the display number
// (":0", "host:10").
std::string display_tag(Display *display);
// The start time of a process in clock ticks (field 22 of /proc/PID/stat);
// 0 when it is gone.
uint64_t start_time_of(pid_t pid);

struct LeftEngine {
    pid_t pid = 0;
    uint64_t start_time = 0;
    uint32_t checksum = 0;
};

class LeftSessions {
public:
    // count engines watching one lock file, with the checksums base,
    // base + 1, ...; the lock file in the user's lock folder, or with
    // legacy one of an earlier build's in /tmp itself. The text names the
    // display given ("" for "-") and every engine unless unnamed.
    LeftSessions(const std::string &display, int count, uint32_t checksum_base, bool legacy = false);
    ~LeftSessions();
    LeftSessions(const LeftSessions &) = delete;
    LeftSessions &operator=(const LeftSessions &) = delete;

    bool ready() const { return ready_; }
    const std::string &lock() const { return lock_; }
    const std::vector<LeftEngine> &engines() const { return engines_; }
    // Writes the lock file's text again: the display and the sessions
    // given, then the extra lines.
    void write_text(const std::string &display, const std::vector<LeftEngine> &named,
                    const std::string &extra = "") const;

private:
    std::string lock_;
    std::vector<LeftEngine> engines_;
    bool ready_ = false;
};

#endif
