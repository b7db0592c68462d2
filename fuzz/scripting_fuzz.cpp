// The scriptable object as a page script reaches it: a sequence of calls
// chosen by the input (make an object, hasMethod, invoke with any
// identifier and any arguments, change TARVIK_SESSION_ID or the version
// file, make the browser's allocations fail, release an object), under a
// browser table of a size the input declares, through a browser of the target's own that
// interns identifiers and counts objects and blocks. A call that is
// handled must give the answer of its method; any other call must return
// false and leave its result untouched. Every argument string is exactly
// as long as it says, without a terminator, so a read past it is caught.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/install_info.h"
#include "engine/locate.h"
#include "instance/records.h"
#include "scripting/script_object.h"
#include "support/fuzz_support.h"

namespace {

// Written afresh at the start of every input, so a version file that an earlier input replaced in
// step 4 does not carry over.
const char default_version_file[] = "ID_VERSION=7.2.1000\nLANGUAGE=de\nINFO_FILE=Debian\n";
// Runs parallel to property_getters: index i names the property whose text property_getters[i]
// writes. named_property returns that shared index, so the two arrays must keep the same order and
// length.
const char *const property_names[] = {"ClientVersion", "Locale", "PackageType"};
void (*const property_getters[])(char *) = {get_client_version, get_client_language,
                                            get_client_package_type};

// --- the browser ---------------------------------------------------------------
std::set<std::string> identifiers;
bool browser_gives_identifiers = true;
// Goes up in browser_create_object and down when a count reaches zero. It is not reset between
// inputs, as each one must end with it at 0.
long live_objects = 0;

// The identifier is the address of the interned string. A std::set keeps its nodes in place as it
// grows, so the same name gives the same pointer for the life of the process.
NPIdentifier browser_identifier(const NPUTF8 *name)
{
    if (!name || !browser_gives_identifiers)
        return nullptr;
    return const_cast<std::string *>(&*identifiers.insert(name).first);
}

// Shares the set with browser_identifier but ignores browser_gives_identifiers, so the input can
// still name a method while the browser refuses identifiers to the module.
NPIdentifier identifier_of(const char *name)
{
    return const_cast<std::string *>(&*identifiers.insert(name).first);
}

// The new object carries one reference, which belongs to the caller. A failed allocation is not
// counted, so live_objects covers only objects that must later be released.
NPObject *browser_create_object(NPP npp, NPClass *object_class)
{
    NPObject *object = object_class->allocate ? object_class->allocate(npp, object_class)
                                              : static_cast<NPObject *>(malloc(sizeof(NPObject)));
    if (!object)
        return nullptr;
    object->_class = object_class;
    object->referenceCount = 1;
    live_objects++;
    return object;
}

void browser_release_object(NPObject *object)
{
    if (!object || --object->referenceCount > 0)
        return;
    live_objects--;
    if (object->_class->deallocate)
        object->_class->deallocate(object);
    else
        free(object);
}

// Strings go back through memfree and objects lose one reference; the other types own nothing.
// Setting the type to Void makes a second release of the same variant harmless.
void browser_release_variant(NPVariant *variant)
{
    NPNetscapeFuncs table = fuzz_browser_table();
    if (variant->type == NPVariantType_String)
        table.memfree(const_cast<NPUTF8 *>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        browser_release_object(variant->value.objectValue);
    variant->type = NPVariantType_Void;
}

// Every replaced entry is filled in whatever the size says; only the declared size tells the
// module how far the table reaches. The whole-table assignment has to come first, since it would
// overwrite the size and the four functions set after it.
void install_browser(uint16_t size)
{
    fuzz_install_browser();
    NPNetscapeFuncs &table = browser_state.browser_funcs;
    table = fuzz_browser_table();
    table.size = size;
    table.getstringidentifier = browser_identifier;
    table.createobject = browser_create_object;
    table.releaseobject = browser_release_object;
    table.releasevariantvalue = browser_release_variant;
}

// --- the calls -----------------------------------------------------------------
struct Arguments {
    // String variants point into the blocks held by strings, so they are valid only as long as
    // this Arguments lives. Moving it moves the pointers, not the characters.
    std::vector<NPVariant> variants;
    std::vector<std::unique_ptr<char[]>> strings; // each exactly its length, no terminator
    // Makes call_invoke pass a null array while the count keeps its value.
    bool null_array = false;
};

// Cases 0 and 1 are the two methods, case 2 is an interned name that is a property and no method,
// and case 4 is free text that may spell either. The last case gives a value from 1 to 256, so it
// does not overlap with the null of case 3.
NPIdentifier choose_identifier(FuzzBytes &in)
{
    switch (in.below(6)) {
    case 0: return identifier_of("GetPropValue");
    case 1: return identifier_of("IsPassThrough");
    case 2: return identifier_of(property_names[in.below(3)]);
    case 3: return nullptr;
    case 4: return identifier_of(in.until('\n').c_str());
    default: return reinterpret_cast<NPIdentifier>(static_cast<uintptr_t>(in.byte()) + 1); // never a real one
    }
}

void add_string(Arguments &args, NPVariant &variant, FuzzBytes &in)
{
    std::string text;
    size_t choice = in.below(5);
    if (choice < 3)
        text = property_names[choice];
    else if (choice == 3)
        text = in.until('\n');
    variant.type = NPVariantType_String;
    if (choice == 4) {
        // No characters at all, whatever the length says.
        variant.value.stringValue.UTF8Characters = nullptr;
        variant.value.stringValue.UTF8Length = static_cast<uint32_t>(in.below(20));
        return;
    }
    // An empty text keeps a non-null pointer with length 0, which is a different case from the
    // null pointer of choice 4.
    std::unique_ptr<char[]> chars(new char[text.size() ? text.size() : 1]);
    memcpy(chars.get(), text.data(), text.size());
    variant.value.stringValue.UTF8Characters = chars.get();
    variant.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    args.strings.push_back(std::move(chars));
}

// The low two bits of the shape byte give 0 to 3 arguments and the top bit asks for a null array.
// For example, 0x82 makes two arguments, but the call gets a null array with count 2. An object
// argument is borrowed: no reference is taken and none is released.
Arguments choose_arguments(FuzzBytes &in, NPObject *some_object)
{
    Arguments args;
    uint8_t shape = in.byte();
    args.null_array = shape & 0x80;
    args.variants.resize(shape & 3);
    for (NPVariant &variant : args.variants) {
        memset(&variant, 0, sizeof variant);
        switch (in.below(8)) {
        case 0: variant.type = NPVariantType_Void; break;
        case 1: variant.type = NPVariantType_Null; break;
        case 2: variant.type = NPVariantType_Bool; variant.value.boolValue = in.byte() & 1; break;
        case 3: variant.type = NPVariantType_Int32; variant.value.intValue = in.byte(); break;
        case 4: variant.type = NPVariantType_Double; variant.value.doubleValue = in.byte() / 3.0; break;
        case 5: add_string(args, variant, in); break;
        case 6: variant.type = NPVariantType_Object; variant.value.objectValue = some_object; break;
        default: variant.type = static_cast<NPVariantType>(0x7FFFFFFF); break;
        }
    }
    return args;
}

// Works the answer out from the environment at each call, because step 3 may have changed it.
// Unset and empty both give false, and a single character outside the accepted range is enough for
// false.
bool pass_through_expected()
{
    const char *id = getenv(PASS_THROUGH_VARIABLE);
    if (!id || !*id)
        return false;
    for (const char *c = id; *c; c++)
        if (*c < '0' || *c > '8')
            return false;
    return true;
}

// The property a GetPropValue argument names exactly; -1 for none.
int named_property(const NPVariant &arg)
{
    const NPString &name = arg.value.stringValue;
    if (arg.type != NPVariantType_String || !name.UTF8Characters)
        return -1;
    // The length is compared first, so memcmp reads no more than the characters the argument has;
    // the text has no terminator. A prefix such as "Local" has length 5 against 6 and does not
    // match.
    for (int i = 0; i < 3; i++)
        if (strlen(property_names[i]) == name.UTF8Length &&
            memcmp(property_names[i], name.UTF8Characters, name.UTF8Length) == 0)
            return i;
    return -1;
}

void call_invoke(FuzzBytes &in, NPObject *object, bool allocation_fails)
{
    NPIdentifier name = choose_identifier(in);
    Arguments args = choose_arguments(in, object);
    const NPVariant *arg_array = args.null_array || args.variants.empty() ? nullptr : args.variants.data();
    uint32_t count = static_cast<uint32_t>(args.variants.size());

    NPVariant result;
    // A fixed pattern in every byte, so that memcmp against the copy shows any write to the result
    // of an unhandled call.
    memset(&result, 0xA5, sizeof result);
    NPVariant untouched = result;
    // With no object made yet, script_invoke is called directly with a null object, and the same
    // rules are expected to hold.
    NPClass *object_class = object ? object->_class : nullptr;
    bool handled = object_class ? object_class->invoke(object, name, arg_array, count, &result)
                                : script_invoke(nullptr, name, arg_array, count, &result);

    // The test of name matters: both ids are null at the start of an input, and a null identifier
    // would otherwise count as a match.
    bool is_get = name && name == global_state.prop_value_id;
    bool is_pass = name && name == global_state.pass_through_id;
    int property = is_get && count == 1 && arg_array ? named_property(arg_array[0]) : -1;
    // A GetPropValue that cannot allocate its text must be reported as unhandled. IsPassThrough
    // answers with a boolean and is expected to succeed even then.
    if (property >= 0 && !allocation_fails) {
        FUZZ_CHECK(handled, "GetPropValue(%s) not handled", property_names[property]);
    } else if (is_pass && count == 0) {
        FUZZ_CHECK(handled, "IsPassThrough() not handled");
    } else {
        FUZZ_CHECK(!handled, "a call that is neither method was handled");
    }
    if (!handled) {
        FUZZ_CHECK(memcmp(&result, &untouched, sizeof result) == 0, "an unhandled call set its result");
        return;
    }
    if (is_pass) {
        FUZZ_CHECK(result.type == NPVariantType_Bool && result.value.boolValue == pass_through_expected(),
                   "IsPassThrough gave the wrong answer");
        return;
    }
    // Past the checks above, a handled call that is not IsPassThrough has property at 0 or more,
    // so it can index both arrays below.
    FUZZ_CHECK(result.type == NPVariantType_String, "GetPropValue gave type %d", result.type);
    const NPString &text = result.value.stringValue;
    FUZZ_CHECK(text.UTF8Characters && text.UTF8Characters[text.UTF8Length] == '\0' &&
                   strlen(text.UTF8Characters) == text.UTF8Length,
               "GetPropValue's text is not a text of its length");
    char expected[SCRIPT_ANSWER_SIZE];
    property_getters[property](expected);
    FUZZ_CHECK(strcmp(expected, text.UTF8Characters) == 0, "GetPropValue(%s) gave \"%s\", not \"%s\"",
               property_names[property], text.UTF8Characters, expected);
    // The answer's characters belong to the caller; without this release the block count at the
    // end of the input would not be zero.
    browser_release_variant(&result);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    install_browser(NP_BROWSER_FUNCS_COPY_SIZE);
    remember_engine_path((fuzz_dir() + "/orxeng").c_str());
    return 0;
}

// Resets the state shared with the module, runs up to 64 steps chosen by the input, then releases
// what is left and checks that no object or block remains.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzBytes in{data, size};
    // Each input begins as a freshly loaded module would, with a table of
    // one of the sizes a browser may declare.
    static const uint16_t sizes[] = {NP_BROWSER_FUNCS_COPY_SIZE, NP_BROWSER_FUNCS_COPY_SIZE,
                                     NP_BROWSER_FUNCS_MIN_SIZE, offsetof(NPNetscapeFuncs, createobject),
                                     offsetof(NPNetscapeFuncs, memfree), 0};
    uint16_t table_size = sizes[in.below(sizeof sizes / sizeof sizes[0])];
    install_browser(table_size);
    bool no_memory = table_size < NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, memalloc);
    global_state.prop_value_id = nullptr;
    global_state.pass_through_id = nullptr;
    browser_gives_identifiers = true;
    unsetenv(PASS_THROUGH_VARIABLE);
    fuzz_write_file("pkginf/Ver.core.", reinterpret_cast<const uint8_t *>(default_version_file),
                    sizeof default_version_file - 1);
    // -1 stands for no limit and 0 for failing at once.
    long allocations_left = -1;
    fuzz_fail_allocations_after(-1);

    NPP_t instance = {};
    std::vector<NPObject *> objects;
    for (int step = 0; step < 64 && !in.empty(); step++) {
        // Stays null until an object exists; steps 1 and 2 then call the script functions
        // directly.
        NPObject *object = objects.empty() ? nullptr : objects[in.below(objects.size())];
        switch (in.below(8)) {
        case 0: {
            NPObject *made = nullptr;
            NPError error = get_script_object(&instance, &made);
            // Creation may fail, for lack of memory or because the declared table is too short,
            // but the error and the pointer must agree.
            FUZZ_CHECK((error == NPERR_NO_ERROR) == (made != nullptr), "error %d with object %p", error,
                       static_cast<void *>(made));
            if (made)
                objects.push_back(made);
            FUZZ_CHECK(get_script_object(&instance, nullptr) == NPERR_GENERIC_ERROR,
                       "no place for the object, yet no error");
            break;
        }
        case 1: {
            NPIdentifier name = choose_identifier(in);
            bool has = object ? object->_class->hasMethod(object, name) : script_has_method(nullptr, name);
            bool expected = name && (name == global_state.prop_value_id || name == global_state.pass_through_id);
            FUZZ_CHECK(has == expected, "hasMethod gave %d", has);
            break;
        }
        case 2:
            // Allocation counts as failing either when the declared table ends before memalloc or
            // when step 5 has switched failures on.
            call_invoke(in, object, no_memory || allocations_left == 0);
            break;
        case 3:
            if (in.byte() & 1)
                unsetenv(PASS_THROUGH_VARIABLE);
            else
                setenv(PASS_THROUGH_VARIABLE, in.until('\n').c_str(), 1);
            break;
        case 4: {
            std::string file = in.take(in.below(200));
            fuzz_write_file("pkginf/Ver.core.", reinterpret_cast<const uint8_t *>(file.data()), file.size());
            break;
        }
        case 5:
            // Allocations only happen in object making and GetPropValue; the
            // count is kept here to know when one must fail.
            allocations_left = in.byte() & 1 ? 0 : -1;
            fuzz_fail_allocations_after(allocations_left);
            break;
        case 6:
            browser_gives_identifiers = in.byte() & 1;
            break;
        default:
            if (object) {
                browser_release_object(object);
                // One released reference takes one entry out of the list, so the loop after the
                // steps does not release it again.
                objects.erase(std::find(objects.begin(), objects.end(), object));
            }
            break;
        }
    }
    for (NPObject *object : objects)
        browser_release_object(object);
    // Lifts the failure setting, so it does not outlast this input.
    fuzz_fail_allocations_after(-1);
    FUZZ_CHECK(live_objects == 0, "%ld objects left", live_objects);
    FUZZ_CHECK(fuzz_live_blocks() == 0, "%ld blocks of the browser not given back", fuzz_live_blocks());
    return 0;
}
