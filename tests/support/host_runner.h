// Runs the project's host (nporx-host) as a child process, as a second
// browser would run, and reads back what it printed and the screenshots it
// left.
#ifndef NPORX_HOST_RUNNER_H
#define NPORX_HOST_RUNNER_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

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
HostResult run_host(const HostRun &run);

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

#endif
