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

#ifdef __cplusplus
}
#endif

#endif
