// An embedded instance meets the session registry at its stream's end: an
// engine of its own is recorded, or a detached engine started for the same
// file (by checksum) is asked to move into the instance's area and taken over.
#include "session/registry_match.h"

#include <stdlib.h>

#include "engine/fixed_wait.h"
#include "persistence/icc.h"
#include "persistence/registry.h"
#include "instance/instance_guard.h"
#include "session/held_engine.h"
#include "session/record.h"
#include "session/status.h"

enum Reembedding { REEMBEDDED, NOT_AN_ENGINE, NOT_SENT };

// Asks the detached engine of the entry to move into the instance's window
// and takes it over. Nothing is taken when the pid is no longer an engine,
// or when the command could not be sent (no local address to send it from,
// as on a machine with only the loopback interface).
static Reembedding reembed(PluginInstance *inst, const ConnectionEntry *entry, Window root)
{
    if (!engine_adopt(inst, entry->engine_pid))
        return NOT_AN_ENGINE;
    if (!xicc_client_reparent(inst->display, root, entry->engine_pid, inst->draw_window)) {
        engine_release(inst);
        inst->engine_pid = 0;
        return NOT_SENT;
    }
    /* Out now, so that the engine can move during the wait below (a flush
       costs no round trip). */
    XFlush(inst->display);
    inst->engine_window = None;
    inst->launch_state = LAUNCH_INITIALIZE;
    /* the engine gets its time to move its window */
    fixed_wait(FIXED_WAIT_USEC);
    update_engine_status(inst);
    return REEMBEDDED;
}

// The instance meets the table: an engine of its own gets its entry, else a
// detached entry of its file's checksum becomes its own (and its engine is
// asked over), else it gets an entry of its own. Every browser call on the
// way may destroy the instance; the entries it named may have moved then.
static bool match(PluginInstance *inst, ConnectionList *list, Window root,
                  const InstanceFrame &frame)
{
    /* An engine taken over from the saved data may have gone since. */
    if (inst->engine_pid != 0) {
        update_engine_status(inst);
        if (!frame.alive())
            return false;
    }
    if (inst->engine_pid != 0) {
        ConnectionEntry *entry = registry_find_by_pid(list, inst->engine_pid);
        if (entry)
            entry->instance_id = inst->instance_id;
        else if ((entry = registry_append(list, inst->instance_id, 0, inst->checksum)))
            registry_set_engine(entry, inst->engine_pid, inst->engine_start_time);
        return false;
    }

    ConnectionEntry *entry = registry_find_detached(list, inst->checksum);
    if (!entry) {
        registry_append(list, inst->instance_id, 0, inst->checksum);
        return false;
    }
    entry->instance_id = inst->instance_id;
    if (entry->engine_pid == 0 || !inst->draw_window)
        return false;
    Reembedding result = reembed(inst, entry, root);
    if (result == NOT_SENT) {
        /* Its engine runs on where it is, not taken: the entry waits,
           detached, for a later page, and the instance goes on as one
           without a match. */
        entry->instance_id = 0;
        registry_append(list, inst->instance_id, 0, inst->checksum);
    }
    return result == REEMBEDDED;
}

extern "C" bool registry_match_at_stream_end(PluginInstance *inst)
{
    if (!inst || !inst->display)
        return false;
    InstanceFrame frame(inst);
    Window root = RootWindow(inst->display, DefaultScreen(inst->display));
    /* The lock files of browser processes that ended without a shut-down:
       the files they name go now, or with their engines; the sessions of
       those that were on this display come into the table, with those
       handed on by processes that shut down. */
    char tag[LOCK_TAG_SIZE];
    registry_display_tag(inst->display, tag);
    DeadLock dead[DEAD_LOCKS_MAX];
    int dead_count = lock_files_find_dead(dead, DEAD_LOCKS_MAX, tag);
    /* What each says is read before it may be removed; its files are this
       process's to clear once it has taken the lock file over. */
    char *texts[DEAD_LOCKS_MAX] = {};
    for (int i = 0; i < dead_count; i++) {
        texts[i] = static_cast<char *>(malloc(LOCK_CONTENT_SIZE));
        if (texts[i] && !lock_file_content(&dead[i], texts[i], LOCK_CONTENT_SIZE))
            texts[i][0] = '\0';
    }
    ConnectionList *list = registry_take(inst->display, root, dead, dead_count);
    for (int i = 0; i < dead_count; i++) {
        if (dead[i].taken && texts[i])
            session_settle_dead_lock(texts[i]);
        free(texts[i]);
    }
    bool reembedded = list && match(inst, list, root, frame);
    session_record_publish();
    return reembedded;
}
