// The connection file's copies: the instance's own file, which the stream
// fills, and the copies that engines are started with. The instance keeps
// its streamed file to itself, open; every start gets a fresh copy of it,
// made from that descriptor (never from whatever the path names later),
// which the engine may read, rewrite or remove as it likes. A copy goes
// once its engine is known to have ended (handover/files_left.h); the copy
// of an engine that outlives this process stays (it may still be reading
// it).
#ifndef NPORX_COPIES_H
#define NPORX_COPIES_H

#include <stddef.h>
#include <stdint.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The instance's own file: a new private file in ~/.ORXClient when that is
   the user's own folder, else in /tmp (close-on-exec), its descriptor in
   temp_fd and its path in temp_path. NPERR_FILE_NOT_FOUND or
   NPERR_OUT_OF_MEMORY_ERROR with nothing left behind. */
NPError instance_file_create(PluginInstance *inst);
/* The folders instance_file_create tries, in order, as the user would
   look for them ("/home/u/.ORXClient, /tmp"), into buffer; cut to size. */
void instance_file_folders(char *buffer, size_t size);
/* Lets go of the instance's file: it is closed and removed (no engine reads
   it: each got a copy of its own) and the path text released. */
void release_stream_file(PluginInstance *inst);

/* A copy of the instance's whole file (the bytes the stream delivered,
   read through the descriptor it wrote them with) in a new private file of
   the same folder; its path goes to copy, a buffer of TEMP_PATH_BUFFER_SIZE
   bytes. False, with nothing left behind, when the copy cannot be made
   whole. */
bool engine_file_make(const PluginInstance *inst, char *copy);

/* The instance's engine just started got the copy at file: it goes once
   that engine ends, and the instance names it until its next start. */
void engine_file_keep(PluginInstance *inst, const char *file);

#ifdef __cplusplus
}
#endif

#endif
