// The watch of an instance's engine: an Xt timer that looks once a second
// whether the engine still runs. Only a timer: some hosts never dispatch
// XtAppAddInput callbacks.
#ifndef NPORX_WATCH_H
#define NPORX_WATCH_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts watching for the engine's end, when the instance has an
   application context and an engine; its end runs the status update.
   Does nothing when a watch exists. */
void engine_watch_end(PluginInstance *inst);
/* Removes the watch, if any. */
void engine_watch_stop(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
