// The saved record (SavedSession) that carries an instance's engine from
// one page to the next: taken from the browser at NPP_New, checked at the
// binding, filled in as the engine's window is found, and handed back with
// the engine at NPP_Destroy.
#include "session/saved_record.h"

#include <string.h>

#include "browser/browser_calls.h"
#include "display/save_set.h"
#include "display/xtrap.h"
#include "engine/window_search.h"
#include "session/area.h"
#include "session/held_engine.h"
#include "session/status.h"

static SavedSession *saved_session(PluginInstance *inst)
{
    return inst->saved_data ? static_cast<SavedSession *>(inst->saved_data->buf) : nullptr;
}

// Releases a saved-data record as the browser would: buffer, then record.
extern "C" void saved_record_release(NPSavedData *saved)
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
extern "C" NPSavedData *saved_record_take(NPSavedData *saved)
{
    if (!saved)
        return nullptr;
    if (saved->buf && saved->len == static_cast<int32_t>(sizeof(SavedSession)))
        return saved;
    saved_record_release(saved);
    return nullptr;
}

// Gone when its process is no engine of this user any more (the pid may
// have been reused), or else when its window no longer holds the engine: a
// live process may have lost or replaced that window. Gone for this
// instance too when another instance holds it now (a page with the same
// file took the session over while this one had let go of it): two
// instances would pull one window between their areas. A live engine is
// taken over by the instance on the way.
static bool saved_engine_gone(PluginInstance *inst, const SavedSession *session)
{
    if (engine_held_elsewhere(inst, session->engine_pid))
        return true;
    if (session->engine_pid > 0 && !engine_adopt(inst, session->engine_pid))
        return true;
    if (session->engine_window == 0)
        return false;
    /* The window, and the one named like the engine's below it, must still
       be the engine's: any client may name a window so, and a window id
       freed by an ended engine may come back as another client's. */
    const EngineWindowRule rule = {1, session->engine_pid, 1};
    return find_engine_window_by_rule(inst->display, session->engine_window, &rule, nullptr) == None;
}

extern "C" void saved_record_check(PluginInstance *inst)
{
    SavedSession *session = static_cast<SavedSession *>(inst->saved_data->buf);
    session->reuse_count++;
    /* The record learns of an engine only once its window is found. An
       engine this instance started since (still starting, or a relaunch) is
       newer than the record: copying the record would lose it, leaving it
       running untracked and never detached. */
    if (engine_alive(inst) && inst->engine_pid != session->engine_pid)
        return;
    if (saved_engine_gone(inst, session)) {
        engine_release(inst);
        inst->launch_state = LAUNCH_START;
        session->reuse_count = 0;
        session->engine_pid = 0;
        session->engine_window = 0;
        inst->engine_window = None;
        inst->engine_pid = 0;
    } else {
        inst->engine_window = session->engine_window;
        inst->engine_pid = session->engine_pid;
    }
}

// An engine taken over from an earlier page waits, unmapped, under the root
// window (or in the window of an earlier binding): it moves into this
// window, so that the page shows the running session again. The window is
// the engine's and may vanish at any moment. Its parent was asked before
// the check of the saved engine, whose search it travelled with.
static void attach_engine_window(PluginInstance *inst, ParentQuestion question)
{
    Window parent = foreign_parent_answer(inst->display, question);
    if (parent == None || parent == inst->draw_window)
        return;
    /* Into the save-set before it moves in: a crash right after the move
       must find it there. */
    inst->engine_saved_on = area_connection(inst);
    save_set_insert(inst->engine_saved_on, inst->engine_window);
    foreign_reparent(inst->display, inst->engine_window, inst->draw_window, 0, 0);
    if (inst->width > 0 && inst->height > 0)
        foreign_resize(inst->display, inst->engine_window, inst->width, inst->height);
    foreign_map(inst->display, inst->engine_window);
}

extern "C" bool saved_record_create(PluginInstance *inst)
{
    NPSavedData *record = static_cast<NPSavedData *>(NPN_MemAlloc(sizeof(NPSavedData)));
    SavedSession *session = static_cast<SavedSession *>(NPN_MemAlloc(sizeof(SavedSession)));
    if (!record || !session) {
        NPN_MemFree(record);
        NPN_MemFree(session);
        return false;
    }
    memset(session, 0, sizeof *session);
    record->len = sizeof(SavedSession);
    record->buf = session;
    inst->saved_data = record;
    return true;
}

extern "C" void saved_record_attach(PluginInstance *inst, ParentQuestion *engine_parent)
{
    /* A question about a window the check let go of is dropped. */
    if (engine_parent->window != None && engine_parent->window != inst->engine_window) {
        foreign_parent_forget(inst->display, *engine_parent);
        engine_parent->window = None;
    }
    if (inst->engine_window) {
        if (engine_parent->window == None)
            *engine_parent = foreign_parent_ask(inst->display, inst->engine_window);
        attach_engine_window(inst, *engine_parent);
    }
}

// Unmaps the engine's window and moves it under the root window. The window
// belongs to the engine process and may already be gone: an error then is
// dropped, and nothing waits to learn of it. A window moved there already
// (its area went first) only gets the same requests again.
extern "C" void saved_record_park_window(PluginInstance *inst)
{
    if (!inst->display)
        return;
    /* Out of the save-set first: a window left there would be pulled out
       of whatever area takes it next when this connection closes. */
    if (inst->engine_saved_on)
        save_set_remove(inst->engine_saved_on, inst->engine_window);
    inst->engine_saved_on = nullptr;
    release_arrived_windows(inst, None);
    foreign_unmap(inst->display, inst->engine_window);
    foreign_reparent(inst->display, inst->engine_window,
                     RootWindow(inst->display, DefaultScreen(inst->display)), 0, 0);
}

// Hands the engine to the root window and keeps it in the saved record, so
// that it outlives the page.
extern "C" void saved_record_hand_off(PluginInstance *inst)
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
        saved_record_park_window(inst);
    } else if (session) {
        session->engine_window = 0;
        session->engine_pid = inst->engine_pid;
    }
}

extern "C" void saved_record_give_back(PluginInstance *inst, NPSavedData **save)
{
    /* A browser that takes no saved data leaves the record with the
       instance, and nobody else could release it. */
    NPSavedData *saved = inst->saved_data;
    inst->saved_data = nullptr;
    if (save)
        *save = saved;
    else
        saved_record_release(saved);
}
