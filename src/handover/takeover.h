// The take-over of what browser processes of this user left behind: at an
// embedded stream's end the sessions of those that ended (their lock files
// in the shared folder, which nobody holds any more), of those that have
// shut down and hand them on (their lock files say so), and those handed
// on in the table on the root window come into this process's registry,
// detached; this process then holds the lock files their engines watch.
// Lock files and lists whose engines have all ended are settled: their
// files removed, then they themselves, whatever display they name.
//
// Nothing is taken that another living process holds (its lock file is
// locked) or that is not the user's (another user's engine, a lock file of
// another user's, another display's session): any X client may write the
// table, any local user may plant names in /tmp. What is taken is named in
// this process's own lock file before anything that named it changes, so
// that a crash at any moment loses nothing.
#ifndef NPORX_TAKEOVER_H
#define NPORX_TAKEOVER_H

#include "handover/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The module's list with everything taken in (loaded on first use, merged
   into afterwards); null while the module is not started. */
ConnectionList *takeover_at_stream_end(Display *display, Window root);
/* Lock files and lists whose engines have all ended are settled; any
   browser process of the user may do this, at any stream end. */
void takeover_settle_ended(void);
/* One pass over what other processes left: what is learnt of each pid
   (whether it is this user's engine, its start time, its lock file) is
   asked once between the two. */
void takeover_looks_begin(void);
void takeover_looks_end(void);
/* True when a table entry's engine has ended: its pid is gone, or is a
   process of this user's that is no engine. Another user's process is that
   user's to judge. */
bool takeover_engine_ended(int32_t pid);
/* True when this process may take the engine pid on for a page: the lock
   file it watches is this process's, or nobody holds it (or it has none). */
bool takeover_engine_free(int32_t pid);

#ifdef __cplusplus
}
#endif

#endif
