// Reception of the streamed connection file into the instance's private file.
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

#ifdef __cplusplus
}
#endif

#endif
