// The engine an instance holds: its pid, pidfd (or stat descriptor) and
// start time in the record. Every place that starts, adopts, signals or
// forgets an instance's engine goes through here (and engine/process.h
// below it) instead of calling kill itself: a bare pid may have been reused
// by an unrelated process of the user.
#ifndef NPORX_HELD_ENGINE_H
#define NPORX_HELD_ENGINE_H

#include <signal.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True while the instance's engine runs (engine_handle_alive on what the
   record holds); false without a pid. */
bool engine_alive(PluginInstance *inst);
/* The same; for an engine of this process seen to end now, *end (if given)
   says how (si_pid 0 when that is not known). */
bool engine_alive_end(PluginInstance *inst, siginfo_t *end);

/* Sends sig to the instance's engine when it still runs; nothing is sent to
   a process that has taken its pid since. */
void engine_signal(PluginInstance *inst, int sig);

/* Makes a child just started for the instance its engine; pidfd may be -1. */
void engine_hold(PluginInstance *inst, int32_t pid, int pidfd);

/* Makes a child that has ended and been waited for the instance's engine
   pid, held as no engine: its pid may pass to another process at once. */
void engine_hold_ended(PluginInstance *inst, int32_t pid);

/* Lets go of what the instance holds of its engine (the pidfd, the watch)
   without touching the process; engine_pid stays as it is. An engine this
   process started is waited for once it has ended, now or (when it still
   runs) at a later watch, so that no zombie stays; no other child of the
   browser is ever waited for. */
void engine_release(PluginInstance *inst);

/* Takes over, for the instance, an engine whose pid comes from outside
   (the saved record, the registry): true when pid is a live engine of this
   user, which the instance then holds as its engine_pid and watches for its
   end; false (the instance unchanged) otherwise. */
bool engine_adopt(PluginInstance *inst, int32_t pid);

/* True when a live instance other than inst holds the engine pid: a page
   that took the session over through the registry while inst had let go
   of it. */
bool engine_held_elsewhere(const PluginInstance *inst, int32_t pid);

#ifdef __cplusplus
}
#endif

#endif
