// An embedded instance meets the session registry at its stream's end: an
// engine of its own is recorded, or a detached engine started for the same
// file (by checksum) is asked to move into the instance's area and taken over.
#include "session/registry_match.h"

#include "persistence/icc.h"
#include "handover/handover.h"
#include "instance/instance_guard.h"
#include "session/held_engine.h"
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
    /* the engine gets its time to move its window, which goes into the
       save-set as it comes */
    wait_for_engine_window(inst);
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
    /* What browser processes that ended, or shut down, left for this one
       comes into the table first. */
    ConnectionList *list = handover_stream_end(inst->display, root);
    bool reembedded = list && match(inst, list, root, frame);
    handover_publish();
    return reembedded;
}
