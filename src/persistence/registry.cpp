// The session registry: which engines run for which connection file, kept
// across pages in module memory and across browser processes on the root
// window: "_TRV_PLUGIN_DATA" (the lock-file path in 64 bytes, then the
// 12-byte entries in host byte order) for the sessions handed on at
// shut-down, and this process's record (persistence/process_record.h) for
// the sessions it holds now.
#include "persistence/registry.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>

#include "engine/lock_file.h"
#include "engine/process.h"
#include "persistence/atoms.h"

enum {
    /* 4 MiB, in the four-byte units XGetWindowProperty counts in */
    PROPERTY_READ_LONGS = 0x100000,
    ENTRY_SIZE = sizeof(ConnectionEntry)
};

static_assert(sizeof(ConnectionEntry) == 12, "a registry entry is 12 bytes in the property");
static_assert(REGISTRY_MAX_ENTRIES == RECORD_SESSIONS_MAX, "a record holds the whole table");

static const char no_display_tag[] = "-";

static ConnectionList connection_list;

// What is known of each entry's engine besides its pid, in the table's
// order: the identity beside the pid, and the lock file it watches.
typedef struct {
    uint64_t start_time;
    char lock[LOCK_PATH_SIZE];
    int handed_on; /* written into the handed-on table at shut-down */
} EntryFacts;

static EntryFacts entry_facts[REGISTRY_MAX_ENTRIES];

// This process's record: its atom (for the lock file it was asked for) and
// the bytes last written, so that an unchanged record is not sent again.
static struct {
    Display *display;
    char lock[LOCK_SUFFIX_LENGTH + 1];
    Atom atom;
    unsigned char written[RECORD_SIZE_MAX];
    size_t written_size; /* 0: nothing written */
} own_record;

static EntryFacts *facts_of(const ConnectionList *list, const ConnectionEntry *entry)
{
    return &entry_facts[entry - list->entries];
}

extern "C" {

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
    EntryFacts *facts = facts_of(&connection_list, entry);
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
    memmove(entry, entry + 1, after * ENTRY_SIZE);
    memmove(&entry_facts[index], &entry_facts[index + 1], after * sizeof *entry_facts);
    list->count--;
}

// The pid may come from another process's property and may have been
// reused since: only a live engine of this user, of the start time known
// for it, counts.
static bool entry_engine_runs(const ConnectionList *list, const ConnectionEntry *entry)
{
    if (!pid_is_engine(entry->engine_pid))
        return false;
    uint64_t known = facts_of(list, entry)->start_time;
    return !known || process_start_time(entry->engine_pid) == known;
}

void ConnectionList_Prune(ConnectionList *list)
{
    for (int32_t i = list->count - 1; i >= 0; i--) {
        ConnectionEntry *entry = &list->entries[i];
        if (entry->engine_pid != 0 && !entry_engine_runs(list, entry))
            registry_set_engine(entry, 0, 0);
        ConnectionEntry *owner = ConnectionList_GetConnection(list, entry->instance_id);
        if (owner->engine_pid != 0)
            owner->instance_id = 0;
        else
            ConnectionList_Remove(list, owner);
    }
}

} // extern "C"

// --- reading the server ----------------------------------------------------------

// A property asked for and answered apart, so that questions travel
// together.
static xcb_get_property_cookie_t ask_property(xcb_connection_t *c, Window root, Atom atom,
                                              bool take)
{
    return xcb_get_property(c, take, static_cast<xcb_window_t>(root), static_cast<xcb_atom_t>(atom),
                            XCB_ATOM_CARDINAL, 0, PROPERTY_READ_LONGS);
}

// The 8-bit value of a CARDINAL property; null for none, another type or
// format, or one larger than the read window. The caller frees the reply.
static xcb_get_property_reply_t *property_answer(xcb_connection_t *c,
                                                 xcb_get_property_cookie_t cookie,
                                                 const unsigned char **bytes, size_t *size)
{
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, &error);
    free(error);
    /* Only 8-bit values are laid out as the bytes of a table; 16- and
       32-bit items would be read otherwise. */
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 8 || reply->bytes_after) {
        *bytes = nullptr;
        *size = 0;
        return reply;
    }
    *bytes = static_cast<const unsigned char *>(xcb_get_property_value(reply));
    *size = static_cast<size_t>(xcb_get_property_value_length(reply));
    return reply;
}

// The entries of a well-formed table value (the lock-file path, then whole
// entries, at most 50): their number; -1 for a value of any other size.
static int table_entries(size_t size)
{
    if (size <= LOCK_PATH_SIZE)
        return -1;
    size_t n = (size - LOCK_PATH_SIZE) / ENTRY_SIZE;
    if (n > REGISTRY_MAX_ENTRIES || size != LOCK_PATH_SIZE + ENTRY_SIZE * n)
        return -1;
    return static_cast<int>(n);
}

static void path_from_table(const unsigned char *bytes, char *path)
{
    memcpy(path, bytes, LOCK_PATH_SIZE - 1);
    path[LOCK_PATH_SIZE - 1] = '\0';
}

// An engine that comes from the server joins the table detached, unless the
// table knows its pid already; the identity it was recorded with must still
// be its own.
static void take_session(ConnectionList *list, int32_t pid, uint32_t checksum, uint64_t start_time)
{
    if (pid <= 0 || registry_find_by_pid(list, pid) || !pid_is_engine(pid))
        return;
    uint64_t now = process_start_time(pid);
    if (start_time && now != start_time)
        return;
    ConnectionEntry *added = registry_append(list, 0, 0, checksum);
    if (added)
        registry_set_engine(added, pid, now);
}

// The handed-on table: the lock file it names is held (as this process's
// own while it has none), its entries taken.
static void take_table(ConnectionList *list, const unsigned char *bytes, size_t size, bool merge,
                       char *named_lock)
{
    named_lock[0] = '\0';
    if (size <= LOCK_PATH_SIZE)
        return;
    char path[LOCK_PATH_SIZE];
    path_from_table(bytes, path);
    if (lock_path_well_formed(path))
        memcpy(named_lock, path, sizeof path);
    lock_file_adopt(bytes);
    int n = table_entries(size);
    if (n < 0)
        return;
    if (!merge) {
        memcpy(list->entries, bytes + LOCK_PATH_SIZE, static_cast<size_t>(n) * ENTRY_SIZE);
        list->count = n;
        for (int i = 0; i < n; i++)
            registry_set_engine(&list->entries[i], list->entries[i].engine_pid, 0);
        return;
    }
    for (int i = 0; i < n; i++) {
        ConnectionEntry entry;
        memcpy(&entry, bytes + LOCK_PATH_SIZE + static_cast<size_t>(i) * ENTRY_SIZE, ENTRY_SIZE);
        take_session(list, entry.engine_pid, entry.checksum, 0);
    }
}

static void start_list(ConnectionList *list, Display *display, Window root)
{
    list->display = display;
    list->root_window = root;
    list->count = 0;
    memset(entry_facts, 0, sizeof entry_facts);
    list->atom = plugin_atom(display, PLUGIN_ATOM_REGISTRY);
}

// Instance ids are those of the process that wrote the table and name
// nothing here. Pruning detaches every entry it keeps but one that an id
// repeated in the table hid from it; left owned, a later instance with that
// id would take it for its own.
static void detach_all(ConnectionList *list)
{
    for (int32_t i = 0; i < list->count; i++)
        list->entries[i].instance_id = 0;
}

extern "C" ConnectionList *ConnectionList_Load(Display *display, Window root)
{
    ConnectionList *list = &connection_list;
    start_list(list, display, root);
    if (list->atom != None) {
        xcb_connection_t *c = XGetXCBConnection(display);
        xcb_get_property_cookie_t cookie = ask_property(c, root, list->atom, true);
        const unsigned char *bytes;
        size_t size;
        xcb_get_property_reply_t *reply = property_answer(c, cookie, &bytes, &size);
        hand_events_to_xlib(display);
        char named[LOCK_PATH_SIZE];
        take_table(list, bytes, size, false, named);
        free(reply);
    }
    ConnectionList_Prune(list);
    detach_all(list);
    /* The property is gone from the server now: this process writes it
       back at shut-down. */
    global_state.registry = list;
    return list;
}

// --- the records of ended browser processes ---------------------------------------

extern "C" void registry_display_tag(Display *display, char *tag)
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

static xcb_intern_atom_cookie_t ask_record_atom(xcb_connection_t *c, const char *lock_path)
{
    char suffix[LOCK_SUFFIX_LENGTH + 1];
    char name[RECORD_ATOM_NAME_SIZE];
    lock_path_suffix(lock_path, suffix);
    process_record_property(suffix, name);
    return xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
}

static Atom atom_answer(xcb_connection_t *c, xcb_intern_atom_cookie_t cookie)
{
    xcb_generic_error_t *error = nullptr;
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, cookie, &error);
    free(error);
    Atom atom = reply ? reply->atom : None;
    free(reply);
    return atom;
}

// A dead lock file whose record may be on this display.
typedef struct {
    DeadLock *lock; /* the caller's, told whether this process took it */
    xcb_intern_atom_cookie_t atom_cookie;
    Atom atom;
    xcb_get_property_cookie_t record_cookie;
    bool had_record;
} Candidate;

static bool names_entry_lock(const ConnectionList *list, const char *path)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].engine_pid > 0 && strcmp(entry_facts[i].lock, path) == 0)
            return true;
    return false;
}

// What a dead process's record gives: its sessions, detached.
static void take_record(ConnectionList *list, const ProcessRecord *record)
{
    for (int32_t i = 0; i < record->session_count; i++)
        take_session(list, record->sessions[i].pid, record->sessions[i].checksum,
                     record->sessions[i].start_time);
}

// The lock files a crash leaves: one no process holds and no session of
// this table or running engine names goes.
static void settle_dead_locks(const ConnectionList *list, const Candidate *candidates, int count,
                              const char *table_lock)
{
    for (int i = 0; i < count; i++) {
        const char *path = candidates[i].lock->path;
        bool named = names_entry_lock(list, path);
        bool own = lockfile >= 0 && strcmp(path, tempfile) == 0;
        /* Taken by this process: the one whose record it read, whose table
           names it, or whose own it became, or any once no running engine
           names it; the others leave it to the process whose sessions'
           engines watch it. */
        bool take = own || candidates[i].had_record || named || strcmp(path, table_lock) == 0 ||
                    !engine_names_lock(path);
        if (!take || !lock_file_hold(path))
            continue;
        candidates[i].lock->taken = 1;
        if (!named && !own)
            lock_file_remove(path);
    }
}

extern "C" ConnectionList *registry_take(Display *display, Window root, DeadLock *dead,
                                        int dead_count)
{
    if (!global_state.module_started || !display)
        return nullptr;
    ConnectionList *list = &connection_list;
    bool merge = global_state.registry == list;
    if (!merge)
        start_list(list, display, root);
    xcb_connection_t *c = XGetXCBConnection(display);

    /* A crashed process's record is on the display its lock file names; one
       that had no record goes once no engine needs it. */
    char tag[LOCK_TAG_SIZE];
    registry_display_tag(display, tag);
    Candidate candidates[DEAD_LOCKS_MAX];
    int candidate_count = 0;
    for (int i = 0; i < dead_count && candidate_count < DEAD_LOCKS_MAX; i++) {
        if (strcmp(dead[i].tag, no_display_tag) == 0 && !dead[i].ours) {
            /* Taken by the first process that locks it: held while an
               engine names it, removed once none does. */
            if (lock_file_hold(dead[i].path)) {
                dead[i].taken = 1;
                if (!engine_names_lock(dead[i].path))
                    lock_file_remove(dead[i].path);
            }
        } else if (strcmp(dead[i].tag, tag) == 0 || dead[i].ours) {
            memset(&candidates[candidate_count], 0, sizeof candidates[candidate_count]);
            candidates[candidate_count++].lock = &dead[i];
        }
    }

    /* The record goes under this process's own lock file. A process without
       one takes that of an earlier load of the library, or of a browser
       process of this display that has ended, as the next process takes
       the lock file of the one before; else it makes one now. The file
       says on which display the record is. */
    for (int i = 0; i < candidate_count && lockfile < 0; i++) {
        memcpy(tempfile, candidates[i].lock->path, LOCK_PATH_SIZE);
        open_browser_lock();
    }
    if (lockfile < 0)
        open_browser_lock();

    /* One round trip for the handed-on table and the record names; a
       second only when a crashed process's record may be there. */
    char own_lock[LOCK_SUFFIX_LENGTH + 1];
    lock_path_suffix(lockfile >= 0 ? tempfile : "", own_lock);
    bool ask_own = own_lock[0] && (own_record.display != display || own_record.atom == None ||
                                   strcmp(own_record.lock, own_lock) != 0);
    xcb_intern_atom_cookie_t own_cookie = {0};
    if (ask_own)
        own_cookie = ask_record_atom(c, tempfile);
    xcb_get_property_cookie_t table_cookie = {0};
    if (list->atom != None)
        table_cookie = ask_property(c, root, list->atom, true);
    for (int i = 0; i < candidate_count; i++)
        candidates[i].atom_cookie = ask_record_atom(c, candidates[i].lock->path);

    if (ask_own) {
        own_record.display = display;
        memcpy(own_record.lock, own_lock, sizeof own_lock);
        own_record.atom = atom_answer(c, own_cookie);
        own_record.written_size = 0;
    }
    char table_lock[LOCK_PATH_SIZE] = "";
    if (list->atom != None) {
        const unsigned char *bytes;
        size_t size;
        xcb_get_property_reply_t *reply = property_answer(c, table_cookie, &bytes, &size);
        take_table(list, bytes, size, true, table_lock);
        free(reply);
    }
    for (int i = 0; i < candidate_count; i++) {
        candidates[i].atom = atom_answer(c, candidates[i].atom_cookie);
        if (candidates[i].atom != None)
            candidates[i].record_cookie = ask_property(c, root, candidates[i].atom, true);
    }
    for (int i = 0; i < candidate_count; i++) {
        if (candidates[i].atom == None)
            continue;
        const unsigned char *bytes;
        size_t size;
        xcb_get_property_reply_t *reply = property_answer(c, candidates[i].record_cookie, &bytes, &size);
        ProcessRecord record;
        if (bytes && process_record_decode(bytes, size, &record)) {
            candidates[i].had_record = true;
            take_record(list, &record);
        }
        free(reply);
    }
    hand_events_to_xlib(display);

    settle_dead_locks(list, candidates, candidate_count, table_lock);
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
            (entry->engine_pid == 0 || !entry_engine_runs(list, entry)))
            ConnectionList_Remove(list, &list->entries[i]);
    }
}

extern "C" ConnectionEntry *registry_append(ConnectionList *list, int32_t instance_id,
                                            int32_t engine_pid, uint32_t checksum)
{
    if (list->count >= REGISTRY_MAX_ENTRIES)
        drop_ended_sessions(list);
    if (list->count >= REGISTRY_MAX_ENTRIES)
        return nullptr; /* full of live sessions: this one is not remembered */
    ConnectionEntry *entry = &list->entries[list->count++];
    entry->instance_id = instance_id;
    entry->checksum = checksum;
    facts_of(list, entry)->handed_on = 0;
    registry_set_engine(entry, engine_pid, 0);
    return entry;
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

extern "C" void registry_record_engine(PluginInstance *inst)
{
    ConnectionList *list = global_state.registry;
    if (!list)
        return;
    ConnectionEntry *entry = ConnectionList_GetConnection(list, inst->instance_id);
    if (entry)
        registry_set_engine(entry, inst->engine_pid,
                            inst->engine_pid > 0 ? inst->engine_start_time : 0);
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

// --- this process's record -------------------------------------------------------

// The record of the sessions that run an engine (of those the given
// selection keeps) and of the files.
static void build_record(const ConnectionList *list, bool (*keep)(const EntryFacts *, void *),
                         void *data, ProcessRecord *record)
{
    memset(record, 0, sizeof *record);
    memcpy(record->lock, own_record.lock, sizeof record->lock);
    for (int32_t i = 0; i < list->count; i++) {
        const ConnectionEntry *entry = &list->entries[i];
        if (entry->engine_pid <= 0 || (keep && !keep(&entry_facts[i], data)))
            continue;
        RecordSession *s = &record->sessions[record->session_count++];
        s->instance_id = entry->instance_id;
        s->pid = entry->engine_pid;
        s->checksum = entry->checksum;
        s->start_time = entry_facts[i].start_time;
    }
}

static bool own_record_writable(const ConnectionList *list)
{
    return list && list->display == own_record.display && own_record.atom != None &&
           lockfile >= 0 && record_name_valid(own_record.lock);
}

// Replaces or deletes the record; an error (the property changed type
// under another client's hand) is dropped when it comes.
static void write_record(const ConnectionList *list, const ProcessRecord *record)
{
    unsigned char bytes[RECORD_SIZE_MAX];
    size_t size = record->session_count ? process_record_encode(record, bytes) : 0;
    if (size == own_record.written_size && memcmp(bytes, own_record.written, size) == 0)
        return;
    xcb_connection_t *c = XGetXCBConnection(list->display);
    xcb_void_cookie_t cookie =
        size ? xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE,
                                           static_cast<xcb_window_t>(list->root_window),
                                           static_cast<xcb_atom_t>(own_record.atom),
                                           XCB_ATOM_CARDINAL, 8, static_cast<uint32_t>(size), bytes)
             : xcb_delete_property_checked(c, static_cast<xcb_window_t>(list->root_window),
                                           static_cast<xcb_atom_t>(own_record.atom));
    xcb_discard_reply(c, cookie.sequence);
    xcb_flush(c);
    memcpy(own_record.written, bytes, size);
    own_record.written_size = size;
}

extern "C" void registry_publish(void)
{
    const ConnectionList *list = global_state.registry;
    if (!own_record_writable(list))
        return;
    ProcessRecord record;
    build_record(list, nullptr, nullptr, &record);
    write_record(list, &record);
}

// --- the write-back at shut-down -------------------------------------------------

// The lock-file path and the entries in one request: written in two, the
// property would for a moment hold the path alone, and a browser process
// that loaded it then would take it away and leave the entries to make a
// property without the path.
static void write_table(const ConnectionList *list, const char *path, const unsigned char *kept,
                        int kept_count, const ConnectionEntry *added, int added_count)
{
    unsigned char value[LOCK_PATH_SIZE + REGISTRY_MAX_ENTRIES * ENTRY_SIZE];
    memset(value, 0, LOCK_PATH_SIZE);
    memcpy(value, path, strnlen(path, LOCK_PATH_SIZE - 1));
    size_t at = LOCK_PATH_SIZE;
    if (kept_count > 0)
        memcpy(value + at, kept, static_cast<size_t>(kept_count) * ENTRY_SIZE);
    at += static_cast<size_t>(kept_count) * ENTRY_SIZE;
    memcpy(value + at, added, static_cast<size_t>(added_count) * ENTRY_SIZE);
    at += static_cast<size_t>(added_count) * ENTRY_SIZE;
    XChangeProperty(list->display, list->root_window, list->atom, XA_CARDINAL, 8, PropModeReplace,
                    value, static_cast<int>(at));
}

// The lock file the handed-on table will name: the one its entries name
// already, else the one most of this table's sessions watch (the own one
// on a tie).
static void choose_table_lock(const ConnectionList *list, const char *present, char *chosen)
{
    if (present[0]) {
        memcpy(chosen, present, LOCK_PATH_SIZE);
        return;
    }
    memcpy(chosen, lockfile >= 0 ? tempfile : "", lockfile >= 0 ? LOCK_PATH_SIZE : 1);
    int best = 0;
    for (int32_t i = 0; i < list->count; i++) {
        const char *lock = entry_facts[i].lock;
        if (!lock_file_held(lock))
            continue;
        int votes = 0;
        for (int32_t j = 0; j < list->count; j++)
            votes += strcmp(entry_facts[j].lock, lock) == 0;
        votes += lockfile >= 0 && strcmp(lock, tempfile) == 0; /* ties go to the own one */
        if (votes > best) {
            best = votes;
            memcpy(chosen, lock, LOCK_PATH_SIZE);
        }
    }
}

static bool not_handed_on(const EntryFacts *facts, void *) { return !facts->handed_on; }

// The lock file the last write-back of this process named in the handed-on
// table: while the process runs on (a module started anew) it stays held
// for the engines of that table.
static char handed_on_lock[LOCK_PATH_SIZE];

// Which lock files stay held and in place once the module has shut down:
// those the handed-on table or a session kept names, the own one while it
// is needed, and any that a running engine names.
typedef struct {
    const ConnectionList *list;
    const char *table_lock; /* named by the handed-on table: "" for none */
    bool own_kept;          /* the own lock file is still needed: the own record stays,
                               or it names files the next process removes */
} KeptLocks;

static bool keep_lock(const char *path, void *data)
{
    const KeptLocks *kept = static_cast<const KeptLocks *>(data);
    if (strcmp(path, kept->table_lock) == 0)
        return true;
    if (kept->own_kept && lockfile >= 0 && strcmp(path, tempfile) == 0)
        return true;
    for (int32_t i = 0; kept->list && i < kept->list->count; i++)
        if (!entry_facts[i].handed_on && strcmp(entry_facts[i].lock, path) == 0)
            return true;
    return engine_names_lock(path);
}

// True when one of the table's entries (count of them at entries) names the
// engine pid.
static bool table_names_pid(const unsigned char *entries, int count, int32_t pid)
{
    for (int j = 0; j < count; j++) {
        ConnectionEntry other;
        memcpy(&other, entries + static_cast<size_t>(j) * ENTRY_SIZE, ENTRY_SIZE);
        if (other.engine_pid == pid)
            return true;
    }
    return false;
}

// The sessions the handed-on table of table_lock carries, beside the
// kept_count entries it holds already: those whose engine watches that lock
// file, or one that no longer is this process's to hold (removed, replaced),
// or none (any table carries those), as far as there is room. They go into
// added, detached (their number returned), and are marked handed on; the
// others stay this process's.
static int hand_on(const ConnectionList *list, const char *table_lock, const unsigned char *kept,
                   int kept_count, ConnectionEntry *added)
{
    int added_count = 0;
    int room = REGISTRY_MAX_ENTRIES - kept_count;
    for (int32_t i = 0; i < list->count; i++) {
        EntryFacts *facts = &entry_facts[i];
        if (strcmp(facts->lock, table_lock) != 0 && lock_file_held(facts->lock))
            continue;
        bool there = table_names_pid(kept, kept_count, list->entries[i].engine_pid);
        if (!there && added_count == room)
            continue; /* the table is full: the session stays in the record */
        if (!there) {
            added[added_count] = list->entries[i];
            added[added_count++].instance_id = 0;
        }
        facts->handed_on = 1;
    }
    return added_count;
}

extern "C" void registry_write_back(bool files_left)
{
    ConnectionList *list = global_state.registry;
    /* The table now lives on the server again: a module started anew
       (NP_Initialize after NP_Shutdown, perhaps on another display
       connection) takes it afresh rather than writing through a display
       that may have been closed. */
    global_state.registry = nullptr;
    if (!list) {
        /* A module life that never loaded the registry has no sessions to
           hand on, only perhaps lock files to clear away: those no engine
           names go, but the own one while it names files left. */
        KeptLocks kept = {nullptr, handed_on_lock, files_left};
        lock_files_release(keep_lock, &kept);
        return;
    }
    ConnectionList_Prune(list);
    /* Pruning keeps a detached entry whose engine has gone when an earlier
       entry hid it; it names no session the next process could take over,
       and kept, it would keep the property and the lock file alive when no
       engine runs any more. */
    drop_ended_sessions(list);

    char table_lock[LOCK_PATH_SIZE] = "";
    if (list->atom != None) {
        /* Read and replace as one step: another browser process may hand
           its sessions on at the same moment. One round trip, with the
           server held for it. */
        xcb_connection_t *c = XGetXCBConnection(list->display);
        xcb_grab_server(c);
        xcb_get_property_cookie_t cookie = ask_property(c, list->root_window, list->atom, false);
        const unsigned char *bytes;
        size_t size;
        xcb_get_property_reply_t *reply = property_answer(c, cookie, &bytes, &size);
        int present = bytes ? table_entries(size) : -1;
        int kept_count = present > 0 ? present : 0;
        const unsigned char *kept = kept_count ? bytes + LOCK_PATH_SIZE : nullptr;
        char present_lock[LOCK_PATH_SIZE] = "";
        if (kept_count)
            path_from_table(bytes, present_lock);
        choose_table_lock(list, present_lock, table_lock);
        ConnectionEntry added[REGISTRY_MAX_ENTRIES];
        int added_count = hand_on(list, table_lock, kept, kept_count, added);
        if (added_count > 0)
            write_table(list, table_lock, kept, kept_count, added, added_count);
        else if (!kept_count)
            table_lock[0] = '\0';
        free(reply);
        xcb_ungrab_server(c);
        hand_events_to_xlib(list->display);
    }

    /* What the table could not carry stays in this process's record, found
       through its lock file once this process has gone. */
    bool record_kept = false;
    if (own_record_writable(list)) {
        ProcessRecord record;
        build_record(list, not_handed_on, nullptr, &record);
        record_kept = record.session_count > 0;
        write_record(list, &record);
    }
    memcpy(handed_on_lock, table_lock, sizeof handed_on_lock);
    KeptLocks kept = {list, table_lock, record_kept || files_left};
    lock_files_release(keep_lock, &kept);
    /* On the server before NP_Shutdown returns: browsers exit right after
       it without flushing, and the next process must find the sessions. */
    XFlush(list->display);
}
