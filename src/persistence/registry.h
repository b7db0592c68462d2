// The cross-process session registry. Until it is loaded (the pointer in
// global_state is null) every hook here does nothing.
//
// The table lives in module memory. On the server it is kept in two forms:
//   - "_TRV_PLUGIN_DATA", the sessions handed on by browser processes that
//     have shut down (the lock-file path, then the entries); every build of
//     the plug-in reads it and takes it away, and writes it back at its
//     shut-down;
//   - the record of this process (persistence/process_record.h), written
//     whole at every change, so that a crash loses nothing: the next
//     browser process on the display takes the sessions of a process whose
//     lock file nobody holds any more.
#ifndef NPORX_REGISTRY_H
#define NPORX_REGISTRY_H

#include <stdint.h>

#include "instance/records.h"
#include "engine/lock_file.h"
#include "persistence/process_record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REGISTRY_MAX_ENTRIES 50
/* Lock files of ended browser processes looked at in one stream end. */
#define DEAD_LOCKS_MAX 16

typedef struct {
    int32_t instance_id; /* 0 = detached */
    int32_t engine_pid;  /* 0 = none known */
    uint32_t checksum;
} ConnectionEntry;

typedef struct ConnectionList {
    Display *display;
    Window root_window;
    Atom atom;
    ConnectionEntry entries[REGISTRY_MAX_ENTRIES];
    int32_t count;
} ConnectionList;

/* Reads and removes the property "_TRV_PLUGIN_DATA" from root, adopts the
   lock file it names (only one of this user's own lock files), takes its
   entries and prunes them. Always the module's list. */
ConnectionList *ConnectionList_Load(Display *display, Window root);
/* The first entry, from entry 0, owned by instance_id (0: the first
   detached entry); null when none is. */
ConnectionEntry *ConnectionList_GetConnection(ConnectionList *list, int instance_id);
/* Sets the engine pid of instance_id's entry; null list or no entry:
   nothing. */
ConnectionEntry *ConnectionList_UpdateButton(ConnectionList *list, int instance_id, int engine_pid);
/* Removes one entry; the others keep their order. */
void ConnectionList_Remove(ConnectionList *list, ConnectionEntry *entry);
/* Forgets engines that are gone (or are not engines of this user), detaches
   entries whose engine runs, drops entries without an engine. */
void ConnectionList_Prune(ConnectionList *list);

/* At an embedded stream's end: the module's list (loaded on first use),
   with every session the server holds for nobody taken in, detached: the
   sessions handed on in "_TRV_PLUGIN_DATA", and the records of the browser
   processes of the dead lock files given (lock files nobody holds any more)
   that were on this display; this process then holds the lock files those
   sessions' engines watch, and removes those that no engine needs; each
   it took over (held or removed) is marked taken: the files it names are
   this process's to clear away now. Its own lock file is one of those, or a
   new one. Null while the module is not started. */
ConnectionList *registry_take(Display *display, Window root, DeadLock *dead, int dead_count);
/* The first entry with the engine pid; null when none. */
ConnectionEntry *registry_find_by_pid(ConnectionList *list, int32_t engine_pid);
/* The first detached entry for the file of the checksum; null when none. */
ConnectionEntry *registry_find_detached(ConnectionList *list, uint32_t checksum);
/* Appends an entry; a full table first drops detached entries whose engine
   has gone, and remembers nothing (null) when it stays full. */
ConnectionEntry *registry_append(ConnectionList *list, int32_t instance_id, int32_t engine_pid,
                                 uint32_t checksum);
/* Gives the entry an engine: its pid, and what identifies it beside the pid
   (its start time, 0: read now) and the lock file it was started with. */
void registry_set_engine(ConnectionEntry *entry, int32_t engine_pid, uint64_t start_time);
/* After a click's or the automatic start's launch: records the instance's
   engine pid. */
void registry_record_engine(PluginInstance *inst);
/* In NPP_Destroy of an embedded instance: detaches or removes its entry. */
void registry_detach_instance(PluginInstance *inst);
/* Writes this process's record (the table's sessions with an engine) when
   it changed since the last write: one request, no round trip. Nothing
   while no registry is loaded. */
void registry_publish(void);
/* In NPP_Shutdown: hands the table's sessions on in "_TRV_PLUGIN_DATA",
   merged with what the property holds at that moment; sessions it cannot
   carry (engines that watch another lock file than the one it names) stay
   in this process's record. Lock files that no session or running engine
   names any more are closed and removed, the own one unless files_left
   (it names files the next process must remove), also in a process that
   never loaded the registry. */
void registry_write_back(bool files_left);

/* The display's name as lock files carry it: the host part and the display
   number (":0", "host:10"), the screen and a "unix" host left out. */
void registry_display_tag(Display *display, char *tag);

#ifdef __cplusplus
}
#endif

#endif
