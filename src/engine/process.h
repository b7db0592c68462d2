// What the plug-in knows of an engine process: who it is, whether it still
// runs, how to signal it and how to hear of its end. Every place that
// starts, adopts, signals or forgets an engine goes through here instead of
// calling kill itself: a bare pid may have been reused by an unrelated
// process of the user.
#ifndef NPORX_PROCESS_H
#define NPORX_PROCESS_H

#include <stdint.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when pid names a live engine of this user. For pids that come from
   outside this process's memory (the saved record, the registry): the
   process must belong to this user and run the engine program (its
   executable, or its first command-line word, is the engine found for this
   installation or is called "orxeng"). */
bool pid_is_engine(int32_t pid);

/* The start time of a process in clock ticks since boot (field 22 of
   /proc/PID/stat); 0 when the process is gone or the field cannot be read.
   Two processes with the same pid have different start times. */
uint64_t process_start_time(int32_t pid);

/* A pidfd of the process (pidfd_open, close-on-exec); -1 with errno set
   where the kernel has none (ENOSYS) or the process is gone. */
int open_pidfd(int32_t pid);

/* True while the instance's engine runs: its pidfd has not reported an end
   or, where none is held, its pid still names the process of the recorded
   start time and that process has not ended (a zombie has); a pid without
   either must pass pid_is_engine. An ended engine of this process is waited
   for as soon as this sees its end. */
bool engine_alive(PluginInstance *inst);

/* Sends sig to the instance's engine when it still runs; nothing is sent to
   a process that has taken its pid since. */
void engine_signal(PluginInstance *inst, int sig);

/* Makes a child just started for the instance its engine; pidfd may be -1. */
void engine_hold(PluginInstance *inst, int32_t pid, int pidfd);

/* Lets go of what the instance holds of its engine (the pidfd, the watch)
   without touching the process; engine_pid stays as it is. An engine this
   process started is waited for once it has ended, now or (when it still
   runs) at a later watch, so that no zombie stays; no other child of the
   browser is ever waited for. */
void engine_release(PluginInstance *inst);

/* Starts watching for the engine's end, when the instance has an
   application context and an engine: an Xt timer looks once a second, and
   the end runs the status update. Only a timer: some hosts never dispatch
   XtAppAddInput callbacks. Does nothing when a watch exists. */
void engine_watch_end(PluginInstance *inst);

/* Takes over, for the instance, an engine whose pid comes from outside
   (the saved record, the registry): true when pid is a live engine of this
   user, which the instance then holds as its engine_pid and watches for its
   end; false (the instance unchanged) otherwise. */
bool engine_adopt(PluginInstance *inst, int32_t pid);

#ifdef __cplusplus
}
#endif

#endif
