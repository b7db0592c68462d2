// What a browser process shares and leaves (handover/handover.h): the face
// the session uses, and the write-back at the shut-down and the exit.
#include "handover/handover.h"

#include <string.h>

#include "handover/user_folders.h"
#include "handover/files_left.h"
#include "handover/lock_files.h"
#include "handover/own_text.h"
#include "handover/table_property.h"
#include "handover/takeover.h"
#include "instance/instance_guard.h"

extern "C" ConnectionList *handover_stream_end(Display *display, Window root)
{
    return takeover_at_stream_end(display, root);
}

extern "C" void handover_settle(void) { takeover_settle_ended(); }

extern "C" bool handover_engine_free(int32_t pid) { return takeover_engine_free(pid); }

// True while a file of the plug-in's exists that a crash would leave
// without a name: an instance's own, or an engine's copy.
static bool files_to_name(void)
{
    LeftFile one;
    if (engine_files_left(&one, 1) > 0)
        return true;
    for (PluginInstance *inst = instance_next_live(nullptr); inst; inst = instance_next_live(inst))
        if (inst->temp_path)
            return true;
    return false;
}

extern "C" void handover_publish(void)
{
    /* A lock path named beforehand is the next start's to take. */
    if (lockfile < 0 && !tempfile[0] && global_state.module_started && files_to_name())
        open_browser_lock();
    own_text_publish();
}

// --- what stays once the module lets go ------------------------------------------

// Whether a lock file stays in place for a later process: one that an
// engine of a session kept watches, and the own one while it names a
// session that no other kept file names (one whose engine has no lock file,
// or an earlier build's in /tmp, which no later process looks for).
static bool keep_lock(const char *path, void *data)
{
    const ConnectionList *list = static_cast<const ConnectionList *>(data);
    bool own = lockfile >= 0 && strcmp(path, tempfile) == 0;
    char folder[FOLDER_PATH_SIZE];
    shared_folder_path(folder);
    size_t folder_length = strlen(folder);
    for (int32_t i = 0; list && i < list->count; i++) {
        if (list->entries[i].engine_pid <= 0)
            continue;
        const char *lock = registry_facts(list, &list->entries[i])->lock;
        if (strcmp(lock, path) == 0)
            return true;
        if (own && (strncmp(lock, folder, folder_length) != 0 || lock[folder_length] != '/'))
            return true;
    }
    return false;
}

// Lets go of every lock file. The own one's files, when it goes, stay
// named: in a lock file that stays, else in a list of their own.
static void release_locks(const ConnectionList *list, bool hand_on)
{
    static char files[LOCK_TEXT_SIZE], text[LOCK_TEXT_SIZE];
    void *data = const_cast<ConnectionList *>(list);
    size_t length = lockfile >= 0 && !keep_lock(tempfile, data) ? own_files_text(files, sizeof files) : 0;
    char held[HELD_LOCKS_MAX + 1][LOCK_PATH_SIZE];
    int count = lock_files_held(held, HELD_LOCKS_MAX + 1);
    for (int i = lockfile >= 0 ? 1 : 0; i < count && length > 0; i++) {
        size_t kept =
            keep_lock(held[i], data) ? held_lock_text(held[i], files, length, text, sizeof text) : 0;
        if (kept) {
            lock_file_rewrite(held[i], text, kept);
            length = 0;
        }
    }
    if (hand_on)
        lock_files_hand_on(keep_lock, data, files, length);
    else
        lock_files_release(keep_lock, data, files, length);
}

// --- the write-back --------------------------------------------------------------

static bool table_names_pid(const TableValue *value, int32_t pid)
{
    for (int32_t i = 0; i < value->count; i++)
        if (value->entries[i].engine_pid == pid)
            return true;
    return false;
}

// The lock file the table names when it holds only this process's sessions:
// the own one when a session watches it, else the first session's.
static void choose_table_path(const ConnectionList *list, TableValue *value)
{
    const char *chosen = "";
    for (int32_t i = 0; i < list->count; i++) {
        const char *lock = registry_facts(list, &list->entries[i])->lock;
        if (!lock[0])
            continue;
        if (lockfile >= 0 && strcmp(lock, tempfile) == 0) {
            chosen = lock;
            break;
        }
        if (!chosen[0])
            chosen = lock;
    }
    memset(value->path, 0, sizeof value->path);
    memcpy(value->path, chosen, strnlen(chosen, LOCK_PATH_SIZE - 1));
}

// The detached sessions go into the table beside what it holds, as far as
// there is room: read and written as one step, since another process may
// hand on or take sessions at the same moment. Entries of ended engines go;
// no other entry is touched. The lock files name every session as well, so
// those the table has no room for are not lost.
static void hand_on(ConnectionList *list)
{
    TableValue value;
    table_grab_and_read(list, &value);
    bool changed = false;
    for (int32_t i = 0; i < value.count;) {
        if (takeover_engine_ended(value.entries[i].engine_pid)) {
            table_remove(&value, i);
            changed = true;
        } else {
            i++;
        }
    }
    bool others = value.count > 0;
    for (int32_t i = 0; i < list->count && value.count < REGISTRY_MAX_ENTRIES; i++) {
        const ConnectionEntry *entry = &list->entries[i];
        /* An engine without a lock file cannot be told free by any later
           process: it is not handed on. */
        if (entry->engine_pid <= 0 || !registry_facts(list, entry)->lock[0] ||
            table_names_pid(&value, entry->engine_pid))
            continue;
        value.entries[value.count++] = ConnectionEntry{0, entry->engine_pid, entry->checksum};
        changed = true;
    }
    if (changed && !others)
        choose_table_path(list, &value);
    /* On the server before NP_Shutdown returns: browsers exit right after it
       without flushing. */
    table_write_and_release(list, &value, changed, true);
}

extern "C" void handover_shutdown(void)
{
    ConnectionList *list = global_state.registry;
    if (list) {
        ConnectionList_Prune(list);
        /* Pruning keeps a detached entry whose engine has gone when an
           earlier entry hid it. */
        registry_drop_detached_without_engine(list);
        takeover_looks_begin();
        hand_on(list);
        takeover_looks_end();
    }
    own_text_publish();
    /* The process may live on (a browser that shuts a plug-in down and
       exits later): it holds what it hands on until then, and another
       process may take it at once. */
    release_locks(list, true);
    /* The table now lives on the server again: a module started anew takes
       it afresh rather than writing through a display that may have been
       closed. */
    global_state.registry = nullptr;
}

// A browser that quits its plug-in process without NP_Shutdown: what the
// lock files name stays for the next browser process, the lock files that
// name nothing go, and a forked child of the browser (which inherits the
// descriptors, not the locks) leaves its parent's alone. Nothing here calls
// the browser or X.
__attribute__((destructor)) static void handover_at_exit(void)
{
    if (!lock_files_inherited()) {
        engine_files_sweep();
        release_locks(global_state.registry, false);
    }
    engine_files_let_go();
}
