// The library's face towards the browser: the entry points it looks up by
// name, the exchange of the two function tables, module start-up and
// shut-down, and the name, description and MIME type of the plug-in.
#include "plugin/entry.h"

#include <stdlib.h>
#include <string.h>

#include <cstdio>

#include "engine/locate.h"
#include "browser/browser_calls.h"
#include "persistence/checksum.h"
#include "browser/identity.h"
#include "instance/instance_guard.h"
#include "plugin/instance.h"
#include "instance/records.h"
#include "plugin/stream.h"
#include "plugin/window.h"
#include "scripting/script_object.h"
#include "session/transitions.h"
#include "settings/config.h"

GlobalState global_state;

extern "C" {

int STREAMBUFSIZE = 0x0FFFFFFF;
const char *version_info = BUILD_STAMP;

const char display_name[] = DISPLAY_NAME;
const char plugin_version[] = NPORX_VERSION;

} // extern "C"

// Texts ended by a zero byte each, the whole ended by an empty text; the
// literal's own terminator supplies the second zero of the end.
static const char identification_list[] = "@(#)" DISPLAY_NAME "\0"
                                          "@(#)Version " NPORX_VERSION "\0"
                                          "@(#)NPAPI plug-in for X11 browsers\0"
                                          "@(#)Copyright the nporx developers\0";

static const char konqueror3_marker[] = "Konqueror/3";
static const char *const settings_file = SETTINGS_FILE;

// NP_Initialize calls that succeeded, less the NP_Shutdown calls that
// balanced them: the module is started while this is above 0. Some browsers
// initialize once per instance and shut down as often, the first shut-down
// while other instances still live; the module's state lasts until the last.
static int start_count;

static void release_private_copies(void);

extern "C" {

const char *NP_GetMIMEDescription(void) { return NPP_GetMIMEDescription(); }

NPError NP_GetValue(void *future, NPPVariable variable, void *value)
{
    return NPP_GetValue(static_cast<NPP>(future), variable, value);
}

static void fill_plugin_table(NPPluginFuncs *plugin_table)
{
    plugin_table->size = NP_PLUGIN_FUNCS_MIN_SIZE;
    plugin_table->version = PLUGIN_TABLE_VERSION;
    plugin_table->newp = Private_New;
    plugin_table->destroy = Private_Destroy;
    plugin_table->setwindow = Private_SetWindow;
    plugin_table->newstream = Private_NewStream;
    plugin_table->destroystream = Private_DestroyStream;
    plugin_table->asfile = Private_StreamAsFile;
    plugin_table->writeready = Private_WriteReady;
    plugin_table->write = Private_Write;
    plugin_table->print = Private_Print;
    plugin_table->getvalue = NPP_GetValue;
    plugin_table->event = nullptr;
    plugin_table->javaClass = nullptr;
    /* urlnotify and setvalue stay as the browser passed them. */
}

NPError NP_Initialize(NPNetscapeFuncs *browser_table, NPPluginFuncs *plugin_table)
{
    if (!browser_table || !plugin_table)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if (plugin_table->size < NP_PLUGIN_FUNCS_MIN_SIZE)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if (browser_table->size < NP_BROWSER_FUNCS_MIN_SIZE)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browser_table->version >> 8) != 0)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;

    /* Started already (a browser that initializes once per instance): the
       call only counts, and the module keeps the table and the state its
       instances work with. */
    if (start_count > 0) {
        fill_plugin_table(plugin_table);
        start_count++;
        return NPERR_NO_ERROR;
    }

    size_t copy_size = browser_table->size < NP_BROWSER_FUNCS_COPY_SIZE
                           ? browser_table->size
                           : NP_BROWSER_FUNCS_COPY_SIZE;
    memset(&browser_state.browser_funcs, 0, sizeof browser_state.browser_funcs);
    memcpy(&browser_state.browser_funcs, browser_table, copy_size);
    browser_state.browser_funcs.size = static_cast<uint16_t>(copy_size);
    fill_plugin_table(plugin_table);

    NPError err = NPP_Initialize();
    if (err == NPERR_NO_ERROR)
        start_count = 1;
    return err;
}

NPError NP_Shutdown(void)
{
    /* Unbalanced (never started, or shut down already): the browser, X and
       the lock file are left alone; only the module's own heap copies go. */
    if (start_count == 0) {
        release_private_copies();
        return NPERR_NO_ERROR;
    }
    /* Instances started by the other NP_Initialize calls may still live. */
    if (--start_count > 0)
        return NPERR_NO_ERROR;
    NPP_Shutdown();
    return NPERR_NO_ERROR;
}

const char *NPP_GetMIMEDescription(void) { return MIME_DESCRIPTION; }

} // extern "C"

// What the module holds on its own heap, not the browser's: the engine path
// (a description query caches it even before start-up and after shut-down)
// and the identification copies, which are never read. They go at
// shut-down and at unload, so that the library leaves none behind.
static void release_private_copies(void)
{
    free(global_state.engine_path_cache);
    global_state.engine_path_cache = nullptr;
    free(global_state.ident_list_copy);
    global_state.ident_list_copy = nullptr;
    free(global_state.build_stamp_copy);
    global_state.build_stamp_copy = nullptr;
}

// A browser that scans its plug-ins loads the library, asks for the MIME
// type and the description (which runs the engine search) and unloads it
// without ever starting it. The unload calls neither the browser nor Xt: it
// may come at the browser's exit, without NP_Shutdown, when the browser's
// functions and its toolkit are gone.
__attribute__((destructor)) static void release_at_unload(void) { release_private_copies(); }

// The user-agent copy and the settings values: taken by every start-up,
// released by shut-down, each exactly once.
static void release_module_copies(void)
{
    if (browser_state.ua_copy) {
        NPN_MemFree(browser_state.ua_copy);
        browser_state.ua_copy = nullptr;
    }
    Release_config(plugin_params, plugin_param_values);
}

extern "C" {

// Reads the settings file "config/plugin.ini" of the engine's folder. The
// path replaces the engine's file name in the work buffer; a folder so long
// that the name no longer fits is not read at all rather than cut.
static void read_settings(char *work)
{
    /* Without an engine folder the name would be taken relative to the
       browser's working directory, whose files are nobody's settings (and
       the full-screen test is page script). */
    if (!engine_installed() || global_state.engine_dir_prefix_len <= 0)
        return;
    size_t prefix = static_cast<size_t>(global_state.engine_dir_prefix_len);
    if (prefix >= PATH_BUFFER_SIZE)
        return;
    size_t room = PATH_BUFFER_SIZE - prefix;
    if (strlen(settings_file) >= room)
        return;
    strncpy(work + prefix, settings_file, room);
    Get_config(work, plugin_params, plugin_param_values);
}

NPError NPP_Initialize(void)
{
    CRC32Init();
    /* A browser may initialize again without shutting down in between (one
       does so once per instance): what the earlier start-up holds goes first. */
    release_module_copies();

    const char *agent = NPN_UserAgent(nullptr);
    if (!agent)
        return NPERR_OUT_OF_MEMORY_ERROR;
    size_t length = strlen(agent);
    browser_state.ua_copy = static_cast<char *>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
    if (!browser_state.ua_copy)
        return NPERR_OUT_OF_MEMORY_ERROR;
    memcpy(browser_state.ua_copy, agent, length + 1);
    browser_state.konqueror3 = strstr(browser_state.ua_copy, konqueror3_marker) != nullptr;

    char work[ENGINE_PATH_WORK_SIZE];
    find_engine_path(work);
    read_settings(work);
    global_state.module_started = 1;
    return NPERR_NO_ERROR;
}

void NPP_Shutdown(void)
{
    /* From here on no call of the browser's takes sessions off the server:
       nothing would hand them on again. */
    global_state.module_started = 0;
    instance_release_pending();
    session_step(nullptr, SESSION_MODULE_SHUTDOWN, nullptr);
    release_module_copies();
    /* The engine path goes last: the write-back's pruning recognises the
       engines by it. */
    release_private_copies();
}

// "ORX Plugin (LinuxArm) Version x.y.z (<engine path>)", rebuilt on every
// query into the one module-wide buffer.
static const char *build_description(void)
{
    char engine_path[PATH_BUFFER_SIZE];
    find_engine_path(engine_path);
    /* The bare fallback name is no engine: say that none is installed. */
    const char *format = engine_installed() ? "%s (%s)" : "%s (%s " NO_ENGINE_NOTE ")";
    snprintf(global_state.description_buffer, sizeof global_state.description_buffer, format,
             DESCRIPTION_PREFIX, engine_path);
    return global_state.description_buffer;
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value)
{
    (void)instance;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char **>(value) = display_name;
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char **>(value) = build_description();
        return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
        return get_script_object(instance, value);
    default:
        return NPERR_GENERIC_ERROR;
    }
}

void NPP_StreamAsFile(NPP, NPStream *, const char *) {}
void NPP_Print(NPP, NPPrint *) {}
void NPP_URLNotify(NPP, const char *, NPReason, void *) {}

// Forwarders: the plug-in table points here.
NPError Private_New(const char *plugin_type, NPP instance, uint16_t mode, int16_t argc,
                    char *argn[], char *argv[], NPSavedData *saved)
{
    return NPP_New(plugin_type, instance, mode, argc, argn, argv, saved);
}

NPError Private_Destroy(NPP instance, NPSavedData **save) { return NPP_Destroy(instance, save); }

NPError Private_SetWindow(NPP instance, NPWindow *window)
{
    return NPP_SetWindow(instance, window);
}

NPError Private_NewStream(NPP instance, const char *type, NPStream *stream, NPBool seekable,
                          uint16_t *stype)
{
    return NPP_NewStream(instance, type, stream, seekable, stype);
}

NPError Private_DestroyStream(NPP instance, NPStream *stream, NPReason reason)
{
    return NPP_DestroyStream(instance, stream, reason);
}

void Private_StreamAsFile(NPP instance, NPStream *stream, const char *fname)
{
    NPP_StreamAsFile(instance, stream, fname);
}

int32_t Private_WriteReady(NPP instance, NPStream *stream)
{
    return NPP_WriteReady(instance, stream);
}

int32_t Private_Write(NPP instance, NPStream *stream, int32_t offset, int32_t len, void *buffer)
{
    return NPP_Write(instance, stream, offset, len, buffer);
}

void Private_Print(NPP instance, NPPrint *platform_print) { NPP_Print(instance, platform_print); }

void CopyVersionInfo(void)
{
    char *list = static_cast<char *>(malloc(sizeof identification_list));
    if (list)
        memcpy(list, identification_list, sizeof identification_list);
    free(global_state.ident_list_copy);
    global_state.ident_list_copy = list;
    free(global_state.build_stamp_copy);
    global_state.build_stamp_copy = strdup(version_info);
}

} // extern "C"
