// Evaluation of a page expression: the full-screen test of full-page launches.
#include "scripting/page_eval.h"

#include <stdlib.h>
#include <string.h>

#include "browser/browser_calls.h"
#include "instance/instance_guard.h"
#include "instance/records.h"
#include "scripting/script_object.h"

// The page's window object, fetched once per instance. The browser may
// destroy the instance while it answers: the reference it handed out then
// has no record to live in and goes back at once.
static NPObject *page_window_of(PluginInstance *inst, const InstanceFrame &frame)
{
    if (inst->page_window)
        return inst->page_window;
    NPObject *window = nullptr;
    if (NPN_GetValue(inst->npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR)
        window = nullptr;
    if (!frame.alive()) {
        if (window)
            NPN_ReleaseObject(window);
        return nullptr;
    }
    inst->page_window = window;
    return window;
}

extern "C" bool PX_is_fullscreen(NPP npp, const char *script)
{
    if (!npp || !script)
        return false;
    PluginInstance *inst = static_cast<PluginInstance *>(npp->pdata);
    if (!inst)
        return false;
    // A browser whose table ends before the scripting entries is not asked
    // for its window object: it could take back neither the object nor a
    // result.
    if (!browser_offers_evaluation())
        return false;

    /* The page may destroy the instance (it navigates away) from within any
       call below. */
    InstanceFrame frame(inst);
    if (!frame.alive())
        return false;
    NPObject *window = page_window_of(inst, frame);
    if (!window)
        return false;

    /* The browser runs its own copy of the text: the script may remove the
       last instance, and a browser that shuts the module down with it
       would free the settings value the text comes from. */
    char *text_copy = strdup(script);
    if (!text_copy)
        return false;
    NPString text = {text_copy, static_cast<uint32_t>(strlen(text_copy))};
    NPVariant result;
    memset(&result, 0, sizeof result);
    bool evaluated = NPN_Evaluate(npp, window, &text, &result);
    free(text_copy);
    if (!evaluated)
        return false;
    if (!frame.alive()) {
        NPN_ReleaseVariantValue(&result);
        return false;
    }
    bool answer = result.type == NPVariantType_Bool && result.value.boolValue;
    NPN_ReleaseVariantValue(&result);
    return answer;
}
