// Reception of the streamed connection file into a private temporary file.
#ifndef NPORX_STREAM_H
#define NPORX_STREAM_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

NPError NPP_NewStream(NPP instance, const char *type, NPStream *stream, NPBool seekable,
                      uint16_t *stype);
int32_t NPP_WriteReady(NPP instance, NPStream *stream);
int32_t NPP_Write(NPP instance, NPStream *stream, int32_t offset, int32_t len, void *buffer);
NPError NPP_DestroyStream(NPP instance, NPStream *stream, NPReason reason);

struct PluginInstance;
/* Lets go of the instance's file: an unfinished one (its stream never
   ended) is closed and removed; a completed one stays, since an engine may
   be reading it. The path text is released. */
void release_stream_file(struct PluginInstance *inst);
/* The end of an embedded stream once the instance has a display: the
   registry's matching, then the automatic start when the resources ask for
   it and no engine runs for the instance. */
NPError finish_embedded_stream(struct PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
