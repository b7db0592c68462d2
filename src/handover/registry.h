// The session registry: which engines run for which connection file (by
// its checksum) and which instance shows each, in module memory. Until it is
// loaded (the pointer in global_state is null) every hook here does nothing.
//
// What it holds comes in at an embedded stream's end from what other
// browser processes left (handover/takeover.h) and goes out at the
// shut-down (handover/handover.h); between, this process's lock file names
// its sessions, so that a crash loses none.
#ifndef NPORX_REGISTRY_H
#define NPORX_REGISTRY_H

#include <stdint.h>

#include "handover/lock_text.h"
#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REGISTRY_MAX_ENTRIES 50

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

/* What is known of an entry's engine besides its pid. */
typedef struct {
    uint64_t start_time;       /* its identity beside the pid; 0: unknown */
    char lock[LOCK_PATH_SIZE]; /* the lock file it watches; "" for none */
} EngineFacts;

/* The module's list, loaded as an embedded stream's end loads it: what the
   property "_TRV_PLUGIN_DATA" and the lock files of ended browser processes
   hold for this process is taken in, detached. Always the module's list. */
ConnectionList *ConnectionList_Load(Display *display, Window root);
/* The first entry, from entry 0, owned by instance_id (0: the first
   detached entry); null when none is. */
ConnectionEntry *ConnectionList_GetConnection(ConnectionList *list, int instance_id);
/* Sets the engine pid of instance_id's entry; null list or no entry:
   nothing. */
ConnectionEntry *ConnectionList_UpdateButton(ConnectionList *list, int instance_id, int engine_pid);
/* Removes one entry; the others keep their order. */
void ConnectionList_Remove(ConnectionList *list, ConnectionEntry *entry);
/* Forgets engines that are gone (or are not engines of this user, or not of
   the start time known), detaches entries whose engine runs, drops entries
   without an engine. */
void ConnectionList_Prune(ConnectionList *list);

/* The module's list emptied for the display: the first load of a module's
   life. */
ConnectionList *registry_start(Display *display, Window root);
/* The first entry with the engine pid; null when none. */
ConnectionEntry *registry_find_by_pid(ConnectionList *list, int32_t engine_pid);
/* The first detached entry for the file of the checksum; null when none. */
ConnectionEntry *registry_find_detached(ConnectionList *list, uint32_t checksum);
/* Appends an entry; a full table first drops detached entries whose engine
   has gone, and remembers nothing (null) when it stays full. */
ConnectionEntry *registry_append(ConnectionList *list, int32_t instance_id, int32_t engine_pid,
                                 uint32_t checksum);
/* Gives the entry an engine: its pid and its start time (0: read now); the
   lock file it watches is read from its command line. */
void registry_set_engine(ConnectionEntry *entry, int32_t engine_pid, uint64_t start_time);
/* What is known of the entry's engine. */
const EngineFacts *registry_facts(const ConnectionList *list, const ConnectionEntry *entry);
/* True while the entry's engine runs: an engine of this user of the start
   time known. */
bool registry_engine_runs(const ConnectionList *list, const ConnectionEntry *entry);
/* Drops the detached entries whose engine has ended. */
void registry_drop_ended(ConnectionList *list);
/* Drops the detached entries without an engine (after a pruning, which
   found the engines that ended). */
void registry_drop_detached_without_engine(ConnectionList *list);
/* A session of another process comes into the table, detached, with what
   is known of its engine; nothing when the table knows that engine (by pid
   and start time) already or has no room. */
void registry_take_session(ConnectionList *list, int32_t pid, uint64_t start_time, uint32_t checksum,
                           const char *lock);

/* After a click's or the automatic start's launch: records the instance's
   engine pid. */
void registry_record_engine(PluginInstance *inst);
/* In NPP_Destroy of an embedded instance: detaches or removes its entry. */
void registry_detach_instance(PluginInstance *inst);

/* The display's name as lock files carry it: the host part and the display
   number (":0", "host:10"), the screen and a "unix" host left out. */
void registry_display_tag(Display *display, char *tag);
/* The same for the display the list was loaded from, as it was then (the
   display may have been closed since: the library's exit reads this). */
const char *registry_tag(const ConnectionList *list);

#ifdef __cplusplus
}
#endif

#endif
