// Starting the engine for an instance.
#ifndef NPORX_LAUNCH_H
#define NPORX_LAUNCH_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts an engine with a fresh copy of the instance's complete file: the
   previous engine of the instance is signalled, the new one started in a
   session of its own, and 100 ms later it must still live. True when an
   engine was started and lives after the fixed wait; the instance's status
   has then been updated. */
bool launch_engine(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
