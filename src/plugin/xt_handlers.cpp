// The Xt event handlers of an embedded instance (plugin/xt_handlers.h).
#include "plugin/xt_handlers.h"

#include "instance/instance_guard.h"
#include "persistence/registry.h"
#include "session/held_engine.h"
#include "session/launch.h"
#include "session/status.h"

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
    if (inst->temp_path && !engine_alive(inst)) {
        /* While the file is still arriving the start waits for its end
           (or, should the download break off, is dropped). */
        if (!inst->file_complete) {
            inst->start_requested = 1;
        } else {
            launch_engine(inst);
            if (!frame.alive())
                return;
            registry_record_engine(inst);
        }
    }
    update_engine_status(inst);
}
