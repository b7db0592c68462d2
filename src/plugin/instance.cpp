// Creation and destruction of an instance. Destruction hands the engine's
// window to the root window, so that the engine outlives the page and a
// later page can take it over again.
#include "plugin/instance.h"

#include <stdlib.h>
#include <string.h>

#include "display/window.h"
#include "display/xtrap.h"
#include "persistence/icc.h"
#include "persistence/registry.h"
#include "browser/browser_calls.h"
#include "instance/instance_guard.h"
#include "instance/records.h"
#include "plugin/stream.h"
#include "session/copies.h"
#include "session/held_engine.h"

static SavedSession *saved_session(PluginInstance *inst)
{
    return inst->saved_data ? static_cast<SavedSession *>(inst->saved_data->buf) : nullptr;
}

// Releases a saved-data record as the browser would: buffer, then record.
static void release_saved_data(NPSavedData *saved)
{
    if (!saved)
        return;
    if (saved->buf)
        NPN_MemFree(saved->buf);
    NPN_MemFree(saved);
}

// Only a record of exactly one SavedSession is ours; anything else the
// browser hands back (shorter, longer, without a buffer) is read as none and
// released, since nobody else would release it.
static NPSavedData *usable_saved_data(NPSavedData *saved)
{
    if (!saved)
        return nullptr;
    if (saved->buf && saved->len == static_cast<int32_t>(sizeof(SavedSession)))
        return saved;
    release_saved_data(saved);
    return nullptr;
}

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
        release_saved_data(saved);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    memset(inst, 0, sizeof *inst);
    inst->temp_fd = -1;
    inst->engine_pidfd = -1;
    /* The record is whole before the browser is called: a browser may
       destroy the instance from within that call, and NPP_Destroy then
       hands the saved data back and detaches the instance as usual. */
    inst->mode = mode;
    inst->npp = instance;
    inst->saved_data = usable_saved_data(saved);
    inst->instance_id = ++global_state.instance_counter;
    /* Known from here on: handlers find it until its memory is released. */
    instance_register(inst);

    /* Held while the browser runs: destroyed meanwhile, it is released as
       the frame closes, and nothing here writes to it any more. */
    InstanceFrame frame(inst);
    /* A non-null value declares the plug-in windowed. */
    int windowless = 0;
    NPN_SetValue(instance, NPPVpluginWindowBool, &windowless);
    return NPERR_NO_ERROR;
}

// Unmaps the engine's window and moves it under the root window. The window
// belongs to the engine process and may already be gone: an error then is
// dropped, and nothing waits to learn of it.
static void detach_engine_window(PluginInstance *inst)
{
    if (!inst->display)
        return;
    foreign_unmap(inst->display, inst->engine_window);
    foreign_reparent(inst->display, inst->engine_window,
                     RootWindow(inst->display, DefaultScreen(inst->display)), 0, 0);
}

// Hands the engine to the root window and keeps it in the saved record, so
// that it outlives the page.
static void hand_off_engine(PluginInstance *inst)
{
    SavedSession *session = saved_session(inst);
    /* An engine that has ended is not handed on: its pid may soon name
       another process. */
    if (!engine_alive(inst)) {
        inst->engine_pid = 0;
        inst->engine_window = None;
    }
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

    if (inst->mode == NP_EMBED) {
        registry_detach_instance(inst);
        /* an engine asked to move here and not yet there has nowhere to go */
        xicc_withdraw(inst->engine_pid);
    }
    hand_off_engine(inst);

    detach_from_xt(inst);
    release_x_resources(inst);

    /* What the instance holds outside the browser and X. The engine keeps
       running; only the pidfd and the watch of its end go. */
    engine_release(inst);
    release_stream_file(inst);
    /* The engine's copy stays while it runs; an ended one's goes now. */
    free(inst->engine_file);
    inst->engine_file = nullptr;
    engine_files_sweep();

    /* A browser that takes no saved data leaves the record with the
       instance, and nobody else could release it. */
    NPSavedData *saved = inst->saved_data;
    inst->saved_data = nullptr;
    if (save)
        *save = saved;
    else
        release_saved_data(saved);

    /* No plug-in code touches the record after this. */
    instance_retire(inst);
    return NPERR_NO_ERROR;
}

} // extern "C"
