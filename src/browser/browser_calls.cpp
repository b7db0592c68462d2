// Calls into the browser through the module's private copy of its table.
//
// The copy holds only the entries that lay within the size the browser
// declared (the rest are zero), but a declared size that ends inside an
// entry would leave part of a pointer copied; an entry therefore counts only
// when it lies wholly within the declared size and is not null.
#include "browser/browser_calls.h"

#include "browser/browser_table.h"

namespace {

template <typename Entry>
Entry browser_entry(Entry NPNetscapeFuncs::*member, size_t offset)
{
    const NPNetscapeFuncs &table = browser_state.browser_funcs;
    if (offset + sizeof(Entry) > table.size)
        return nullptr;
    return table.*member;
}

} // namespace

#define BROWSER_ENTRY(name) browser_entry(&NPNetscapeFuncs::name, offsetof(NPNetscapeFuncs, name))

extern "C" {

NPError NPN_GetValue(NPP instance, NPNVariable variable, void *value)
{
    auto entry = BROWSER_ENTRY(getvalue);
    return entry ? entry(instance, variable, value) : NPERR_GENERIC_ERROR;
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void *value)
{
    auto entry = BROWSER_ENTRY(setvalue);
    return entry ? entry(instance, variable, value) : NPERR_NO_ERROR;
}

void NPN_Status(NPP instance, const char *message)
{
    if (auto entry = BROWSER_ENTRY(status))
        entry(instance, message);
}

const char *NPN_UserAgent(NPP instance)
{
    auto entry = BROWSER_ENTRY(uagent);
    return entry ? entry(instance) : nullptr;
}

void *NPN_MemAlloc(uint32_t size)
{
    auto entry = BROWSER_ENTRY(memalloc);
    return entry ? entry(size) : nullptr;
}

void NPN_MemFree(void *ptr)
{
    if (auto entry = BROWSER_ENTRY(memfree))
        entry(ptr);
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8 *name)
{
    auto entry = BROWSER_ENTRY(getstringidentifier);
    return entry ? entry(name) : nullptr;
}

NPObject *NPN_CreateObject(NPP npp, NPClass *aClass)
{
    auto entry = BROWSER_ENTRY(createobject);
    return entry ? entry(npp, aClass) : nullptr;
}

bool NPN_Evaluate(NPP npp, NPObject *obj, NPString *script, NPVariant *result)
{
    auto entry = BROWSER_ENTRY(evaluate);
    return entry ? entry(npp, obj, script, result) : false;
}

void NPN_ReleaseObject(NPObject *obj)
{
    if (auto entry = BROWSER_ENTRY(releaseobject))
        entry(obj);
}

void NPN_ReleaseVariantValue(NPVariant *variant)
{
    if (auto entry = BROWSER_ENTRY(releasevariantvalue))
        entry(variant);
}

void NPN_Version(int *plugin_major, int *plugin_minor, int *netscape_major, int *netscape_minor)
{
    *plugin_major = 0;
    *plugin_minor = 19;
    *netscape_major = browser_state.browser_funcs.version >> 8;
    *netscape_minor = browser_state.browser_funcs.version & 0xFF;
}

} // extern "C"
