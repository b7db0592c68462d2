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
    bool updated = false;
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
