// The session registry: which engines run for which connection file, kept
// across pages in module memory and across browser processes in the
// root-window property "_TRV_PLUGIN_DATA" (the lock-file path in 64 bytes,
// then the 12-byte entries in host byte order).
#include "persistence/registry.h"

#include <string.h>

#include <X11/Xatom.h>

#include "engine/lock_file.h"
#include "engine/process.h"
#include "persistence/atoms.h"

enum {
    /* 4 MiB, in the four-byte units XGetWindowProperty counts in */
    PROPERTY_READ_LONGS = 0x100000,
    ENTRY_SIZE = sizeof(ConnectionEntry)
};

static_assert(sizeof(ConnectionEntry) == 12, "a registry entry is 12 bytes in the property");

static ConnectionList connection_list;

extern "C" {

ConnectionEntry *ConnectionList_GetConnection(ConnectionList *list, int instance_id)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].instance_id == instance_id)
            return &list->entries[i];
    return nullptr;
}

ConnectionEntry *ConnectionList_UpdateButton(ConnectionList *list, int instance_id, int engine_pid)
{
    if (!list)
        return nullptr;
    ConnectionEntry *entry = ConnectionList_GetConnection(list, instance_id);
    if (entry)
        entry->engine_pid = engine_pid;
    return entry;
}

void ConnectionList_Remove(ConnectionList *list, ConnectionEntry *entry)
{
    ptrdiff_t index = entry - list->entries;
    if (index < 0 || index >= list->count)
        return;
    memmove(entry, entry + 1, static_cast<size_t>(list->count - index - 1) * ENTRY_SIZE);
    list->count--;
}

void ConnectionList_Prune(ConnectionList *list)
{
    for (int32_t i = list->count - 1; i >= 0; i--) {
        ConnectionEntry *entry = &list->entries[i];
        /* The pid may come from another process's property and may have
           been reused since: only a live engine of this user counts. */
        if (entry->engine_pid != 0 && !pid_is_engine(entry->engine_pid))
            entry->engine_pid = 0;
        ConnectionEntry *owner = ConnectionList_GetConnection(list, entry->instance_id);
        if (owner->engine_pid != 0)
            owner->instance_id = 0;
        else
            ConnectionList_Remove(list, owner);
    }
}

} // extern "C"

// Reads and removes the property, taking the lock-file path and the entries
// from a well-formed value.
static void read_property(ConnectionList *list)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    int status = XGetWindowProperty(list->display, list->root_window, list->atom, 0,
                                    PROPERTY_READ_LONGS, True, XA_CARDINAL, &type, &format,
                                    &items, &after, &data);
    /* Only 8-bit values are laid out as the bytes of the table; Xlib hands
       16- and 32-bit items over in shorts and longs. */
    if (status == Success && type == XA_CARDINAL && format == 8 && data) {
        unsigned long size = items + after;
        if (size > LOCK_PATH_SIZE) {
            if (lockfile < 0)
                lock_file_adopt(data);
            unsigned long n = (size - LOCK_PATH_SIZE) / ENTRY_SIZE;
            if (after == 0 && n <= REGISTRY_MAX_ENTRIES && size == LOCK_PATH_SIZE + ENTRY_SIZE * n) {
                memcpy(list->entries, data + LOCK_PATH_SIZE, n * ENTRY_SIZE);
                list->count = static_cast<int32_t>(n);
            }
        }
    }
    if (data)
        XFree(data);
}

extern "C" ConnectionList *ConnectionList_Load(Display *display, Window root)
{
    ConnectionList *list = &connection_list;
    list->display = display;
    list->root_window = root;
    list->count = 0;
    list->atom = plugin_atom(display, PLUGIN_ATOM_REGISTRY);
    if (list->atom != None)
        read_property(list);
    ConnectionList_Prune(list);
    /* Instance ids are those of the process that wrote the table and name
       nothing here. Pruning detaches every entry it keeps but one that an
       id repeated in the table hid from it; left owned, a later instance
       with that id would take it for its own. */
    for (int32_t i = 0; i < list->count; i++)
        list->entries[i].instance_id = 0;
    /* The property is gone from the server now: this process writes it
       back at shut-down. */
    global_state.registry = list;
    return list;
}

// --- lookups and changes as the session asks them ------------------------------

// Pruning runs only at load and shut-down, so in a long-lived browser
// process the entries of sessions that have ended since stay in the table.
// A full table makes room by dropping the detached ones among them.
static void drop_ended_sessions(ConnectionList *list)
{
    for (int32_t i = list->count - 1; i >= 0; i--) {
        const ConnectionEntry *entry = &list->entries[i];
        if (entry->instance_id == 0 &&
            (entry->engine_pid == 0 || !pid_is_engine(entry->engine_pid)))
            ConnectionList_Remove(list, &list->entries[i]);
    }
}

extern "C" void registry_append(ConnectionList *list, int32_t instance_id, int32_t engine_pid,
                                uint32_t checksum)
{
    if (list->count >= REGISTRY_MAX_ENTRIES)
        drop_ended_sessions(list);
    if (list->count >= REGISTRY_MAX_ENTRIES)
        return; /* full of live sessions: this one is not remembered */
    ConnectionEntry *entry = &list->entries[list->count++];
    entry->instance_id = instance_id;
    entry->engine_pid = engine_pid;
    entry->checksum = checksum;
}

extern "C" ConnectionEntry *registry_find_by_pid(ConnectionList *list, int32_t engine_pid)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].engine_pid == engine_pid)
            return &list->entries[i];
    return nullptr;
}

extern "C" ConnectionEntry *registry_find_detached(ConnectionList *list, uint32_t checksum)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].instance_id == 0 && list->entries[i].checksum == checksum)
            return &list->entries[i];
    return nullptr;
}

extern "C" ConnectionList *registry_loaded(Display *display, Window root)
{
    return global_state.registry ? global_state.registry : ConnectionList_Load(display, root);
}

extern "C" void registry_record_engine(PluginInstance *inst)
{
    ConnectionList_UpdateButton(global_state.registry, inst->instance_id, inst->engine_pid);
}

extern "C" void registry_detach_instance(PluginInstance *inst)
{
    ConnectionList *list = global_state.registry;
    if (!list)
        return;
    ConnectionEntry *entry = ConnectionList_GetConnection(list, inst->instance_id);
    if (!entry)
        return;
    if (entry->engine_pid != 0)
        entry->instance_id = 0; /* the engine waits, detached, for a page with its file */
    else
        ConnectionList_Remove(list, entry);
}

// The property names the lock file this process holds: the write-back of a
// module life with sessions left it there for the next process.
static bool lock_file_handed_on;

// The lock-file path and the entries in one request: written in two, the
// property would for a moment hold the path alone, and a browser process
// that loaded it then would take it away and leave the entries to make a
// property without the path.
static void write_property(const ConnectionList *list)
{
    unsigned char value[LOCK_PATH_SIZE + REGISTRY_MAX_ENTRIES * ENTRY_SIZE];
    size_t entries_size = static_cast<size_t>(list->count) * ENTRY_SIZE;
    memcpy(value, tempfile, LOCK_PATH_SIZE);
    memcpy(value + LOCK_PATH_SIZE, list->entries, entries_size);
    XChangeProperty(list->display, list->root_window, list->atom, XA_CARDINAL, 8, PropModeReplace,
                    value, static_cast<int>(LOCK_PATH_SIZE + entries_size));
}

extern "C" void registry_write_back(void)
{
    ConnectionList *list = global_state.registry;
    /* The table now lives in the property again: a module started anew
       (NP_Initialize after NP_Shutdown, perhaps on another display
       connection) loads it afresh rather than writing through a display
       that may have been closed. */
    global_state.registry = nullptr;
    if (!list) {
        /* A module life that never loaded the registry has no sessions to
           hand on, only perhaps a lock file of its own to clear away;
           unless an earlier life of this module wrote the registry with
           it, whose engines still wait for it. */
        if (!lock_file_handed_on)
            lock_file_release();
        return;
    }
    ConnectionList_Prune(list);
    /* Pruning keeps a detached entry whose engine has gone when an earlier
       entry hid it; it names no session the next process could take over,
       and kept, it would keep the property and the lock file alive when no
       engine runs any more. */
    drop_ended_sessions(list);
    lock_file_handed_on = list->count > 0 && list->atom != None;
    if (list->count > 0) {
        if (list->atom != None)
            write_property(list);
    } else {
        lock_file_release();
        if (list->atom != None)
            XDeleteProperty(list->display, list->root_window, list->atom);
    }
    /* On the server before NP_Shutdown returns: browsers exit right after
       it without flushing, and the next process must find the sessions. */
    XFlush(list->display);
}
