// What the plug-in knows of an engine process: who it is, whether it still
// runs, how to signal it and how to hear of its end. Every place that
// starts, adopts, signals or forgets an engine goes through here instead of
// calling kill itself: a bare pid may have been reused by an unrelated
// process of the user.
#ifndef NPORX_PROCESS_H
#define NPORX_PROCESS_H

#include <stdint.h>

#include "plugin/plugin.h"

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

/* Takes over, for the instance, an engine whose pid comes from outside
   (the saved record, the registry): true when pid is a live engine of this
   user, which the instance then holds as its engine_pid and watches for its
   end; false (the instance unchanged) otherwise. */
bool engine_adopt(PluginInstance *inst, int32_t pid);

#ifdef __cplusplus
}
#endif

#endif
