// The registry's part in an embedded session's stream end.
#ifndef NPORX_REGISTRY_MATCH_H
#define NPORX_REGISTRY_MATCH_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At the end of an embedded stream (or at the first binding after a stream
   that ended before the instance had a window): loads the registry on first
   use and matches the instance against it. True when a detached engine was
   re-embedded into the instance (the automatic start is then skipped). Does
   nothing without a display. */
bool registry_match_at_stream_end(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
