// Evaluation of a page expression: the full-screen test of full-page launches.
#include "scripting/page_eval.h"

#include <string.h>

#include "plugin/browser_calls.h"
#include "plugin/instance_guard.h"
#include "plugin/plugin.h"
#include "scripting/script_object.h"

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
    if (!inst->page_window) {
        if (NPN_GetValue(npp, NPNVWindowNPObject, &inst->page_window) != NPERR_NO_ERROR)
            inst->page_window = nullptr;
        if (!inst->page_window)
            return false;
    }

    /* The page script may destroy the instance (it navigates away). */
    InstanceFrame frame(inst);
    NPString text = {script, static_cast<uint32_t>(strlen(script))};
    NPVariant result;
    memset(&result, 0, sizeof result);
    if (!NPN_Evaluate(npp, inst->page_window, &text, &result))
        return false;
    if (!frame.alive()) {
        NPN_ReleaseVariantValue(&result);
        return false;
    }
    bool answer = result.type == NPVariantType_Bool && result.value.boolValue;
    NPN_ReleaseVariantValue(&result);
    return answer;
}
