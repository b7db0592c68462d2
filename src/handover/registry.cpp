// The session registry's table in module memory (handover/registry.h).
#include "handover/registry.h"

#include <string.h>

#include "engine/process.h"
#include "persistence/atoms.h"

static_assert(sizeof(ConnectionEntry) == 12, "a registry entry is 12 bytes in the property");
static_assert(REGISTRY_MAX_ENTRIES == LOCK_TEXT_SESSIONS_MAX, "a lock file names the whole table");

static ConnectionList connection_list;
static char connection_list_tag[LOCK_TAG_SIZE];

// What is known of each entry's engine besides its pid, in the table's
// order.
static EngineFacts entry_facts[REGISTRY_MAX_ENTRIES];

static EngineFacts *facts_of(const ConnectionList *list, const ConnectionEntry *entry)
{
    return &entry_facts[entry - list->entries];
}

extern "C" {

const EngineFacts *registry_facts(const ConnectionList *list, const ConnectionEntry *entry)
{
    return facts_of(list, entry);
}

ConnectionEntry *ConnectionList_GetConnection(ConnectionList *list, int instance_id)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].instance_id == instance_id)
            return &list->entries[i];
    return nullptr;
}

void registry_set_engine(ConnectionEntry *entry, int32_t engine_pid, uint64_t start_time)
{
    entry->engine_pid = engine_pid;
    EngineFacts *facts = facts_of(&connection_list, entry);
    facts->start_time = engine_pid > 0 ? (start_time ? start_time : process_start_time(engine_pid)) : 0;
    if (engine_pid <= 0 || !engine_lock_path(engine_pid, facts->lock))
        facts->lock[0] = '\0';
}

ConnectionEntry *ConnectionList_UpdateButton(ConnectionList *list, int instance_id, int engine_pid)
{
    if (!list)
        return nullptr;
    ConnectionEntry *entry = ConnectionList_GetConnection(list, instance_id);
    if (entry)
        registry_set_engine(entry, engine_pid, 0);
    return entry;
}

void ConnectionList_Remove(ConnectionList *list, ConnectionEntry *entry)
{
    ptrdiff_t index = entry - list->entries;
    if (index < 0 || index >= list->count)
        return;
    size_t after = static_cast<size_t>(list->count - index - 1);
    memmove(entry, entry + 1, after * sizeof *entry);
    memmove(&entry_facts[index], &entry_facts[index + 1], after * sizeof *entry_facts);
    list->count--;
}

// The pid may have been reused since it was recorded: the process of the
// start time known for it (the one found to be an engine of this user when
// it came into the table) counts; without a start time, a live engine of
// this user.
bool registry_engine_runs(const ConnectionList *list, const ConnectionEntry *entry)
{
    if (entry->engine_pid <= 0)
        return false;
    uint64_t known = facts_of(list, entry)->start_time;
    if (known)
        return running_process_start_time(entry->engine_pid) == known;
    return pid_is_engine(entry->engine_pid);
}

void ConnectionList_Prune(ConnectionList *list)
{
    for (int32_t i = list->count - 1; i >= 0; i--) {
        ConnectionEntry *entry = &list->entries[i];
        if (entry->engine_pid != 0 && !registry_engine_runs(list, entry))
            registry_set_engine(entry, 0, 0);
        ConnectionEntry *owner = ConnectionList_GetConnection(list, entry->instance_id);
        if (owner->engine_pid != 0)
            owner->instance_id = 0;
        else
            ConnectionList_Remove(list, owner);
    }
}

ConnectionList *registry_start(Display *display, Window root)
{
    ConnectionList *list = &connection_list;
    list->display = display;
    list->root_window = root;
    list->count = 0;
    memset(entry_facts, 0, sizeof entry_facts);
    list->atom = plugin_atom(display, PLUGIN_ATOM_REGISTRY);
    registry_display_tag(display, connection_list_tag);
    return list;
}

void registry_drop_detached_without_engine(ConnectionList *list)
{
    for (int32_t i = list->count - 1; i >= 0; i--)
        if (list->entries[i].instance_id == 0 && list->entries[i].engine_pid == 0)
            ConnectionList_Remove(list, &list->entries[i]);
}

// In a long-lived browser process the entries of sessions that have ended
// since the load stay in the table until something looks: a full table,
// the shut-down.
void registry_drop_ended(ConnectionList *list)
{
    for (int32_t i = list->count - 1; i >= 0; i--) {
        const ConnectionEntry *entry = &list->entries[i];
        if (entry->instance_id == 0 && (entry->engine_pid == 0 || !registry_engine_runs(list, entry)))
            ConnectionList_Remove(list, &list->entries[i]);
    }
}

ConnectionEntry *registry_append(ConnectionList *list, int32_t instance_id, int32_t engine_pid,
                                 uint32_t checksum)
{
    if (list->count >= REGISTRY_MAX_ENTRIES)
        registry_drop_ended(list);
    if (list->count >= REGISTRY_MAX_ENTRIES)
        return nullptr; /* full of live sessions: this one is not remembered */
    ConnectionEntry *entry = &list->entries[list->count++];
    entry->instance_id = instance_id;
    entry->checksum = checksum;
    registry_set_engine(entry, engine_pid, 0);
    return entry;
}

ConnectionEntry *registry_find_by_pid(ConnectionList *list, int32_t engine_pid)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].engine_pid == engine_pid)
            return &list->entries[i];
    return nullptr;
}

ConnectionEntry *registry_find_detached(ConnectionList *list, uint32_t checksum)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].instance_id == 0 && list->entries[i].checksum == checksum)
            return &list->entries[i];
    return nullptr;
}

void registry_take_session(ConnectionList *list, int32_t pid, uint64_t start_time, uint32_t checksum,
                           const char *lock)
{
    /* The caller has just found the engine: an entry of the same pid with
       another start time named an engine that has ended, and would hide the
       one that runs there now. */
    ConnectionEntry *known = registry_find_by_pid(list, pid);
    uint64_t known_start = known ? facts_of(list, known)->start_time : 0;
    if (known && known_start && start_time && known_start != start_time) {
        if (known->instance_id == 0)
            ConnectionList_Remove(list, known);
        else
            registry_set_engine(known, 0, 0);
        known = nullptr;
    }
    if (known)
        return;
    ConnectionEntry *added = registry_append(list, 0, 0, checksum);
    if (!added)
        return;
    added->engine_pid = pid;
    EngineFacts *facts = facts_of(list, added);
    facts->start_time = start_time;
    memcpy(facts->lock, lock, strnlen(lock, LOCK_PATH_SIZE - 1));
    facts->lock[strnlen(lock, LOCK_PATH_SIZE - 1)] = '\0';
}

void registry_record_engine(PluginInstance *inst)
{
    ConnectionList *list = global_state.registry;
    if (!list)
        return;
    ConnectionEntry *entry = ConnectionList_GetConnection(list, inst->instance_id);
    if (entry)
        registry_set_engine(entry, inst->engine_pid,
                            inst->engine_pid > 0 ? inst->engine_start_time : 0);
}

void registry_detach_instance(PluginInstance *inst)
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

const char *registry_tag(const ConnectionList *) { return connection_list_tag; }

void registry_display_tag(Display *display, char *tag)
{
    const char *name = DisplayString(display);
    if (!name)
        name = "";
    static const char unix_host[] = "unix:";
    if (strncmp(name, unix_host, sizeof unix_host - 1) == 0)
        name += sizeof unix_host - 2; /* keeps the ':' */
    const char *colon = strrchr(name, ':');
    size_t length = strlen(name);
    if (colon) {
        const char *dot = strchr(colon, '.');
        if (dot)
            length = static_cast<size_t>(dot - name);
    }
    if (length >= LOCK_TAG_SIZE - 1)
        length = LOCK_TAG_SIZE - 2;
    memcpy(tag, name, length);
    tag[length] = '\0';
}

} // extern "C"
