// Keeping each instance's view of its engine current: whether the process
// lives, whether its window has appeared in the plug-in area, and the launch
// state that follows.
#ifndef NPORX_SESSION_STATUS_H
#define NPORX_SESSION_STATUS_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

void update_engine_status(PluginInstance *inst);
/* An embedded instance in INITIALIZE whose engine runs: its window, known or
   found strictly below the area (made by the engine's process where the
   server tells), makes it LAUNCHED and goes into the record. */
void look_for_engine_window(PluginInstance *inst);
/* The engine's window strictly below the area (made by the engine's process
   where the server tells); None when not there. Changes nothing. */
Window engine_window_in_area(PluginInstance *inst);
/* One of the two fixed waits, for an engine that makes its window in the
   area or moves it there: whatever comes into the area meanwhile goes into
   the save-set of the area's connection at once, so that a crash inside
   the wait loses no window (display/arrivals.h). Without an area, a plain
   wait. */
void wait_for_engine_window(PluginInstance *inst);
/* The windows kept in the save-set since a wait leave it, but keep (the
   engine's own, None for none). */
void release_arrived_windows(PluginInstance *inst, Window keep);

#ifdef __cplusplus
}
#endif

#endif
