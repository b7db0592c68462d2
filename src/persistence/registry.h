// The cross-process session registry. Until it is loaded (the pointer in
// global_state is null) every hook here does nothing.
#ifndef NPORX_REGISTRY_H
#define NPORX_REGISTRY_H

#include <stdint.h>

#include "plugin/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REGISTRY_MAX_ENTRIES 50

typedef struct {
    int32_t instance_id; /* 0 = detached */
    int32_t engine_pid;  /* 0 = none known */
    uint32_t checksum;
} ConnectionEntry;

typedef struct ConnectionList {
    Display *display;
    Window root_window;
    Atom atom;
    ConnectionEntry entries[REGISTRY_MAX_ENTRIES];
    int32_t count;
} ConnectionList;

/* At the end of an embedded stream: true when a detached engine was
   re-embedded into the instance (the automatic start is then skipped). */
bool registry_match_at_stream_end(PluginInstance *inst);
/* After a click's launch: records the instance's engine pid. */
void registry_record_engine(PluginInstance *inst);
/* In NPP_Destroy of an embedded instance: detaches or removes its entry. */
void registry_detach_instance(PluginInstance *inst);
/* In NPP_Shutdown: writes the table back to the root window. */
void registry_write_back(void);

#ifdef __cplusplus
}
#endif

#endif
