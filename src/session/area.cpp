// What the area and the status line say in each state of a session: the
// key of the area's text by launch state and start failure, and the
// painting of the area with it.
#include "session/area.h"

#include <string.h>

#include "browser/browser_calls.h"
#include "display/drawing.h"
#include "display/paint.h"
#include "display/resources.h"
#include "display/save_set.h"
#include "display/status_texts.h"
#include "persistence/atoms.h"
#include "session/copies.h"

static const struct {
    int32_t failure;
    const char *key;
} failure_keys[] = {
    {START_FAILURE_NO_ENGINE, KEY_EMBEDDED_NO_ENGINE},
    {START_FAILURE_ENDED, KEY_EMBEDDED_FAILED},
    {START_FAILURE_EMPTY_FILE, KEY_EMBEDDED_EMPTY_FILE},
    {START_FAILURE_NOT_SAVED, KEY_EMBEDDED_NOT_SAVED},
};

enum { FOLDERS_TEXT_SIZE = 2 * TEMP_PATH_BUFFER_SIZE };

extern "C" const char *start_failure_key(int32_t failure)
{
    for (const auto &entry : failure_keys)
        if (entry.failure == failure)
            return entry.key;
    return nullptr;
}

// A launched engine normally covers the area; should it not (a smaller
// engine window, or one moving away), the area says that the session runs
// rather than that it is starting. Until the next start, a failed one is
// explained in place of the start message.
extern "C" const char *area_text_key(const PluginInstance *inst)
{
    switch (inst->launch_state) {
    case LAUNCH_INITIALIZE:
        return KEY_EMBEDDED_INITIALIZE;
    case LAUNCH_LAUNCHED:
        return KEY_EMBEDDED_LAUNCHED;
    case LAUNCH_START:
        break;
    }
    const char *failure = start_failure_key(inst->start_failure);
    return failure ? failure : KEY_EMBEDDED_START;
}

extern "C" char *start_failure_text(const PluginInstance *inst, int32_t failure)
{
    const char *key = start_failure_key(failure);
    char *text = key ? get_status_text(inst->display, key) : nullptr;
    if (!text || failure != START_FAILURE_NOT_SAVED)
        return text;
    /* Where it was tried, so that the user knows which folder to make or
       mend. */
    char folders[FOLDERS_TEXT_SIZE];
    instance_file_folders(folders, sizeof folders);
    size_t text_length = strlen(text), folders_length = strlen(folders);
    char *whole = static_cast<char *>(
        NPN_MemAlloc(static_cast<uint32_t>(text_length + 1 + folders_length + 1)));
    if (!whole)
        return text;
    memcpy(whole, text, text_length);
    whole[text_length] = ' ';
    memcpy(whole + text_length + 1, folders, folders_length + 1);
    NPN_MemFree(text);
    return whole;
}

static bool failure_stands(const PluginInstance *inst)
{
    return inst->launch_state == LAUNCH_START && inst->start_failure != START_FAILURE_NONE;
}

// The area with the standing failure's text; without one, cleared and
// framed only.
static void paint_failure(PluginInstance *inst)
{
    char *text = failure_stands(inst) ? start_failure_text(inst, inst->start_failure) : nullptr;
    paint_area_text(inst, text);
    if (text)
        NPN_MemFree(text);
}

extern "C" void paint_status(PluginInstance *inst)
{
    if (inst->mode == NP_EMBED) {
        if (failure_stands(inst))
            paint_failure(inst);
        else
            paint_area(inst, area_text_key(inst));
        return;
    }
    /* A full-page window shows only a failure; the GC and fonts are made
       the first time one is drawn. Once a later start works, the text drawn
       before goes. */
    if (!inst->display || !inst->draw_window || !inst->widget)
        return;
    if (!inst->gc) {
        if (!failure_stands(inst))
            return;
        DrawingQuestions drawing;
        drawing_ask(inst, &drawing);
        drawing_answer(inst, &drawing);
    }
    paint_failure(inst);
}

extern "C" void show_start_failure(PluginInstance *inst, int32_t failure)
{
    InstanceFrame frame(inst);
    if (!frame.alive())
        return;
    inst->start_failure = failure;
    char *text = start_failure_text(inst, failure);
    if (text) {
        NPN_Status(inst->npp, text);
        NPN_MemFree(text);
    }
    /* The status line is the browser's: it may have destroyed the
       instance. */
    if (frame.alive())
        paint_status(inst);
}

extern "C" Display *area_connection(const PluginInstance *inst)
{
    return inst->widget ? XtDisplay(inst->widget) : inst->display;
}

// The first complete binding's questions go out together: the colour of
// the background, the metrics of the GC's font and the atoms of the
// plug-in's properties, so that the registry's first read needs no round
// trip of its own to learn the name. They travel with the font set's
// conversion (display/drawing.h).
extern "C" void area_prepare_and_paint(PluginInstance *inst)
{
    if (!inst->gc) {
        DrawingQuestions drawing;
        drawing_ask(inst, &drawing);
        AtomQuestions atoms;
        plugin_atoms_ask(inst->display, &atoms);
        /* Whether the server offers XFixes's save-set, for when an engine's
           window first comes into the area: asked last, so that nothing
           goes out before the others. */
        save_set_prepare(area_connection(inst));
        drawing_answer(inst, &drawing);
        plugin_atoms_answer(inst->display, &atoms);
        save_set_settle(area_connection(inst));
    }
    paint_status(inst);
}
