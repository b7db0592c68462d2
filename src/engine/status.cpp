// Each instance's view of its engine: whether the process lives, whether its
// window has appeared in the plug-in area, and the launch state that follows.
#include "engine/status.h"

#include <string.h>

#include "display/paint.h"
#include "engine/launch.h"
#include "engine/process.h"
#include "persistence/icc.h"
#include "persistence/registry.h"
#include "plugin/browser_calls.h"
#include "plugin/instance_guard.h"

static void remember_engine_in_session(PluginInstance *inst)
{
    if (!inst->saved_data || !inst->saved_data->buf)
        return;
    SavedSession *session = static_cast<SavedSession *>(inst->saved_data->buf);
    session->engine_window = static_cast<uint32_t>(inst->engine_window);
    session->engine_pid = inst->engine_pid;
}

// An embedded instance whose engine runs: look for the engine's window.
static void look_for_engine_window(PluginInstance *inst)
{
    if (inst->engine_window) {
        inst->launch_state = LAUNCH_LAUNCHED;
        return;
    }
    if (!inst->display || !inst->draw_window)
        return;
    Window parent = None;
    Window scroll = find_engine_window_and_parent(inst->display, inst->draw_window, &parent);
    if (scroll == None)
        return;
    inst->engine_window = parent;
    if (inst->engine_window == None)
        return;
    inst->launch_state = LAUNCH_LAUNCHED;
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
    engine_release(inst);
    inst->launch_state = LAUNCH_START;
    inst->engine_window = None;
    inst->engine_pid = 0;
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

extern "C" void on_structure_change(Widget, XtPointer client_data, XEvent *, Boolean *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    update_engine_status(inst);
}

extern "C" void on_button_press(Widget, XtPointer client_data, XEvent *, Boolean *)
{
    PluginInstance *inst = static_cast<PluginInstance *>(client_data);
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    /* A click on a running session (an engine window that takes no
       clicks, the area's border) must not end it: only an instance without
       a live engine starts one. */
    bool updated = false;
    if (inst->temp_path && !engine_alive(inst)) {
        /* A launch that started an engine ended with a status update of
           its own, a moment ago: nothing since could change what it saw
           (an engine window appearing since brings a structure event and
           an update of its own), and another would only search again. */
        updated = launch_engine(inst);
        if (!frame.alive())
            return;
        registry_record_engine(inst);
    }
    if (!updated)
        update_engine_status(inst);
}
