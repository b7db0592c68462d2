// Frames on instance records and the deferred release of destroyed ones.
#include "plugin/instance_guard.h"

#include "plugin/browser_calls.h"
#include "plugin/plugin.h"

// While frames stay open past the current dispatch (a nested event loop of
// the browser), the release looks again after this pause rather than
// spinning on zero-delay timers.
enum { RELEASE_RETRY_MS = 10 };

// Destroyed records whose release waits for an Xt timer.
static PluginInstance *pending_records;

static void unlink_pending(PluginInstance *inst)
{
    for (PluginInstance **link = &pending_records; *link; link = &(*link)->guard.next_pending) {
        if (*link == inst) {
            *link = inst->guard.next_pending;
            inst->guard.next_pending = nullptr;
            return;
        }
    }
}

static void release_record(PluginInstance *inst) { NPN_MemFree(inst); }

static XtAppContext release_context(const PluginInstance *inst)
{
    return inst->app_context ? inst->app_context : inst->guard.xt_context;
}

static void deferred_release(XtPointer client_data, XtIntervalId *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    inst->guard.release_timer = 0;
    if (inst->guard.frames > 0) {
        inst->guard.release_timer =
            XtAppAddTimeOut(release_context(inst), RELEASE_RETRY_MS, deferred_release, inst);
        return;
    }
    unlink_pending(inst);
    release_record(inst);
}

extern "C" {

int instance_enter(PluginInstance *inst)
{
    inst->guard.frames++;
    return !inst->guard.destroyed;
}

void instance_leave(PluginInstance *inst)
{
    if (inst->guard.frames > 0)
        inst->guard.frames--;
    /* A record with a release timer is the timer's to release. */
    if (inst->guard.destroyed && inst->guard.frames == 0 && !release_context(inst))
        release_record(inst);
}

int instance_destroyed(const PluginInstance *inst) { return inst->guard.destroyed; }

void instance_note_xt(PluginInstance *inst, XtAppContext context)
{
    if (!inst->guard.xt_context)
        inst->guard.xt_context = context;
}

void instance_retire(PluginInstance *inst)
{
    if (inst->guard.destroyed)
        return;
    inst->guard.destroyed = 1;
    XtAppContext context = release_context(inst);
    if (!context) {
        /* Nothing of Xt holds the record: only open frames can. */
        if (inst->guard.frames == 0)
            release_record(inst);
        return;
    }
    /* Xt may still hand the record to a handler or callback it collected for
       the event being dispatched: release it after that dispatch. */
    inst->guard.release_timer = XtAppAddTimeOut(context, 0, deferred_release, inst);
    inst->guard.next_pending = pending_records;
    pending_records = inst;
}

void instance_release_pending(void)
{
    while (PluginInstance *inst = pending_records) {
        pending_records = inst->guard.next_pending;
        if (inst->guard.release_timer)
            XtRemoveTimeOut(inst->guard.release_timer);
        release_record(inst);
    }
}

int instance_pending_count(void)
{
    int count = 0;
    for (PluginInstance *inst = pending_records; inst; inst = inst->guard.next_pending)
        count++;
    return count;
}

} // extern "C"

// A browser may unload the library without NP_Shutdown: the waiting records
// and their timers must not outlive the code.
__attribute__((destructor)) static void release_pending_at_unload(void)
{
    instance_release_pending();
}
