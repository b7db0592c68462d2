// What one browser process shares with the others of the user, and what it
// leaves for the next: its lock files (handover/lock_files.h), the text in
// them that names its sessions and files (handover/own_text.h), the table
// of handed-on sessions on the root window (handover/table_property.h),
// the take-over of what ended processes left (handover/takeover.h) and the
// write-back at the shut-down. Read this to learn what happens when the
// browser crashes and the next one comes:
//   - every change of a session or a file is written into the own lock
//     file at once (handover_publish), so a crash at any moment leaves a
//     lock file that nobody holds and that names everything;
//   - the next browser process of the user on the display takes such lock
//     files (and the table's sessions whose lock files nobody holds) at its
//     first embedded stream's end, detached, and holds their lock files,
//     which their engines watch;
//   - the shut-down hands the detached sessions on in the table, keeps the
//     lock files that their engines watch (locked on their first byte and
//     marked handed on while the process lives, so that another process
//     takes them at once), and removes the others.
#ifndef NPORX_HANDOVER_H
#define NPORX_HANDOVER_H

#include "handover/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At an embedded stream's end: the module's registry with what others left
   for this process taken in (handover/takeover.h); null while the module is
   not started. */
ConnectionList *handover_stream_end(Display *display, Window root);
/* At a full page's stream end: what ended processes left and no engine
   needs any more goes. */
void handover_settle(void);
/* Writes the own lock file's text when it changed (no round trip); makes
   the own lock file first when a file of the plug-in's needs naming. */
void handover_publish(void);
/* True when an engine named by the browser's saved data may be taken on: no
   other living browser process holds it. */
bool handover_engine_free(int32_t pid);
/* The balancing NP_Shutdown: hands the detached sessions on in the table
   (on the server when this returns) and in the lock files their engines
   watch, which stay held on their first byte while the process lives;
   every other lock file goes. */
void handover_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
