// Runs the project's host (nporx-host) as a child process, as a second
// browser would run, and reads back what it printed and the screenshots it
// left.
#ifndef NPORX_HOST_RUNNER_H
#define NPORX_HOST_RUNNER_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/text_ink.h"

struct HostRun {
    std::vector<std::string> args; // after the host's path
    std::vector<std::pair<std::string, std::string>> env; // set for the child only
    std::vector<std::string> unset_env;
    int timeout_ms = 30000; // then SIGTERM, and SIGKILL a little later
};

struct HostResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;   // -1 unless the host exited by itself
    int term_signal = 0;  // the signal that ended it, if any
    std::string out, err;
    std::vector<std::string> lines; // standard output, one entry per line

    // Lines that start with the prefix, in order.
    std::vector<std::string> starting(const std::string &prefix) const;
    // Position of the first line equal to the text at or after `from`; -1 when none.
    int find(const std::string &line, int from = 0) const;
    // Position of the first line starting with the prefix at or after `from`; -1 when none.
    int find_prefix(const std::string &prefix, int from = 0) const;
    // Everything on the standard streams, for failure messages.
    std::string transcript() const;
};

// The host's command: the emulator words (when set), then its path.
std::vector<std::string> host_command();
// Runs the host to its end (or its timeout).
HostResult run_host(const HostRun &run);

// A host started and read while it runs, for tests that look at it (or at
// two or three hosts at once) before it ends. The timeout counts from the
// start, as for run_host; a host still running when the object goes is
// killed and waited for.
class RunningHost {
public:
    explicit RunningHost(const HostRun &run);
    ~RunningHost();
    RunningHost(const RunningHost &) = delete;
    RunningHost &operator=(const RunningHost &) = delete;

    bool started() const { return result_.started; }
    pid_t pid() const { return pid_; }
    // The complete lines of standard output so far, reading what has come.
    const std::vector<std::string> &lines();
    // Waits until a line starting with the prefix has come at or after line
    // `from`, and returns it; empty once the host has ended, or after
    // timeout_ms, without one.
    std::string wait_for_line(const std::string &prefix, int timeout_ms = 15000, size_t from = 0);
    // Asks the host to end its run as at its time limit (SIGUSR1): a test
    // ends it on the event it waited for.
    void ask_to_end();
    // Waits for the host's end (killing it at its timeout) and returns
    // everything it printed.
    HostResult wait();

private:
    // Reads what has come within at most wait_ms and notes the host's end.
    void pump(int wait_ms);
    void split_lines();
    void note_failed_exec();

    HostResult result_;
    std::vector<std::string> command_; // the emulator's words and the host
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool ended_ = true; // until a host has been started
    int64_t deadline_ = 0, kill_at_ = -1;
    size_t split_ = 0; // bytes of out already split into lines
};

// Environment in which the plug-in finds the stand-in engine and its resource
// file: ORXROOT is the engine's folder.
std::vector<std::pair<std::string, std::string>> host_engine_env();
// A run of the built plug-in (its path follows the arguments) on the display,
// with the stand-in engine, HOME and the engine's log.
HostRun plugin_host_run(std::vector<std::string> args, const std::string &display,
                        const std::string &home, const std::string &engine_log);

// Reads a PNG as the host writes it (8-bit RGB, stored deflate blocks),
// checking every CRC and the Adler-32 sum. False with a reason otherwise.
struct RgbImage {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // The pixel as 0xRRGGBB.
    uint32_t at(unsigned x, unsigned y) const;
};
bool read_host_png(const std::string &path, RgbImage *image, std::string *error);

// The text drawn in the host's area 0 in a screenshot (the pixels that are
// neither the frame nor the area's background): "" when it keeps clear of
// the two columns and rows inside the frame, as a text shown whole does,
// and reads as the words of text, line by line, as the test draws them on
// the display (read_text); else what is wrong ("the area shows no text"...).
// An empty text: "" when the area shows nothing but its frame.
std::string area_shows_text(const HostResult &result, const std::string &png, Display *display,
                            const std::string &text);

#endif
