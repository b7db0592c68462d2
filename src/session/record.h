// What this process's record on the X server says of its sessions: the
// registry's sessions with their engines, the copies of the file that
// running engines got, and the instances' own files, so that after a crash
// the next browser process takes the sessions back and removes the files.
#ifndef NPORX_SESSION_RECORD_H
#define NPORX_SESSION_RECORD_H

#include "persistence/process_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The files the record names now, up to max; their number. */
int session_record_files(RecordFile *files, int max);
/* Writes the record when it changed (one request, no round trip). */
void session_record_publish(void);
/* What the process's own lock file says: the registry's display, or "-"
   while there is none. */
void session_lock_tag(void);

#ifdef __cplusplus
}
#endif

#endif
