// The cross-process session registry. Until it is loaded (the pointer in
// global_state is null) every hook here does nothing.
#ifndef NPORX_REGISTRY_H
#define NPORX_REGISTRY_H

#include <stdint.h>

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

/* The module's list, loaded from root on first use. */
ConnectionList *registry_loaded(Display *display, Window root);
/* The first entry with the engine pid; null when none. */
ConnectionEntry *registry_find_by_pid(ConnectionList *list, int32_t engine_pid);
/* The first detached entry for the file of the checksum; null when none. */
ConnectionEntry *registry_find_detached(ConnectionList *list, uint32_t checksum);
/* Appends an entry; a full table first drops detached entries whose engine
   has gone, and remembers nothing when it stays full. */
void registry_append(ConnectionList *list, int32_t instance_id, int32_t engine_pid,
                     uint32_t checksum);
/* After a click's or the automatic start's launch: records the instance's
   engine pid. */
void registry_record_engine(PluginInstance *inst);
/* In NPP_Destroy of an embedded instance: detaches or removes its entry. */
void registry_detach_instance(PluginInstance *inst);
/* In NPP_Shutdown: writes the table back to the root window, or deletes
   the property and the lock file when no session remains (also in a
   process that never loaded the registry). */
void registry_write_back(void);

#ifdef __cplusplus
}
#endif

#endif
