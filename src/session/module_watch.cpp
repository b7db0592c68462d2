// The module's own watch (session/module_watch.h).
#include "session/module_watch.h"

#include "engine/process.h"
#include "handover/files_left.h"
#include "handover/handover.h"
#include "handover/lock_files.h"
#include "instance/instance_guard.h"
#include "instance/records.h"

/* Slower than an instance's watch: what it waits for (an end to reap, a
   lock file another process lets go of) does not show on the page, and an
   engine's lock grace is counted in tens of seconds. */
enum { MODULE_WATCH_MS = 2000 };

// An engine a live instance holds is watched by that instance's own timer.
static bool held_by_instance(int32_t pid)
{
    for (PluginInstance *inst = instance_next_live(nullptr); inst; inst = instance_next_live(inst))
        if (inst->engine_pid == pid && inst->engine_poll)
            return true;
    return false;
}

static bool watch_needed(void)
{
    return engine_loose_pending() || lock_files_waiting() || engine_files_unheld(held_by_instance);
}

static void module_watch_tick(XtPointer, XtIntervalId *)
{
    global_state.module_watch = 0;
    if (!global_state.module_started)
        return;
    engine_reap_loose();
    lock_files_retry();
    engine_files_sweep();
    handover_publish();
    module_watch_arm();
}

extern "C" void module_watch_arm(void)
{
    if (global_state.module_watch || !global_state.app_context || !global_state.module_started ||
        !watch_needed())
        return;
    global_state.module_watch =
        XtAppAddTimeOut(global_state.app_context, MODULE_WATCH_MS, module_watch_tick, nullptr);
}

extern "C" void module_watch_stop(void)
{
    if (global_state.module_watch)
        XtRemoveTimeOut(global_state.module_watch);
    global_state.module_watch = 0;
}
