// Creation and destruction of an instance. Destruction hands the engine's
// window to the root window, so that the engine outlives the page and a
// later page can take it over again.
#include "plugin/instance.h"

#include <string.h>

#include "display/window.h"
#include "display/xtrap.h"
#include "persistence/registry.h"
#include "plugin/browser_calls.h"
#include "plugin/plugin.h"
#include "plugin/stream.h"

static SavedSession *saved_session(PluginInstance *inst)
{
    return inst->saved_data ? static_cast<SavedSession *>(inst->saved_data->buf) : nullptr;
}

extern "C" {

NPError NPP_New(const char *, NPP instance, uint16_t mode, int16_t, char *[], char *[],
                NPSavedData *saved)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    instance->pdata = NPN_MemAlloc(sizeof(PluginInstance));
    PluginInstance *inst = static_cast<PluginInstance *>(instance->pdata);
    if (!inst)
        return NPERR_OUT_OF_MEMORY_ERROR;
    memset(inst, 0, sizeof *inst);
    inst->temp_fd = -1;

    /* A non-null value declares the plug-in windowed. */
    int windowless = 0;
    NPN_SetValue(instance, NPPVpluginWindowBool, &windowless);

    inst->mode = mode;
    inst->npp = instance;
    inst->saved_data = saved;
    inst->instance_id = ++global_state.instance_counter;
    return NPERR_NO_ERROR;
}

// Unmaps the engine's window and moves it under the root window. The window
// belongs to the engine process and may already be gone.
static void detach_engine_window(PluginInstance *inst)
{
    if (!inst->display)
        return;
    XErrorTrap trap;
    x_trap_begin(&trap, inst->display);
    XUnmapWindow(inst->display, inst->engine_window);
    XReparentWindow(inst->display, inst->engine_window,
                    RootWindow(inst->display, DefaultScreen(inst->display)), 0, 0);
    x_trap_end(&trap);
}

NPError NPP_Destroy(NPP instance, NPSavedData **save)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstance *inst = static_cast<PluginInstance *>(instance->pdata);
    if (!inst)
        return NPERR_NO_ERROR;

    if (save)
        *save = inst->saved_data;

    if (inst->mode == NP_EMBED)
        registry_detach_instance(inst);

    SavedSession *session = saved_session(inst);
    if (inst->engine_window) {
        if (session) {
            session->engine_pid = inst->engine_pid;
            session->engine_window = static_cast<uint32_t>(inst->engine_window);
        }
        detach_engine_window(inst);
    } else if (session) {
        session->engine_window = 0;
        session->engine_pid = inst->engine_pid;
    }

    /* Handlers and the repaint timer carry this record: they go first, in
       every browser, so that nothing can run on the released record. */
    unbind_instance_widgets(inst);
    if (inst->redraw_timer) {
        XtRemoveTimeOut(inst->redraw_timer);
        inst->redraw_timer = 0;
    }
    /* The GC's font metrics are a client-side copy from XQueryFont; freeing
       them makes no request, so this holds in every browser. The font set
       belongs to Xt's resource cache and stays. */
    if (inst->font) {
        XFreeFontInfo(nullptr, inst->font, 1);
        inst->font = nullptr;
    }

    if (!global_state.konqueror3) {
        if (inst->gc)
            XFreeGC(inst->display, inst->gc);
        if (inst->expose_region)
            XDestroyRegion(inst->expose_region);
        if (inst->page_window)
            NPN_ReleaseObject(inst->page_window);
        if (inst->display)
            XFlush(inst->display);
    }

    release_stream_file(inst);

    /* A browser that takes no saved data leaves the record with the
       instance, and nobody else could release it. */
    if (!save && inst->saved_data) {
        if (inst->saved_data->buf)
            NPN_MemFree(inst->saved_data->buf);
        NPN_MemFree(inst->saved_data);
    }

    instance->pdata = nullptr;
    NPN_MemFree(inst);
    return NPERR_NO_ERROR;
}

} // extern "C"
