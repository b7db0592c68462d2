// Known records, frames on them and the deferred release of destroyed ones.
#include "instance/instance_guard.h"

#include "browser/browser_calls.h"
#include "instance/records.h"

// While frames stay open past the current dispatch (a nested event loop of
// the browser), the release looks again after this pause rather than
// spinning on zero-delay timers.
enum { RELEASE_RETRY_MS = 10 };

// Every record from NPP_New whose memory is not released yet. The list is
// searched by address: a pointer handed back by Xt is compared with its
// nodes, never read before it is found among them. A page holds a few
// instances, so the search is short.
static PluginInstance *known_records;

static bool is_known(const PluginInstance *inst)
{
    for (const PluginInstance *known = known_records; known; known = known->guard.next_known)
        if (known == inst)
            return true;
    return false;
}

static void forget(PluginInstance *inst)
{
    for (PluginInstance **link = &known_records; *link; link = &(*link)->guard.next_known) {
        if (*link == inst) {
            *link = inst->guard.next_known;
            inst->guard.next_known = nullptr;
            return;
        }
    }
}

static void release_record(PluginInstance *inst)
{
    if (inst->guard.release_timer) {
        XtRemoveTimeOut(inst->guard.release_timer);
        inst->guard.release_timer = 0;
    }
    forget(inst);
    NPN_MemFree(inst);
}

static XtAppContext release_context(const PluginInstance *inst)
{
    return inst->app_context ? inst->app_context : inst->guard.xt_context;
}

static void deferred_release(XtPointer client_data, XtIntervalId *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    if (!is_known(inst))
        return;
    inst->guard.release_timer = 0;
    if (inst->guard.frames > 0) {
        inst->guard.release_timer =
            XtAppAddTimeOut(release_context(inst), RELEASE_RETRY_MS, deferred_release, inst);
        return;
    }
    release_record(inst);
}

extern "C" {

void instance_register(PluginInstance *inst)
{
    inst->guard.next_known = known_records;
    known_records = inst;
}

int instance_enter(PluginInstance *inst)
{
    if (!is_known(inst) || inst->guard.destroyed)
        return 0;
    inst->guard.frames++;
    return 1;
}

void instance_leave(PluginInstance *inst)
{
    if (inst->guard.frames > 0)
        inst->guard.frames--;
    /* A record with a release timer is the timer's to release. */
    if (inst->guard.destroyed && inst->guard.frames == 0 && !inst->guard.release_timer)
        release_record(inst);
}

int instance_destroyed(const PluginInstance *inst)
{
    return !is_known(inst) || inst->guard.destroyed;
}

void instance_note_xt(PluginInstance *inst, XtAppContext context)
{
    if (!inst->guard.xt_context)
        inst->guard.xt_context = context;
}

void instance_retire(PluginInstance *inst)
{
    if (!is_known(inst) || inst->guard.destroyed)
        return;
    inst->guard.destroyed = 1;
    XtAppContext context = release_context(inst);
    if (context) {
        /* Xt may still hand the record to a handler or callback it collected
           for the event being dispatched: its memory stays unused until
           after that dispatch. */
        inst->guard.release_timer = XtAppAddTimeOut(context, 0, deferred_release, inst);
        return;
    }
    /* Nothing of Xt holds the record: only open frames can. */
    if (inst->guard.frames == 0)
        release_record(inst);
}

void instance_release_pending(void)
{
    PluginInstance **link = &known_records;
    while (PluginInstance *inst = *link) {
        if (inst->guard.destroyed && inst->guard.frames == 0) {
            release_record(inst); /* unlinks it: *link is the next one */
            continue;
        }
        /* A frame of a call still running holds it (the browser shut the
           module down from within that call): its last frame releases it
           as the call returns, and no timer of the module may fire once
           the browser thinks it shut down. */
        if (inst->guard.destroyed && inst->guard.release_timer) {
            XtRemoveTimeOut(inst->guard.release_timer);
            inst->guard.release_timer = 0;
        }
        link = &inst->guard.next_known;
    }
}

int instance_pending_count(void)
{
    int count = 0;
    for (const PluginInstance *inst = known_records; inst; inst = inst->guard.next_known)
        if (inst->guard.destroyed)
            count++;
    return count;
}

} // extern "C"

// No release at unload: a browser that unloads the library without
// NP_Shutdown may do so at its exit, when its memory functions and its Xt
// contexts are gone. What such a browser left is its own to reclaim.

extern "C" PluginInstance *instance_next_live(const PluginInstance *after)
{
    PluginInstance *next = after ? after->guard.next_known : known_records;
    while (next && next->guard.destroyed)
        next = next->guard.next_known;
    return next;
}
