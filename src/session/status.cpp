// Each instance's view of its engine: whether the process lives, whether its
// window has appeared in the plug-in area, and the launch state that follows.
#include "session/status.h"

#include <string.h>

#include "browser/browser_calls.h"
#include "display/arrivals.h"
#include "display/save_set.h"
#include "engine/fixed_wait.h"
#include "handover/handover.h"
#include "handover/files_left.h"
#include "engine/window_search.h"
#include "persistence/icc.h"
#include "session/area.h"
#include "session/held_engine.h"

static void remember_engine_in_session(PluginInstance *inst)
{
    if (!inst->saved_data || !inst->saved_data->buf)
        return;
    SavedSession *session = static_cast<SavedSession *>(inst->saved_data->buf);
    session->engine_window = static_cast<uint32_t>(inst->engine_window);
    session->engine_pid = inst->engine_pid;
}

extern "C" Window engine_window_in_area(PluginInstance *inst)
{
    if (!inst->display || !inst->draw_window)
        return None;
    /* The engine's window is the found window's parent: a window of the
       engine below the area, never the area itself. */
    const EngineWindowRule rule = {2, inst->engine_pid, 0};
    Window parent = None;
    if (find_engine_window_by_rule(inst->display, inst->draw_window, &rule, &parent) == None)
        return None;
    return parent;
}

// An embedded instance whose engine runs: look for the engine's window.
extern "C" void look_for_engine_window(PluginInstance *inst)
{
    if (inst->engine_window) {
        inst->launch_state = LAUNCH_LAUNCHED;
        return;
    }
    Window parent = engine_window_in_area(inst);
    if (parent == None)
        return;
    inst->engine_window = parent;
    inst->launch_state = LAUNCH_LAUNCHED;
    /* Should the browser's connection close while the window is here, the
       window goes to the root window instead of down with the area. */
    inst->engine_saved_on = area_connection(inst);
    save_set_insert(inst->engine_saved_on, parent);
    release_arrived_windows(inst, parent);
    /* an engine asked to move here has done so */
    xicc_withdraw(inst->engine_pid);
    NPN_Status(inst->npp, "");
    remember_engine_in_session(inst);
}

// The engine has ended (or was never there): the instance and its saved
// record forget it, so that no later page adopts its pid, which the system
// may hand to another process.
static void forget_ended_engine(PluginInstance *inst)
{
    SavedSession *session = inst->saved_data && inst->saved_data->buf &&
                                    inst->saved_data->len == sizeof(SavedSession)
                                ? static_cast<SavedSession *>(inst->saved_data->buf)
                                : nullptr;
    if (session && inst->engine_pid > 0 && session->engine_pid == inst->engine_pid) {
        session->engine_pid = 0;
        session->engine_window = 0;
    }
    bool had_engine = inst->engine_pid > 0;
    engine_release(inst);
    if (had_engine)
        engine_files_sweep(); /* its copy of the file goes, among others */
    inst->launch_state = LAUNCH_START;
    inst->engine_window = None;
    inst->engine_saved_on = nullptr; /* a destroyed window leaves the save-set by itself */
    inst->arrived_count = 0;
    inst->engine_pid = 0;
    if (had_engine)
        handover_publish();
}

extern "C" void wait_for_engine_window(PluginInstance *inst)
{
    if (inst->mode != NP_EMBED || !inst->display || !inst->draw_window) {
        fixed_wait(FIXED_WAIT_USEC);
        return;
    }
    release_arrived_windows(inst, None);
    /* Structure events come for the area once its widget's handler is in
       place; without a widget its children are asked for instead. */
    inst->arrived_count = wait_for_arrivals(area_connection(inst), inst->draw_window,
                                            inst->widget != nullptr, FIXED_WAIT_USEC,
                                            inst->arrived_windows);
}

extern "C" void release_arrived_windows(PluginInstance *inst, Window keep)
{
    for (int32_t i = 0; i < inst->arrived_count; i++)
        if (inst->arrived_windows[i] != keep)
            save_set_remove(area_connection(inst), inst->arrived_windows[i]);
    inst->arrived_count = 0;
}

extern "C" void update_engine_status(PluginInstance *inst)
{
    LaunchState before = inst->launch_state;

    if (!engine_alive(inst)) {
        forget_ended_engine(inst);
    } else {
        if (inst->launch_state == LAUNCH_START)
            inst->launch_state = LAUNCH_INITIALIZE;
        if (inst->mode != NP_EMBED) {
            if (inst->launch_state == LAUNCH_INITIALIZE)
                inst->launch_state = LAUNCH_LAUNCHED;
        } else if (inst->launch_state == LAUNCH_INITIALIZE) {
            look_for_engine_window(inst);
        }
    }

    if (inst->launch_state != before)
        paint_status(inst);
}
