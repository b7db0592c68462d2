// Calls into the browser. Every other part of the plug-in calls the browser
// only through these wrappers; each one calls through the module's private
// copy of the browser table and does nothing (returning the neutral value)
// when its entry is empty or lies beyond the size the browser declared.
#ifndef NPORX_BROWSER_CALLS_H
#define NPORX_BROWSER_CALLS_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

NPError NPN_GetValue(NPP instance, NPNVariable variable, void *value);
NPError NPN_SetValue(NPP instance, NPPVariable variable, void *value);
void NPN_Status(NPP instance, const char *message);
const char *NPN_UserAgent(NPP instance);
void *NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void *ptr);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8 *name);
NPObject *NPN_CreateObject(NPP npp, NPClass *aClass);
bool NPN_Evaluate(NPP npp, NPObject *obj, NPString *script, NPVariant *result);
void NPN_ReleaseObject(NPObject *obj);
void NPN_ReleaseVariantValue(NPVariant *variant);
void NPN_Version(int *plugin_major, int *plugin_minor, int *netscape_major, int *netscape_minor);

#ifdef __cplusplus
}
#endif

#endif
