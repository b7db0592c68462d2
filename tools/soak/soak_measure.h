// What a soak run counts: the browser process's heap and descriptors, the X
// resources its client holds on the server, the stand-in engines of the run
// that still live, the files in the temporary folders and the properties of
// the root window.
#ifndef NPORX_SOAK_MEASURE_H
#define NPORX_SOAK_MEASURE_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>

// Xlib keeps the records of events it has dequeued on a free list for the
// next events and never shrinks it: its length is the most events that were
// ever queued at once, which follows the scheduling of the run, not its
// length. Frees the list (the next events allocate afresh) and returns how
// many records it held, so that the heap is counted without that cache.
long drain_xlib_event_cache(Display *display);

// Open descriptors of this process.
int open_descriptors();

// The server's count of each resource type held by one client. A fixed
// record: the figures a run keeps must not weigh in the heap it counts
// (the type names are looked up only for the report).
constexpr int SOAK_RESOURCE_TYPES = 32;
struct ResourceCounts {
    bool known = false; // false: the server has no X-Resource extension
    int types = 0;
    Atom type[SOAK_RESOURCE_TYPES] = {};
    long count[SOAK_RESOURCE_TYPES] = {};
};

// Counts of the client of the connection; `own` is any XID the connection
// has created.
void client_resources(Display *display, XID own, ResourceCounts *counts);
long total(const ResourceCounts &counts);
// "WINDOW 4->5, GC 2->1": the types whose counts differ, named through
// display (any connection to the server).
std::string resource_changes(Display *display, const ResourceCounts &before,
                             const ResourceCounts &after);

// Names of the properties on the default root window.
std::set<std::string> root_properties(Display *display);

// A stand-in engine of this run: a live process of the engine program that
// carries the run's mark in its environment.
struct RunEngine {
    pid_t pid = 0;
    std::string file;      // its -file argument
    std::string lock_path; // its -browserLock argument
};
// The engines of the run, found in /proc; engine_path is the program's
// real path, mark an entry NAME=VALUE of their environment.
std::vector<RunEngine> run_engines(const std::string &engine_path, const std::string &mark);
// SIGTERM, then waits up to wait_ms for the process to be gone (a zombie
// counts as gone); true when it is.
bool end_process(pid_t pid, int wait_ms);
bool process_gone(pid_t pid);

// Names directly in the folder (not "." and ".."); empty when it cannot be read.
std::set<std::string> folder_entries(const std::string &folder);

#endif
