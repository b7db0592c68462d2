// What this process leaves for the next browser process, should it end
// without its shut-down (a crash): on the X server its sessions (the
// registry's record), in its lock file the files it made (the instances'
// own files, the copies running engines got), so that the next process
// takes the sessions back and removes the files once their engines end.
#ifndef NPORX_SESSION_RECORD_H
#define NPORX_SESSION_RECORD_H

#include "engine/lock_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes both when they changed (no round trip). */
void session_record_publish(void);
/* True while the lock file names files that the next process must remove
   (copies of engines that still run). */
bool session_files_left(void);
/* The files a dead lock file's text names (read with lock_file_content
   before the file may be removed), settled once this process has taken
   the lock file over: each goes now, or with its engine. */
void session_settle_dead_lock(const char *text);

#ifdef __cplusplus
}
#endif

#endif
