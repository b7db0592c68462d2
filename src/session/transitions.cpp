// The one switch of a session's life: each event, and what happens to the
// instance's session (the numbers are those of the rules in
// session/transitions.h).
#include "session/transitions.h"

#include <stdlib.h>
#include <strings.h>

#include "browser/browser_calls.h"
#include "display/binding.h"
#include "display/resources.h"
#include "engine/locate.h"
#include "instance/instance_guard.h"
#include "handover/files_left.h"
#include "handover/handover.h"
#include "persistence/icc.h"
#include "session/area.h"
#include "session/area_withdrawn.h"
#include "session/copies.h"
#include "session/held_engine.h"
#include "engine/process.h"
#include "session/launch.h"
#include "session/module_watch.h"
#include "session/registry_match.h"
#include "session/saved_record.h"
#include "session/status.h"
#include "session/watch.h"

static const char auto_start_value[] = "True";

// The auto-start option of the resource file: "True" in any letter case.
static bool auto_start_requested(Display *display)
{
    if (!display)
        return false;
    char *value = get_resource_string(display, KEY_AUTO_START);
    if (!value)
        return false;
    bool requested = strcasecmp(value, auto_start_value) == 0;
    NPN_MemFree(value);
    return requested;
}

// 9: the end of an embedded stream once the instance has a display.
static NPError decide_after_stream(PluginInstance *inst)
{
    InstanceFrame frame(inst);
    /* A click that came during the download asked for this start. */
    bool clicked = inst->start_requested;
    inst->start_requested = 0;
    if (registry_match_at_stream_end(inst) || !frame.alive())
        return NPERR_NO_ERROR;
    /* A page that came back with its running engine keeps that session. */
    if ((!clicked && !auto_start_requested(inst->display)) || engine_alive(inst))
        return NPERR_NO_ERROR;
    bool started = launch_engine(inst);
    if (!frame.alive())
        return started ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    /* Remembered as a clicked engine is: otherwise its entry keeps no
       pid, goes with the instance, and the engine runs on unclaimed. */
    registry_record_engine(inst);
    return started ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

// 10: a click on the area.
static void click(PluginInstance *inst, const InstanceFrame &frame)
{
    /* A click on a running session (an engine window that takes no
       clicks, the area's border) must not end it: only an instance without
       a live engine starts one. */
    bool updated = false;
    /* A full page's window takes a click only to try a failed start again,
       as its text offers. */
    if (inst->mode != NP_EMBED && inst->start_failure == START_FAILURE_NONE)
        return;
    /* An area the browser took away has no window for an engine (14b). */
    if (inst->area_withdrawn)
        return;
    if (inst->temp_path && !engine_alive(inst)) {
        /* While the file is still arriving the start waits for its end
           (or, should the download break off, is dropped). A launch that
           started an engine ended with a status update of its own, a
           moment ago: nothing since could change what it saw (an engine
           window appearing since brings a structure event and an update of
           its own), and another would only search again. */
        if (!inst->file_complete) {
            inst->start_requested = 1;
        } else {
            updated = launch_engine(inst);
            if (!frame.alive())
                return;
            registry_record_engine(inst);
        }
    }
    if (!updated)
        update_engine_status(inst);
}

// 13: what the instance holds goes; the engine runs on, handed to the record.
static void page_leaves(PluginInstance *inst, NPSavedData **save)
{
    if (inst->mode == NP_EMBED) {
        registry_detach_instance(inst);
        /* an engine asked to move here and not yet there has nowhere to go */
        xicc_withdraw(inst->engine_pid);
        /* An engine whose window came since the last look (the page went
           from within the launch, before its first look) leaves the area
           with it, rather than going down with the area's window. */
        if (!inst->engine_window && engine_alive(inst))
            inst->engine_window = engine_window_in_area(inst);
    }
    /* After a null window the record holds the engine already (14b). */
    if (!inst->area_withdrawn)
        saved_record_hand_off(inst);
    /* Only the engine's descriptors and the watch of its end go. */
    engine_release(inst);
    release_stream_file(inst);
    /* The engine's copy stays while it runs; an ended one's goes now. */
    free(inst->engine_file);
    inst->engine_file = nullptr;
    engine_files_sweep();
    saved_record_give_back(inst, save);
    handover_publish();
}

// 14: the area's window is about to be destroyed with everything inside
// it, other clients' windows too: the engine's window leaves it first.
static void area_goes(PluginInstance *inst, const InstanceFrame &frame)
{
    if (inst->mode != NP_EMBED || !engine_alive(inst))
        return;
    if (inst->launch_state == LAUNCH_INITIALIZE)
        look_for_engine_window(inst);
    if (frame.alive() && inst->engine_window)
        saved_record_park_window(inst);
}

static NPError instance_step(PluginInstance *inst, SessionEvent event, const SessionEventData *data);

extern "C" NPError session_step(PluginInstance *inst, SessionEvent event,
                                const SessionEventData *data)
{
    if (event == SESSION_MODULE_SHUTDOWN) {
        /* 15: nothing of the module runs after this, no timer either; the
           copies of engines that have ended go now, as a browser may exit
           right after without unloading the library; a command no engine
           obeyed names a window that is gone; the write-back flushes what
           it changed on the server, as browsers exit right after. */
        module_watch_stop();
        engine_reap_loose();
        engine_files_sweep();
        xicc_withdraw_pending();
        /* The sessions are handed on, the lock files their engines watch
           kept, the others let go; the copies of engines that outlive the
           browser stay named for the process that removes them. */
        handover_shutdown();
        return NPERR_NO_ERROR;
    }
    NPError result = instance_step(inst, event, data);
    /* Engines no instance holds now, copies whose engines none holds, lock
       files that wait: the module's own watch looks after them. */
    module_watch_arm();
    return result;
}

static NPError instance_step(PluginInstance *inst, SessionEvent event, const SessionEventData *data)
{
    InstanceFrame frame(inst);
    if (!frame.alive()) {
        /* Nobody else would release the record handed with the call. */
        if (event == SESSION_PAGE_ARRIVES)
            saved_record_release(data->saved);
        return NPERR_NO_ERROR;
    }

    switch (event) {
    case SESSION_PAGE_ARRIVES: /* 1 */
        inst->saved_data = saved_record_take(data->saved);
        return NPERR_NO_ERROR;

    case SESSION_BINDING: /* 2, 3 */
        if (inst->saved_data && inst->saved_data->buf) {
            /* Where a remembered engine window sits is asked before it is
               checked, so that the answer comes with the check's own. */
            const SavedSession *session = static_cast<const SavedSession *>(inst->saved_data->buf);
            if (session->engine_window != 0)
                data->binding->engine_parent =
                    foreign_parent_ask(inst->display, session->engine_window);
            saved_record_check(inst);
            return NPERR_NO_ERROR;
        }
        load_resource_file(inst->display, find_plugin_dir, ENGINE_FIXED_DIR);
        return saved_record_create(inst) ? NPERR_NO_ERROR : NPERR_OUT_OF_MEMORY_ERROR;

    case SESSION_WINDOW_BOUND: /* 4 */
        saved_record_attach(inst, &data->binding->engine_parent);
        area_withdrawn_rebind(inst);
        binding_finish(inst);
        if (inst->app_context)
            global_state.app_context = inst->app_context;
        /* An engine taken over from the saved record is watched from now on. */
        engine_watch_end(inst);
        /* Without a widget the window gets no handlers and no drawing: the
           engine can still be embedded in it (automatic start, re-embedding),
           but there is nothing to take clicks or exposures from. */
        if (inst->widget)
            area_prepare_and_paint(inst);
        /* A stream that completed before the window existed could consult
           neither the registry nor the resources: its decision is made now. */
        if (inst->stream_awaits_window) {
            inst->stream_awaits_window = 0;
            decide_after_stream(inst);
        }
        return NPERR_NO_ERROR;

    case SESSION_STREAM_COMPLETE: /* 5, 6, 7 */
        inst->file_complete = 1;
        /* Its bytes are known now: a process that finds them after a crash
           removes the file only when it still holds them. */
        handover_publish();
        if (inst->mode == NP_FULL)
            handover_settle();
        if (inst->temp_path && inst->mode == NP_FULL && !launch_engine(inst))
            return NPERR_GENERIC_ERROR;
        if (inst->mode != NP_EMBED)
            return NPERR_NO_ERROR;
        /* Without a bound window there is neither a registry nor a resource
           database to consult, and after a null window no area to start
           into: the next binding makes the decision. */
        if (!inst->display || inst->area_withdrawn) {
            inst->stream_awaits_window = 1;
            return NPERR_NO_ERROR;
        }
        return decide_after_stream(inst);

    case SESSION_STREAM_FAILED: /* 8 */
        /* An interrupted download starts nothing, a click during it neither. */
        release_stream_file(inst);
        inst->start_requested = 0;
        return NPERR_NO_ERROR;

    case SESSION_FILE_NOT_SAVED: /* 8b */
        show_start_failure(inst, START_FAILURE_NOT_SAVED);
        return NPERR_NO_ERROR;

    case SESSION_CLICK: /* 10 */
        click(inst, frame);
        return NPERR_NO_ERROR;

    case SESSION_STRUCTURE_CHANGED: /* 11 */
    case SESSION_ENGINE_ENDED:
        update_engine_status(inst);
        return NPERR_NO_ERROR;

    case SESSION_AREA_GOES: /* 14 */
        area_goes(inst, frame);
        return NPERR_NO_ERROR;

    case SESSION_AREA_WITHDRAWN: /* 14b */
        if (inst->mode == NP_EMBED && !inst->area_withdrawn)
            area_withdrawn_leave(inst);
        return NPERR_NO_ERROR;

    case SESSION_PAGE_LEAVES: /* 13 */
        page_leaves(inst, data->save);
        return NPERR_NO_ERROR;

    case SESSION_FULL_PAGE_BOUND: /* 16 */
        load_resource_file(inst->display, find_plugin_dir, ENGINE_FIXED_DIR);
        paint_status(inst);
        return NPERR_NO_ERROR;

    case SESSION_MODULE_SHUTDOWN:
        break;
    }
    return NPERR_NO_ERROR;
}
