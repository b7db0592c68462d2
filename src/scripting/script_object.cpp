// The scriptable object: an NPClass whose objects are bare NPObjects with
// two methods and no properties.
#include "scripting/script_object.h"

#include <stdlib.h>
#include <string.h>

#include "engine/install_info.h"
#include "browser/browser_calls.h"
#include "instance/records.h"

namespace {

// The browser declared a table that holds this entry, and filled it.
template <typename Entry>
bool browser_has(Entry NPNetscapeFuncs::*member, size_t offset)
{
    // The entry must end within the size the browser declared, so an 8-byte entry at offset 200
    // needs a size of at least 208. The size test comes first, so that an entry past the declared
    // end is never read.
    const NPNetscapeFuncs &table = browser_state.browser_funcs;
    return offset + sizeof(Entry) <= table.size && table.*member != nullptr;
}

// Takes the member and its offset from one name, so that the size test and the null test cannot
// concern different entries.
#define BROWSER_HAS(name) browser_has(&NPNetscapeFuncs::name, offsetof(NPNetscapeFuncs, name))

// What making an object and handing back its string answers needs.
bool browser_offers_objects()
{
    // memfree belongs here because script_deallocate gives each object back through it.
    return BROWSER_HAS(getstringidentifier) && BROWSER_HAS(createobject) &&
           BROWSER_HAS(memalloc) && BROWSER_HAS(memfree);
}

struct ScriptProperty {
    const char *name;
    void (*getter)(char *answer);
};

// Each getter writes into a buffer of SCRIPT_ANSWER_SIZE bytes and is not told its size, so a new
// row's getter must keep to that limit.
const ScriptProperty script_properties[] = {
    {"ClientVersion", get_client_version},
    {"Locale", get_client_language},
    {"PackageType", get_client_package_type},
};

const char pass_through_digits[] = "012345678";

const ScriptProperty *find_property(const NPString &name)
{
    if (!name.UTF8Characters)
        return nullptr;
    // An NPString carries a length and need not end in a null byte. The lengths are compared
    // first, so memcmp stays within both texts: "Local" (5) fails against "Locale" (6) before any
    // byte is compared.
    for (const ScriptProperty &row : script_properties)
        if (strlen(row.name) == name.UTF8Length &&
            memcmp(row.name, name.UTF8Characters, name.UTF8Length) == 0)
            return &row;
    return nullptr;
}

bool get_prop_value(const NPString &name, NPVariant *result)
{
    const ScriptProperty *row = find_property(name);
    if (!row)
        return false;
    char answer[SCRIPT_ANSWER_SIZE];
    // A getter that writes nothing then yields an empty string rather than stack contents.
    answer[0] = '\0';
    row->getter(answer);
    // Bounds the strlen below even if a getter filled the buffer without ending its text.
    answer[sizeof answer - 1] = '\0';
    size_t length = strlen(answer);
    // The browser releases the text with NPN_MemFree.
    char *text = static_cast<char *>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
    if (!text)
        return false;
    // The terminator is copied too, but the length handed over leaves it out: an answer of 5
    // characters takes 6 bytes and reports 5.
    memcpy(text, answer, length + 1);
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = text;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(length);
    return true;
}

bool is_pass_through()
{
    const char *id = getenv(PASS_THROUGH_VARIABLE);
    // The empty value needs its own test: strspn and strlen would both give 0 and so agree.
    return id && id[0] && strspn(id, pass_through_digits) == strlen(id);
}

// Until make_identifiers has succeeded the stored identifiers are null, and a null name would
// match them without the first test.
bool is_method(NPIdentifier name, NPIdentifier method) { return name && name == method; }

NPObject *script_allocate(NPP, NPClass *)
{
    // The browser fills in the class and the reference count.
    return static_cast<NPObject *>(NPN_MemAlloc(sizeof(NPObject)));
}

void script_deallocate(NPObject *object) { NPN_MemFree(object); }

void script_invalidate(NPObject *) {}

bool script_has_property(NPObject *, NPIdentifier) { return false; }

bool script_invoke_default(NPObject *, const NPVariant *, uint32_t, NPVariant *) { return false; }
bool script_get_property(NPObject *, NPIdentifier, NPVariant *) { return false; }
bool script_set_property(NPObject *, NPIdentifier, const NPVariant *) { return false; }
bool script_remove_property(NPObject *, NPIdentifier) { return false; }

// Objects made from this class keep pointing to it, so it has static storage. The entries are
// positional; the two nulls at the end are the optional enumerate and construct hooks.
NPClass script_class = {
    NP_CLASS_STRUCT_VERSION_CTOR,
    script_allocate,
    script_deallocate,
    script_invalidate,
    script_has_method,
    script_invoke,
    script_invoke_default,
    script_has_property,
    script_get_property,
    script_set_property,
    script_remove_property,
    nullptr,
    nullptr,
};

// Made once for the module's life; a browser that gave none is asked again
// on the next request.
bool make_identifiers()
{
    // The two identifiers are kept as a pair: either both are set or both are null.
    if (global_state.prop_value_id && global_state.pass_through_id)
        return true;
    global_state.prop_value_id = NPN_GetStringIdentifier("GetPropValue");
    global_state.pass_through_id = NPN_GetStringIdentifier("IsPassThrough");
    if (global_state.prop_value_id && global_state.pass_through_id)
        return true;
    global_state.prop_value_id = nullptr;
    global_state.pass_through_id = nullptr;
    return false;
}

} // namespace

extern "C" {

bool browser_offers_evaluation(void)
{
    return BROWSER_HAS(getvalue) && BROWSER_HAS(evaluate) && BROWSER_HAS(releasevariantvalue) &&
           BROWSER_HAS(releaseobject);
}

NPError get_script_object(NPP npp, void *value)
{
    NPObject **out = static_cast<NPObject **>(value);
    if (!out)
        return NPERR_GENERIC_ERROR;
    *out = nullptr;
    // The table is tested first because make_identifiers already calls through one of the entries
    // tested.
    if (!browser_offers_objects() || !make_identifiers())
        return NPERR_GENERIC_ERROR;
    *out = NPN_CreateObject(npp, &script_class);
    return *out ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

bool script_has_method(NPObject *, NPIdentifier name)
{
    return is_method(name, global_state.prop_value_id) ||
           is_method(name, global_state.pass_through_id);
}

bool script_invoke(NPObject *, NPIdentifier name, const NPVariant *args, uint32_t arg_count,
                   NPVariant *result)
{
    if (!result)
        return false;
    // A wrong argument count or type falls through to the false at the end, with the result left
    // untouched.
    if (is_method(name, global_state.prop_value_id) && arg_count == 1 && args &&
        args[0].type == NPVariantType_String)
        return get_prop_value(args[0].value.stringValue, result);
    if (is_method(name, global_state.pass_through_id) && arg_count == 0) {
        result->type = NPVariantType_Bool;
        // The environment is read anew on each call; nothing is cached.
        result->value.boolValue = is_pass_through();
        return true;
    }
    return false;
}

} // extern "C"
