// Creation and destruction of an instance: each is a step of its session
// (session/transitions.h), around what the record holds of the browser and
// of X. Destruction hands the engine to the saved record, so that the
// engine outlives the page and a later page can take it over again.
#include "plugin/instance.h"

#include <stdlib.h>
#include <string.h>

#include "browser/browser_calls.h"
#include "display/spare_timers.h"
#include "instance/instance_guard.h"
#include "instance/records.h"
#include "plugin/xt_handlers.h"
#include "session/saved_record.h"
#include "session/transitions.h"

extern "C" {

NPError NPP_New(const char *, NPP instance, uint16_t mode, int16_t, char *[], char *[],
                NPSavedData *saved)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    instance->pdata = NPN_MemAlloc(sizeof(PluginInstance));
    PluginInstance *inst = static_cast<PluginInstance *>(instance->pdata);
    if (!inst) {
        /* The saved record passed to the plug-in with the call: without an
           instance to keep it, nobody else would release it. */
        saved_record_release(saved);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    instance_init(inst);
    /* The record is whole before the browser is called: a browser may
       destroy the instance from within that call, and NPP_Destroy then
       hands the saved data back and detaches the instance as usual. */
    inst->mode = mode;
    inst->npp = instance;
    inst->instance_id = ++global_state.instance_counter;
    /* Known from here on: handlers find it until its memory is released. */
    instance_register(inst);
    SessionEventData data = {saved, nullptr, nullptr};
    session_step(inst, SESSION_PAGE_ARRIVES, &data);

    /* Held while the browser runs: destroyed meanwhile, it is released as
       the frame closes, and nothing here writes to it any more. */
    InstanceFrame frame(inst);
    /* Before the browser's first wait for events (display/spare_timers.h). */
    xt_spare_timers_from_browser(instance);
    /* A non-null value declares the plug-in windowed. */
    int windowless = 0;
    NPN_SetValue(instance, NPPVpluginWindowBool, &windowless);
    return NPERR_NO_ERROR;
}

// Handlers, callbacks and the repaint timer carry the record: they go in
// every browser. Xt may still call those it collected for the event being
// dispatched; they find the record destroyed (instance_guard.h).
static void detach_from_xt(PluginInstance *inst)
{
    unbind_instance_widgets(inst);
    if (inst->redraw_timer) {
        XtRemoveTimeOut(inst->redraw_timer);
        inst->redraw_timer = 0;
    }
}

static void release_x_resources(PluginInstance *inst)
{
    /* The GC's font metrics are a client-side copy from XQueryFont; freeing
       them makes no request, so this holds in every browser. The font set
       belongs to Xt's resource cache and stays. */
    if (inst->font) {
        XFreeFontInfo(nullptr, inst->font, 1);
        inst->font = nullptr;
    }
    if (browser_state.konqueror3)
        return;
    if (inst->gc)
        XFreeGC(inst->display, inst->gc);
    inst->gc = nullptr;
    if (inst->expose_region)
        XDestroyRegion(inst->expose_region);
    inst->expose_region = nullptr;
    if (inst->page_window)
        NPN_ReleaseObject(inst->page_window);
    inst->page_window = nullptr;
    if (inst->display)
        XFlush(inst->display);
}

NPError NPP_Destroy(NPP instance, NPSavedData **save)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstance *inst = static_cast<PluginInstance *>(instance->pdata);
    if (!inst)
        return NPERR_NO_ERROR;
    /* The browser's calls from here on (also from within this one) find no
       record. */
    instance->pdata = nullptr;

    /* The session hands its engine on and lets go of what it holds
       outside the browser and X; the saved record goes back. */
    SessionEventData data = {nullptr, save, nullptr};
    session_step(inst, SESSION_PAGE_LEAVES, &data);

    detach_from_xt(inst);
    release_x_resources(inst);

    /* No plug-in code touches the record after this. */
    instance_retire(inst);
    return NPERR_NO_ERROR;
}

} // extern "C"
