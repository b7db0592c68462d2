// Misbehaviour on request, for tests: environment variables of the engine's own.
//   ORXENG_EXIT_AT_ONCE=<status>     log the start, then exit with that status
//   ORXENG_WINDOW_DELAY_MS=<n>       create the windows only after n ms
//   ORXENG_DESTROY_AFTER_MS=<n>      destroy the windows n ms after creating
//                                    them, then exit 0
//   ORXENG_CHURN_MS=<n>              every n ms (plus up to half of that at
//                                    random) destroy the windows and create
//                                    them again in the same parent
//   ORXENG_SCROLL_NAME=<text>        name the scroll window <text>
//   ORXENG_IDLE=1                    log the start, then only wait for a
//                                    signal, without a display: an engine as
//                                    other processes see it, and nothing more
//   ORXENG_TICK_MS=<n>               log "tick" every n ms, after whatever
//                                    fell due by then (a look at the lock,
//                                    the end of the grace period): a test
//                                    that k ticks have followed a line knows
//                                    that (k - 1) * n ms of the engine's own
//                                    time have passed since, without a sleep
//
// Behaviour of the engine's own, not misbehaviour:
//   ORXENG_LOCK_GRACE_MS=<n>         an embedded engine whose window has been
//                                    moved under the root window (its page
//                                    went away) exits once no process has
//                                    held its -browserLock file for n ms
//                                    (default 30000; without -browserLock
//                                    n ms after it was detached); being
//                                    re-embedded stops the count
//
// The log's own variables, ORXENG_LOG=<file> (one line per event appended
// there; no log without it) and ORXENG_LOG_TIMES=1 (each line stamped with
// the monotonic clock), are read by engine_log.cpp, which lists the lines.
//
// When a started engine ends (signal, lost window, unclaimed, destroyed, X
// failure) it removes its copy of the connection file, the file after
// -file; an engine that never got going (bad command line or knob,
// ORXENG_EXIT_AT_ONCE, no display) leaves it for the next start.
#ifndef ORXENG_KNOBS_H
#define ORXENG_KNOBS_H

#include <string>

struct EngineKnobs {
    int exit_at_once = -1; // -1: run normally
    long window_delay_ms = 0;
    long destroy_after_ms = -1; // -1: never
    long churn_ms = 0;          // 0: never
    std::string scroll_name;
    long lock_grace_ms = 30000;
    long tick_ms = 0; // 0: no ticks
    bool idle = false;
};

// Reads the variables. False with a reason when one holds a value that is not
// a number in its range (an unset or empty variable keeps its default).
bool read_engine_knobs(EngineKnobs *knobs, std::string *error);

#endif
