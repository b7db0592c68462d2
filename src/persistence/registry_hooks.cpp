// Where the session registry acts on instances. The registry is loaded only
// by the registry subsystem itself; while it is not (global_state.registry is
// null), each of these does nothing.
#include "persistence/registry.h"

extern "C" {

bool registry_match_at_stream_end(PluginInstance *) { return false; }

void registry_record_engine(PluginInstance *) {}

void registry_detach_instance(PluginInstance *) {}

void registry_write_back(void) {}

} // extern "C"
