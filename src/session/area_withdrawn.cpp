// The session of an instance whose area the browser took away with a null
// window (session/area_withdrawn.h). A browser hands a null window when the
// area is about to go, and some take the area's windows down before any
// destroy callback runs: this is the last moment the engine's window can
// leave them.
#include "session/area_withdrawn.h"

#include "persistence/icc.h"
#include "handover/handover.h"
#include "session/held_engine.h"
#include "session/saved_record.h"
#include "session/status.h"

// The entry of an engine is detached: while the instance shows nothing, a
// page with the same file may take the session over, as after the page has
// gone. An entry without an engine stays the instance's, so that an engine
// it starts after its next binding is remembered there.
static void detach_engine_entry(PluginInstance *inst)
{
    ConnectionList *list = global_state.registry;
    ConnectionEntry *entry = list ? ConnectionList_GetConnection(list, inst->instance_id) : nullptr;
    if (entry && entry->engine_pid != 0)
        entry->instance_id = 0;
}

extern "C" void area_withdrawn_leave(PluginInstance *inst)
{
    inst->area_withdrawn = 1;
    detach_engine_entry(inst);
    /* an engine asked to move here and not yet there has nowhere to go */
    xicc_withdraw(inst->engine_pid);
    /* One look for a window not known yet (an engine still starting):
       found, it leaves with the others; not there yet, it is made in an
       area that goes. */
    if (!inst->engine_window && engine_alive(inst))
        inst->engine_window = engine_window_in_area(inst);
    saved_record_hand_off(inst);
    /* The record carries the engine now: the instance holds none, and
       NPP_Destroy leaves the record as it is. */
    engine_release(inst);
    inst->engine_pid = 0;
    inst->engine_window = None;
    inst->launch_state = LAUNCH_START;
    handover_publish();
}

extern "C" void area_withdrawn_rebind(PluginInstance *inst)
{
    if (!inst->area_withdrawn)
        return;
    inst->area_withdrawn = 0;
    ConnectionList *list = global_state.registry;
    if (!list || ConnectionList_GetConnection(list, inst->instance_id))
        return;
    /* The engine came back with the record: its entry, still detached. */
    ConnectionEntry *entry =
        inst->engine_pid > 0 ? registry_find_by_pid(list, inst->engine_pid) : nullptr;
    if (entry) {
        if (entry->instance_id == 0)
            entry->instance_id = inst->instance_id;
    } else if (inst->file_complete && !inst->stream_awaits_window) {
        /* The engine went meanwhile, or another page has it: an entry of
           the instance's own, as its stream's end gave it. A stream still
           to be decided makes its own. */
        entry = registry_append(list, inst->instance_id, 0, inst->checksum);
        if (entry && inst->engine_pid > 0)
            registry_set_engine(entry, inst->engine_pid, inst->engine_start_time);
    }
    handover_publish();
}
