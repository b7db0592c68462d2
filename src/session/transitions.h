// The life of one instance's session, as one state machine. Read this
// first: every rule of a session's life is listed here, and session_step in
// session/transitions.cpp is the one switch that applies them. The other
// files of session/ are its helpers; the folders below it only answer
// questions and draw what they are given.
//
// The state is the instance's launch_state:
//   START       no engine runs for the instance
//   INITIALIZE  its engine runs; embedded: the engine's window is not found yet
//   LAUNCHED    its engine runs; embedded: the engine's window is known
// with these facts beside it: the file (none; arriving while temp_fd >= 0;
// complete once file_complete), a start requested by a click during the
// download (start_requested), the last start's failure (start_failure,
// shown in START), a stream that completed before the binding
// (stream_awaits_window), the engine (engine_pid, its pidfd or stat
// descriptor and start time, engine_window), the copies of the file the engines got, and the saved
// record that carries the engine to the next page. Only session/ writes
// them; "the update" is update_engine_status (session/status.cpp).
//
//  1. PAGE_ARRIVES (NPP_New): the browser's saved record is kept only when it
//     is exactly one SavedSession; anything else is released.
//  2. BINDING without a record (a new page's first binding): the resource
//     file is merged and a zeroed record made; out of memory, nothing is
//     bound and NPP_SetWindow fails.
//  3. BINDING with a record (a page that comes back, or any later binding):
//     the reuse is counted. A live engine of this instance that is not the
//     record's is newer and wins: the record is not copied. A saved engine
//     that is gone (not this user's engine any more, or its window no longer
//     holds a window of that process) is forgotten everywhere: START, reuse
//     0. Otherwise its pid and window are taken over; the state follows at
//     the next update.
//  4. WINDOW_BOUND: a known engine window moves into the area (reparented,
//     resized, mapped); the engine's end is watched from now on; the area is
//     drawn; a stream that completed before the binding is decided now (9).
//     A null window (or window 0) binds nothing (14b); one without window
//     info or display binds nothing and leaves the engine where it is.
//  5. STREAM_COMPLETE, full page: the engine is started (launch, 12); a
//     previous engine of the instance gets SIGUSR2 first. A start that
//     fails fails NPP_DestroyStream.
//  6. STREAM_COMPLETE, embedded, not bound yet: the decision waits for the
//     binding (stream_awaits_window).
//  7. STREAM_COMPLETE, embedded, bound: the decision after the stream (9).
//  8. STREAM_FAILED: the instance's file goes, and with it a start asked
//     for during the download; a running engine is untouched. Calls for a
//     stream that is not the current one change nothing.
//  8b. FILE_NOT_SAVED: no folder took the connection file (NPP_NewStream
//     fails and the browser sends nothing): the failure names the folders
//     tried, on the status line and in the area, until a later file is
//     saved; a click has no file to start and changes nothing.
//  9. The decision after the stream: the registry takes in what nobody
//     holds: the lock files of this display in the user's lock folder that
//     no process holds (a browser that ended without a shut-down) or whose
//     holder hands them on (it has shut down), and the sessions of the
//     root window's table whose engines it may use; it then holds those
//     lock files. The files that ended ones named go now, or with their
//     engines. An
//     engine of the instance's own (after an update) gets its entry,
//     found by pid or appended, and nothing starts. Else a detached entry
//     with the file's checksum becomes the instance's; when it names an
//     engine and the area exists, that engine is asked to move into the
//     area: the command sent, the engine is adopted, INITIALIZE, 100 ms for
//     the move, update; not sent, nothing is adopted, the entry stays
//     detached and the instance appends its own. Without such an entry the
//     instance appends its own (no pid). Then, without a re-embedded or live
//     engine, a start requested during the download or by the resource
//     "Auto-start" launches (12), and the entry records the new pid.
// 10. CLICK: only an instance without a live engine starts one; a click on
//     a running session never ends it. A complete file launches (12) and
//     the entry records the pid; a file still arriving marks the start as
//     requested (9 takes it); no file, nothing. Then an update, unless the
//     launch just made one.
// 11. STRUCTURE_CHANGED (a child window came or went under the area),
//     ENGINE_ENDED (the watch saw the end) and the end of 3, 9, 10, 12: the
//     update.
//       START, engine alive: INITIALIZE (full page: LAUNCHED at once).
//       INITIALIZE, alive, embedded: the engine's window known, or found
//         strictly below the area (and, where the server tells, made by the
//         engine's process): LAUNCHED; the status line is cleared, the
//         re-embedding command withdrawn, pid and window go into the record,
//         the window into the save-set of the area's connection (should it
//         close, the server moves the window to the root window).
//       LAUNCHED, alive: stays.
//       Any state, engine gone: START; the record forgets the engine when
//         it names this pid; the engine is let go (and waited for when it is
//         a child), its copy of the file removed.
//     A change of state repaints the area.
// 12. The launch: only a complete file starts one. Copies of ended engines
//     go first. An empty file or a missing engine is a failure, shown in
//     the area and on the status line until the next start. The previous
//     engine gets SIGUSR2 (full page) or SIGTERM; the full-screen test may
//     run page script (the record is re-checked after it); the lock file is
//     opened; the engine gets a fresh copy of the file of its own. An exec
//     failure is a failure; otherwise the engine is held and watched, its
//     copy tracked, its pid recorded in the registry's entry at once (before
//     any call that may reach the browser), and after 100 ms a dead engine
//     is a failure. A start
//     clears the failure, moves an embedded LAUNCHED instance back to START
//     (the new window is searched for), shows the launch message, updates
//     and focuses the area.
// 13. PAGE_LEAVES (NPP_Destroy): the registry entry is detached (kept while
//     it names an engine) and a pending re-embedding command withdrawn. A
//     live engine goes into the record (embedded with a known window, or one
//     found below the area now: the window leaves the save-set, is unmapped
//     and moved under the root window); a dead one is
//     forgotten (pid 0, window 0). The watch and the engine's descriptors
//     go, the engine runs on. The instance's file goes; copies of ended engines go. The record
//     goes back to the browser, or is released when the browser takes none.
// 14. AREA_GOES (the destroy callback of the area's widget, before its
//     window goes): destroying the area's window would destroy the
//     engine's window inside it too. With a live engine, embedded, in
//     INITIALIZE, its window is looked for once as in 11; a known window
//     is then unmapped and moved under the root window as in 13, and stays
//     known: a later NPP_Destroy hands it to the record (13), a later
//     binding with a new window takes it in (4).
// 14b. AREA_WITHDRAWN (NPP_SetWindow with a null window, or window 0, of an
//     embedded instance whose area is bound): the area goes next, and the
//     browser may destroy its windows before any destroy callback runs (a
//     toolkit that unrealizes the widget first). The session leaves the
//     area as at 13 while the instance stays: the entry of an engine is
//     detached (one without an engine stays the instance's), a pending
//     re-embedding command withdrawn; a live engine's window not known yet
//     is looked for below the area once; a live engine goes into the record
//     (its known window out of the save-set, unmapped and under the root
//     window); the instance lets go of the engine: START, no pid, no
//     window. Until the next binding the area is withdrawn: nothing is
//     drawn, a click does nothing (10), a stream's decision waits for the
//     binding (6), NPP_Destroy hands the record back as it is (13), a
//     second null window does nothing. That binding takes the engine back
//     from the record (3, 4) and its detached entry with it; a saved engine
//     that another instance holds by then is forgotten as a gone one (3),
//     and an instance left without an entry gets one of its own again.
// 15. MODULE_SHUTDOWN (the balancing NP_Shutdown): the module's watch goes,
//     ended engines are waited for and their copies removed; the pending
//     re-embedding command is withdrawn; the detached sessions are handed
//     on: merged into the table the server holds then, their lock files
//     say so and stay locked on one byte while the process lives (another
//     process takes them at once); lock files nobody needs go; flushed.
// 16. FULL_PAGE_BOUND: a full-page document's window (the engine runs in a
//     window of its own). The resource file is merged; while a start
//     failure stands, the window shows it as an embedded area would, for a
//     browser without a status line; otherwise nothing is drawn there (a
//     failure drawn before is wiped by the next start). While a failure
//     stands a click on it tries the start again (10); otherwise a click
//     there does nothing.
// After every step this process's lock file says what it holds (its
// sessions, its files), written in place without a round trip, so that a
// crash loses nothing; engines no instance holds, their copies, and lock files
// another process still held are looked after by the module's own watch
// (session/module_watch.h).
//
// Every step runs inside a frame of the instance (instance/instance_guard.h):
// a step for a destroyed record does nothing, and every call that may reach
// the browser is followed by a look at whether the record still lives.
#ifndef NPORX_TRANSITIONS_H
#define NPORX_TRANSITIONS_H

#include "display/xtrap.h"
#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SessionEvent {
    SESSION_PAGE_ARRIVES,      /* NPP_New: data->saved is the browser's record */
    SESSION_BINDING,           /* NPP_SetWindow, display facts known, before the widget */
    SESSION_WINDOW_BOUND,      /* NPP_SetWindow, widget and handlers in place */
    SESSION_STREAM_COMPLETE,   /* the current stream ended NPRES_DONE, checksum finished */
    SESSION_STREAM_FAILED,     /* the current stream ended otherwise */
    SESSION_FILE_NOT_SAVED,    /* NPP_NewStream: no folder took the file */
    SESSION_CLICK,             /* ButtonPress on the area */
    SESSION_STRUCTURE_CHANGED, /* SubstructureNotify: the engine's window may have come */
    SESSION_ENGINE_ENDED,      /* the watch saw the engine's end */
    SESSION_AREA_GOES,         /* the destroy callback of the area's widget */
    SESSION_AREA_WITHDRAWN,    /* NPP_SetWindow with a null window, the area bound */
    SESSION_PAGE_LEAVES,       /* NPP_Destroy, pdata already cleared: data->save */
    SESSION_MODULE_SHUTDOWN,   /* the balancing NP_Shutdown; inst is null */
    SESSION_FULL_PAGE_BOUND    /* NPP_SetWindow of a full-page instance, window facts taken */
} SessionEvent;

/* What a binding carries from BINDING to WINDOW_BOUND: the question for the
   parent of the record's engine window, asked early so that its answer
   comes with the check's own. */
typedef struct SessionBinding {
    ParentQuestion engine_parent;
} SessionBinding;

typedef struct SessionEventData {
    NPSavedData *saved;      /* PAGE_ARRIVES */
    NPSavedData **save;      /* PAGE_LEAVES (null: the browser takes none) */
    SessionBinding *binding; /* BINDING, WINDOW_BOUND */
} SessionEventData;

/* Applies one event to the instance's session (the rules above). */
NPError session_step(PluginInstance *inst, SessionEvent event, const SessionEventData *data);

#ifdef __cplusplus
}
#endif

#endif
