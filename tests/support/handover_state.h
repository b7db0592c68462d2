// What browser processes leave each other, as a test reads and plants it:
// the table "_TRV_PLUGIN_DATA" on the root window, the lock files and lists
// of files in the user's lock folder and the lines of a lock file's text,
// each written here by hand, apart from the plug-in's own code.
#ifndef NPORX_HANDOVER_STATE_H
#define NPORX_HANDOVER_STATE_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "handover/registry.h"
#include "persistence/checksum.h"

// "_TRV_PLUGIN_DATA" as another client reads it: the lock-file path in 64
// bytes, then the entries.
struct RootRegistry {
    bool present = false;
    std::string path;
    std::vector<ConnectionEntry> entries;
};
RootRegistry read_root_registry(Display *display);
// Writes the table as any client of the display may (on the server when
// this returns).
void write_root_registry(Display *display, const std::string &path,
                         const std::vector<ConnectionEntry> &entries);

// The lock files (nporx and six letters or digits) and the lists of files
// (files and six) in the user's lock folder, sorted.
std::vector<std::string> lock_files_in_folder();
std::vector<std::string> file_lists_in_folder();

// A session line of a lock file's text: "s <pid> <start time> <checksum>".
std::string lock_session_line(pid_t pid, uint64_t start_time, uint32_t checksum);
// The checksum a browser process gives a connection file of these bytes
// (inline: the support library comes before the plug-in's on the link line).
inline uint32_t connection_checksum(const std::string &bytes)
{
    CRC32Init();
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
    return FinishCRC32(StartCRC32(data, static_cast<int32_t>(bytes.size())));
}

// Kills every engine of the log with SIGKILL and waits for their end: an
// engine killed so removes nothing itself (not its copy of the file).
void kill_engines_hard(const std::string &log);

#endif
