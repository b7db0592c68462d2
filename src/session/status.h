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

#ifdef __cplusplus
}
#endif

#endif
