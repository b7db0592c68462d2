/*
 * Loads an NPAPI plug-in library and gives it a browser function table whose entries answer from,
 * and record into, the one global browser_record. Loading runs from an optional private copy
 * through dlopen to the lookup of the entry points, after which the plug-in calls back through the
 * table. Memory blocks are counted on allocation and release, and objects by their references, so
 * the record shows what is still held. Hooks in the record, when set, take over the window object
 * and script evaluation. The display and application context must be in the record before the
 * plug-in asks for them.
 */
#include "npbrowser.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <set>

// The table's functions read and change this without a lock, so calls must not overlap between
// threads.
BrowserRecord browser_record;

// --- loading --------------------------------------------------------------

bool plugin_load(LoadedPlugin *plugin, const std::string &so_path, std::string *error)
{
    plugin->path = so_path;
    plugin->handle = dlopen(so_path.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (!plugin->handle) {
        // dlerror is read at once because a later dl call can replace its message.
        if (error)
            *error = dlerror();
        return false;
    }
    plugin->get_mime_description =
        reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(plugin->handle, "NP_GetMIMEDescription"));
    plugin->get_value = reinterpret_cast<NP_GetValueFunc>(dlsym(plugin->handle, "NP_GetValue"));
    plugin->initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(plugin->handle, "NP_Initialize"));
    plugin->shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(plugin->handle, "NP_Shutdown"));
    // All four are required. Otherwise the library is closed again and the handle cleared, so
    // plugin_unload will not close it a second time.
    if (!plugin->get_mime_description || !plugin->get_value || !plugin->initialize ||
        !plugin->shutdown) {
        if (error)
            *error = "an NP_ entry point is missing in " + so_path;
        dlclose(plugin->handle);
        plugin->handle = nullptr;
        return false;
    }
    return true;
}

static bool copy_file(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
        close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        // A short write counts as a failure too, so a full disk cannot pass for a complete copy.
        if (n < 0 || write(out, buffer, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    // Some file systems report a failed write only at close.
    if (close(out) != 0)
        ok = false;
    return ok;
}

// Opening the same file twice with dlopen gives the library already loaded, with its static data
// as it was left. A copy is a different file and so gets fresh data.
bool plugin_load_copy(LoadedPlugin *plugin, const std::string &so_path, std::string *error)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nporx-plugin-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
    // buffer.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        if (error)
            *error = "mkdtemp failed";
        return false;
    }
    plugin->dir = name.data();
    std::string copy = plugin->dir + "/nporx.so";
    if (!copy_file(so_path, copy)) {
        if (error)
            *error = "cannot copy " + so_path;
        rmdir(plugin->dir.c_str());
        plugin->dir.clear();
        return false;
    }
    if (!plugin_load(plugin, copy, error)) {
        // The file goes before the folder, since rmdir removes only an empty one.
        unlink(copy.c_str());
        rmdir(plugin->dir.c_str());
        plugin->dir.clear();
        return false;
    }
    return true;
}

// Can be called again or after a failed load. The folder is empty for a library loaded in place,
// so the original file is never deleted. The entry-point pointers keep their old values and must
// not be called afterwards.
void plugin_unload(LoadedPlugin *plugin)
{
    if (plugin->handle)
        dlclose(plugin->handle);
    plugin->handle = nullptr;
    if (!plugin->dir.empty()) {
        unlink((plugin->dir + "/nporx.so").c_str());
        rmdir(plugin->dir.c_str());
        plugin->dir.clear();
    }
}

void *plugin_symbol(const LoadedPlugin *plugin, const char *name)
{
    return plugin->handle ? dlsym(plugin->handle, name) : nullptr;
}

// --- the browser table ------------------------------------------------------

static std::set<std::string> &identifier_pool()
{
    // Set elements keep their address as others are added, so a pointer to a stored name stays
    // valid. browser_reset leaves the pool alone, and identifiers outlive it.
    static std::set<std::string> pool;
    return pool;
}

// A browser that has ended has no functions left to call: a plug-in that
// calls one then would crash a real browser at its exit.
static void check_not_gone(const char *entry)
{
    if (!browser_record.gone)
        return;
    // Written and flushed first because abort ends the process without returning here.
    std::fprintf(stderr, "late-call: %s\n", entry);
    std::fflush(stderr);
    abort();
}

static void browser_status(NPP, const char *message)
{
    check_not_gone("status");
    // A null message is recorded as an empty text, so the list still counts the call.
    browser_record.status_texts.emplace_back(message ? message : "");
    if (browser_record.print_status) {
        std::printf("status: \"%s\"\n", message ? message : "");
        std::fflush(stdout);
    }
}

static const char *browser_user_agent(NPP)
{
    // The pointer leads into the record's own string. It holds until user_agent is changed or the
    // record is reset, and the plug-in must not free it.
    return browser_record.user_agent_null ? nullptr : browser_record.user_agent.c_str();
}

static void *browser_mem_alloc(uint32_t size)
{
    check_not_gone("memalloc");
    // Counted before the failure tests, so refused calls are numbered too. With alloc_fail_call 3,
    // the third call fails and the fourth goes on normally.
    browser_record.alloc_calls++;
    if (browser_record.alloc_calls == browser_record.alloc_fail_call)
        return nullptr;
    // With alloc_countdown 2, two calls succeed and bring it to 0, and from then on the calls
    // fail. A negative value is never counted down.
    if (browser_record.alloc_countdown == 0)
        return nullptr;
    if (browser_record.alloc_countdown > 0)
        browser_record.alloc_countdown--;
    // malloc(0) may return null, which the plug-in would take for lack of memory, so at least one
    // byte is requested.
    void *block = malloc(size ? size : 1);
    if (block)
        browser_record.live_blocks++;
    return block;
}

static void browser_mem_free(void *block)
{
    check_not_gone("memfree");
    if (!block)
        return;
    // Blocks must come from browser_mem_alloc, or the count drifts. Null returns earlier and is
    // not counted.
    browser_record.live_blocks--;
    free(block);
}

static NPObject *retain_object(NPObject *object);

// The variable decides what type value points to. On an error the target is left unwritten.
static NPError browser_get_value(NPP npp, NPNVariable variable, void *value)
{
    check_not_gone("getvalue");
    switch (variable) {
    case NPNVxDisplay:
        if (!browser_record.display)
            return NPERR_GENERIC_ERROR;
        *static_cast<Display **>(value) = browser_record.display;
        return NPERR_NO_ERROR;
    case NPNVxtAppContext:
        if (!browser_record.app_context)
            return NPERR_GENERIC_ERROR;
        *static_cast<XtAppContext *>(value) = browser_record.app_context;
        return NPERR_NO_ERROR;
    case NPNVWindowNPObject:
        if (!browser_record.window_object_available)
            return NPERR_GENERIC_ERROR;
        // The hook returns an object it has already retained, so no reference is added here. The
        // built-in object below is retained first. Either way the caller owns one reference.
        if (browser_record.window_object_hook) {
            NPObject *window = browser_record.window_object_hook(npp);
            if (!window)
                return NPERR_GENERIC_ERROR;
            *static_cast<NPObject **>(value) = window;
            return NPERR_NO_ERROR;
        }
        *static_cast<NPObject **>(value) = retain_object(browser_window_object());
        return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
        *static_cast<NPBool *>(value) = 1;
        return NPERR_NO_ERROR;
    case NPNVSupportsXEmbedBool:
        *static_cast<NPBool *>(value) = 0;
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

// The request is only recorded and reported as successful; nothing in the host changes because of
// it.
static NPError browser_set_value(NPP, NPPVariable variable, void *value)
{
    check_not_gone("setvalue");
    long word = value ? static_cast<long>(*static_cast<int *>(value)) : -1;
    browser_record.set_values.emplace_back(static_cast<int>(variable), word);
    return NPERR_NO_ERROR;
}

static NPIdentifier browser_get_string_identifier(const NPUTF8 *name)
{
    if (!name)
        return nullptr;
    // Inserting a known name yields the stored element, so the same name gives the same pointer
    // and identifiers can be compared by address.
    auto it = identifier_pool().insert(name).first;
    return const_cast<char *>(it->c_str());
}

static NPObject *browser_create_object(NPP npp, NPClass *klass)
{
    if (!klass)
        return nullptr;
    // A class with its own allocate can return a larger structure that begins with an NPObject.
    // The plain malloc matches the free in browser_release_object.
    NPObject *object = klass->allocate ? klass->allocate(npp, klass)
                                       : static_cast<NPObject *>(malloc(sizeof(NPObject)));
    if (!object)
        return nullptr;
    object->_class = klass;
    // The first reference belongs to the caller. Class and count are set after allocate, whatever
    // it put there.
    object->referenceCount = 1;
    browser_record.live_objects++;
    return object;
}

static NPObject *retain_object(NPObject *object)
{
    if (object)
        object->referenceCount++;
    return object;
}

static void browser_release_object(NPObject *object)
{
    check_not_gone("releaseobject");
    if (!object || object->referenceCount == 0)
        return;
    // An object created and retained once has count 2: the first release leaves 1, the second
    // reaches 0 and deallocates it.
    if (--object->referenceCount > 0)
        return;
    browser_record.live_objects--;
    if (object->_class && object->_class->deallocate)
        object->_class->deallocate(object);
    else
        free(object);
}

static bool browser_evaluate(NPP npp, NPObject *object, NPString *script, NPVariant *result)
{
    check_not_gone("evaluate");
    // Recorded before the outcome is known, so scripts that fail are listed as well.
    browser_record.evaluated_scripts.emplace_back(
        script && script->UTF8Characters ? std::string(script->UTF8Characters, script->UTF8Length)
                                         : std::string());
    if (browser_record.evaluate_hook)
        return browser_record.evaluate_hook(npp, object, script, result);
    if (!browser_record.evaluate_succeeds)
        return false;
    *result = browser_record.evaluate_result;
    if (result->type == NPVariantType_String) {
        const NPString &s = browser_record.evaluate_result.value.stringValue;
        // The plug-in will release the result through the table, so the text has to be a block
        // from this allocator. It therefore counts as an allocation and is subject to the forced
        // failures. Five bytes of text take six, as the length leaves out the terminator.
        char *copy = static_cast<char *>(browser_mem_alloc(s.UTF8Length + 1));
        if (copy) {
            memcpy(copy, s.UTF8Characters, s.UTF8Length);
            copy[s.UTF8Length] = '\0';
        }
        result->value.stringValue.UTF8Characters = copy;
    } else if (result->type == NPVariantType_Object) {
        // Releasing the variant drops a reference, so one is added for the caller.
        retain_object(result->value.objectValue);
    }
    return true;
}

static void browser_release_variant_value(NPVariant *variant)
{
    check_not_gone("releasevariantvalue");
    if (!variant)
        return;
    if (variant->type == NPVariantType_String)
        browser_mem_free(const_cast<NPUTF8 *>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        browser_release_object(variant->value.objectValue);
    // Marking the variant void makes a second release harmless.
    variant->type = NPVariantType_Void;
}

// Only the version is set. The function pointers stay null, so this window has no methods or
// properties.
static NPClass window_class = {NP_CLASS_STRUCT_VERSION_CTOR};

NPObject *browser_window_object()
{
    // A static object that is never deallocated: its count only shows
    // whether the plug-in balanced its references.
    static NPObject window = {&window_class, 1};
    return &window;
}

void browser_reset()
{
    browser_record = BrowserRecord();
    // The window object is static and not part of the record, so its count is reset separately.
    browser_window_object()->referenceCount = 1;
}

void browser_fill_table(NPNetscapeFuncs *table, uint16_t declared_size)
{
    // Clears the full structure whatever declared_size says, so the caller must provide a whole
    // table. Entries not assigned below stay null, and a smaller declared size only makes the
    // table claim to be shorter.
    memset(table, 0, sizeof *table);
    table->size = declared_size;
    table->version = 27;
    table->status = browser_status;
    table->uagent = browser_user_agent;
    table->memalloc = browser_mem_alloc;
    table->memfree = browser_mem_free;
    table->getvalue = browser_get_value;
    table->setvalue = browser_set_value;
    table->getstringidentifier = browser_get_string_identifier;
    table->createobject = browser_create_object;
    table->retainobject = retain_object;
    table->releaseobject = browser_release_object;
    table->evaluate = browser_evaluate;
    table->releasevariantvalue = browser_release_variant_value;
}

void browser_free_saved(NPSavedData *saved)
{
    if (!saved)
        return;
    // The buffer pointer is read from the record, so the record goes last. Both must come from the
    // table's memalloc, and the caller has to drop its own pointer.
    browser_mem_free(saved->buf);
    browser_mem_free(saved);
}
