// The object page scripts call: GetPropValue for facts about the installed
// engine and IsPassThrough for the pass-through session test. The objects
// keep no state and know no instance, so a browser may keep and call one
// after its instance has gone.
#ifndef NPORX_SCRIPT_OBJECT_H
#define NPORX_SCRIPT_OBJECT_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PASS_THROUGH_VARIABLE "TARVIK_SESSION_ID"
/* Size of the buffer the property getters write into. */
#define SCRIPT_ANSWER_SIZE 2052

/* Stores a new scriptable object (an NPObject *) into value. The browser
   gets the object's only reference. NPERR_GENERIC_ERROR, with null stored,
   when the browser cannot make one. */
NPError get_script_object(NPP npp, void *value);

bool script_has_method(NPObject *object, NPIdentifier name);
bool script_invoke(NPObject *object, NPIdentifier name, const NPVariant *args, uint32_t arg_count,
                   NPVariant *result);

/* True when the browser's table holds every scripting entry that the
   page evaluation calls (the window object is released with one of them). */
bool browser_offers_evaluation(void);

#ifdef __cplusplus
}
#endif

#endif
