// One soak run: what it plays, where, and what it found. Shared by the
// phases: embedded and full-page lifecycles inside this browser process
// (soak_lifecycles.cpp) and browser-process restarts (soak_restarts.cpp).
#ifndef NPORX_SOAK_RUN_H
#define NPORX_SOAK_RUN_H

#include <stddef.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "soak_heap.h"
#include "soak_measure.h"

// Waits for a step of a lifecycle: generous, so that a loaded machine
// slows the run down instead of failing it.
constexpr int SOAK_STEP_WAIT_MS = 20000;
// The run gives up after this many failed lifecycles.
constexpr long SOAK_MAX_FAILURES = 20;

struct SoakConfig {
    std::string plugin_path;
    std::string engine_path; // real path of the stand-in engine
    std::string file_path;   // the connection file every page starts from
    std::string self_path;   // this program, for the browser processes of the restarts
    std::vector<std::string> emulator; // words before self_path (qemu-arm under emulation)
    long embedded = 10000;
    long full_page = 1000;
    long restarts = 1000;
    long registry_return_every = 10; // every n-th embedded page returns as a new page
    long documents = 0;              // distinct connection files cycled through; 0: a new one each time
    long progress_every = 0;         // 0: no progress lines
    bool trace_heap = false;         // a line with the heap after every lifecycle
    long warm_up = 20;               // uncounted lifecycles of each kind before the first count
    bool private_tmp = true;
    std::string mark;      // NAME=VALUE in the environment of every engine of the run
    std::string home;      // $HOME of the run; the plug-in's copies go to $HOME/.ORXClient
    std::string work;      // the run's own folder (not counted)
    std::set<std::string> tmp_before; // /tmp as the run found it
};

// Before and after a phase, in the process that plays the pages.
struct ProcessFigures {
    HeapFigures heap;
    int descriptors = 0;
    ResourceCounts x_resources;
    int queued_events = 0; // events Xlib still held when the heap was counted
    long event_cache = 0;  // records of Xlib's free list, freed before the count
};

struct SoakFigures {
    long embedded_done = 0;
    long registry_returns_done = 0;
    long full_page_done = 0;
    long restarts_done = 0;
    long failures = 0;
    ProcessFigures before, after;
    bool measured = false;
    long engines_unwanted = 0; // engines found running that should not have been
    long registry_entries_before = -1, registry_entries_after = -1; // across the restarts
    long restart_files_left = 0;
    long restart_properties_added = 0;
    double seconds_embedded = 0, seconds_full = 0, seconds_restarts = 0;
};

// A failed step: counted, and printed for the first few.
void soak_failure(SoakFigures *figures, const char *phase, long cycle, const std::string &what);
bool soak_gave_up(const SoakFigures *figures);

// Engines of the run now running, less those in `wanted`: each is counted
// as unwanted and ended.
void end_unwanted_engines(const SoakConfig &config, SoakFigures *figures,
                          const std::set<int> &wanted);
// Files directly in /tmp and in $HOME/.ORXClient that were not there when
// the run began and are neither the copy nor the lock file of an engine of
// the run that still runs. Names go to *names.
long files_left(const SoakConfig &config, std::vector<std::string> *names);

// The connection file with a line of its own, so that every page of a phase
// has other bytes (another checksum) than the one before.
std::vector<char> page_bytes(const std::vector<char> &base, const char *phase, long cycle);
bool read_file(const std::string &path, std::vector<char> *bytes);

double seconds_since(double start);
double monotonic_seconds();

void run_restarts(const SoakConfig &config, SoakFigures *figures);
void run_in_process(const SoakConfig &config, SoakFigures *figures);
// The browser process of one restart (--browser-process MODE): an embedded
// page of the file that, by MODE, starts the engine with a click
// ("launch"), expects the registry's engine back ("reembed") or only
// visits ("visit"); then NP_Shutdown. Returns the exit status.
int browser_process_main(const std::string &plugin_path, const std::string &file_path,
                         const std::string &mode);

#endif
