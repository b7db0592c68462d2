// The instance's engine (session/held_engine.h): the one writer of
// engine_pidfd, engine_stat_fd and engine_start_time, and of engine_pid where an engine is
// taken on.
#include "session/held_engine.h"

#include <string.h>

#include "engine/process.h"
#include "handover/handover.h"
#include "instance/instance_guard.h"
#include "session/watch.h"

// A view of the record's fields, not a duplicate: the descriptors in it are still the record's,
// and changes to the view do not reach the record.
static EngineHandle held(const PluginInstance *inst)
{
    return EngineHandle{inst->engine_pid, inst->engine_pidfd, inst->engine_stat_fd,
                        inst->engine_start_time};
}

extern "C" bool engine_alive(PluginInstance *inst) { return engine_alive_end(inst, nullptr); }

extern "C" bool engine_alive_end(PluginInstance *inst, siginfo_t *end)
{
    if (end)
        memset(end, 0, sizeof *end);
    if (inst->engine_pid <= 0)
        return false;
    EngineHandle engine = held(inst);
    return engine_handle_alive_end(&engine, end);
}

extern "C" void engine_signal(PluginInstance *inst, int sig)
{
    EngineHandle engine = held(inst);
    engine_handle_signal(&engine, sig);
}

extern "C" void engine_release(PluginInstance *inst)
{
    // The watch ends while the record still describes the engine it was set up for.
    engine_watch_stop(inst);
    EngineHandle engine = held(inst);
    engine_handle_let_go(&engine);
    // The descriptors are gone, so their numbers must not be used again. engine_pid stays as it
    // was.
    inst->engine_pidfd = -1;
    inst->engine_stat_fd = -1;
    inst->engine_start_time = 0;
}

// After engine_release: the record holds the given engine and watches it.
static void take_engine(PluginInstance *inst, const EngineHandle *engine)
{
    inst->engine_pid = engine->pid;
    inst->engine_pidfd = engine->pidfd;
    inst->engine_stat_fd = engine->stat_fd;
    inst->engine_start_time = engine->start_time;
    // The watch is given only the record, so the fields are filled in first.
    engine_watch_end(inst);
}

extern "C" void engine_hold(PluginInstance *inst, int32_t pid, int pidfd)
{
    // The former engine's descriptors go first; take_engine would overwrite their only record.
    engine_release(inst);
    EngineHandle engine = engine_handle_of_child(pid, pidfd);
    take_engine(inst, &engine);
}

extern "C" void engine_hold_ended(PluginInstance *inst, int32_t pid)
{
    engine_release(inst);
    inst->engine_pid = pid;
    inst->engine_start_time = ENGINE_START_TIME_ENDED;
}

extern "C" bool engine_adopt(PluginInstance *inst, int32_t pid)
{
    if (pid == inst->engine_pid && engine_alive(inst)) {
        engine_watch_end(inst);
        return true;
    }
    /* One that another living browser process holds is that process's,
       whatever names it here. */
    EngineHandle engine;
    if (!handover_engine_free(pid) || !engine_handle_adopt(pid, &engine))
        return false;
    engine_release(inst);
    take_engine(inst, &engine);
    return true;
}

extern "C" bool engine_held_elsewhere(const PluginInstance *inst, int32_t pid)
{
    if (pid <= 0)
        return false;
    for (PluginInstance *other = instance_next_live(nullptr); other; other = instance_next_live(other))
        if (other != inst && other->engine_pid == pid)
            return true;
    return false;
}
