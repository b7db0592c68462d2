// The watch of an instance's engine (session/watch.h).
#include "session/watch.h"

#include "engine/process.h"
#include "instance/instance_guard.h"
#include "session/held_engine.h"
#include "session/transitions.h"

/* How often a running engine is looked at. A timer is what every Xt host
   dispatches: some never run XtAppAddInput callbacks. */
enum { ENGINE_POLL_MS = 1000 };

extern "C" void engine_watch_stop(PluginInstance *inst)
{
    if (inst->engine_poll) {
        XtRemoveTimeOut(inst->engine_poll);
        inst->engine_poll = 0;
    }
}

// Once a second while the engine runs: a zero-timeout poll of its pidfd (or
// a look at /proc), no X request. Its end is a step of the session, whose
// status update forgets the engine, waits for it and shows the start
// message again.
static void poll_engine(XtPointer client_data, XtIntervalId *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    inst->engine_poll = 0;
    if (engine_alive(inst)) {
        engine_watch_end(inst);
        return;
    }
    session_step(inst, SESSION_ENGINE_ENDED, nullptr);
}

extern "C" void engine_watch_end(PluginInstance *inst)
{
    if (inst->engine_poll || inst->engine_pid <= 0 || !inst->app_context)
        return;
    engine_reap_loose();
    instance_note_xt(inst, inst->app_context);
    inst->engine_poll = XtAppAddTimeOut(inst->app_context, ENGINE_POLL_MS, poll_engine, inst);
}
