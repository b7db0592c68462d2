// The property "_TRV_PLUGIN_DATA" on the root window: the sessions browser
// processes hand on (the lock-file path in 64 bytes, then the 12-byte
// entries in host byte order). It is shared by every browser process on the
// display, of any user and any build of the plug-in: a process reads it and
// writes back what it changed inside a short server grab, so that no other
// process's change comes between, and never removes an entry that another
// user's process could still use.
#ifndef NPORX_TABLE_PROPERTY_H
#define NPORX_TABLE_PROPERTY_H

#include <stdint.h>

#include "handover/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table as the property held it. */
typedef struct {
    bool present;              /* a well-formed table was there */
    char path[LOCK_PATH_SIZE]; /* the lock-file path of any value longer than it, terminated */
    int32_t count;
    ConnectionEntry entries[REGISTRY_MAX_ENTRIES];
} TableValue;

/* Grabs the server and reads the table (one round trip); every request
   until table_release comes before any other client's. Without the atom
   nothing is grabbed or read. */
void table_grab_and_read(ConnectionList *list, TableValue *value);
/* Writes the table (nothing when it is unchanged: changed false; deleted
   when it holds no entry), lets the server go and sends it all; with sync,
   waits until the server has done it (a browser may exit right after). */
void table_write_and_release(ConnectionList *list, const TableValue *value, bool changed, bool sync);
/* Removes entry i of the value; the others keep their order. */
void table_remove(TableValue *value, int32_t i);

#ifdef __cplusplus
}
#endif

#endif
