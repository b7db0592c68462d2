// The browser's side of NPAPI, as the project's host and tests play it:
// loading a plug-in library with dlopen, a complete browser function table
// that records what the plug-in asks of it, and small scripting objects.
#ifndef NPBROWSER_H
#define NPBROWSER_H

#include <string>
#include <vector>

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

// A plug-in library loaded as an X11 browser loads it.
struct LoadedPlugin {
    void *handle = nullptr;
    std::string path; // the file that was loaded
    std::string dir;  // a private folder holding the copy, when loaded by plugin_load_copy
    NP_GetMIMEDescriptionFunc get_mime_description = nullptr;
    NP_GetValueFunc get_value = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NPPluginFuncs funcs{}; // filled by NP_Initialize
};

// Loads the library with dlopen(RTLD_LOCAL | RTLD_NOW) and looks up the four
// entry points. False with a message when any of them is missing.
bool plugin_load(LoadedPlugin *plugin, const std::string &so_path, std::string *error);
// Copies the library as "nporx.so" into a fresh folder under TMPDIR (or /tmp)
// and loads that copy, so that its module state starts from zero.
bool plugin_load_copy(LoadedPlugin *plugin, const std::string &so_path, std::string *error);
// dlclose, and removes the private folder of a copy.
void plugin_unload(LoadedPlugin *plugin);
// Address of an exported symbol of the loaded library, or null.
void *plugin_symbol(const LoadedPlugin *plugin, const char *name);

// What the browser saw and how it answers. One per process: NPAPI's memory
// functions carry no instance to tell browsers apart.
struct BrowserRecord {
    // Answers
    std::string user_agent = "Mozilla/5.0 (X11; Linux armv7l) nporx-host/1.0";
    bool user_agent_null = false;
    long alloc_countdown = -1; // MemAlloc fails when this reaches 0; -1 never
    long alloc_fail_call = 0;  // MemAlloc fails at this call only (1 = the first); 0 never
    Display *display = nullptr;
    XtAppContext app_context = nullptr;
    bool window_object_available = true;
    bool evaluate_succeeds = true;
    NPVariant evaluate_result{}; // copied to the caller; strings are duplicated
    bool print_status = false;   // echo every status text on standard output
    bool gone = false;           // the browser has ended: a call of the table now
                                 // reports "late-call: <entry>" and aborts
    // A page's script engine, when one plays the page: it hands out the
    // window object (retained; null for none) and evaluates scripts in
    // place of the canned answer above.
    NPObject *(*window_object_hook)(NPP npp) = nullptr;
    bool (*evaluate_hook)(NPP npp, NPObject *object, NPString *script, NPVariant *result) = nullptr;

    // Records
    std::vector<std::string> status_texts;
    std::vector<std::string> evaluated_scripts;
    std::vector<std::pair<int, long>> set_values; // variable, first word of value (or -1 for null)
    long live_blocks = 0;  // MemAlloc minus MemFree
    long live_objects = 0; // NPObjects created and not yet deallocated
    long alloc_calls = 0;
};

extern BrowserRecord browser_record;

// Back to the defaults, with nothing recorded. Objects still alive are leaked.
void browser_reset();
// Fills a complete browser table (version 0.27) and sets its size field.
void browser_fill_table(NPNetscapeFuncs *table, uint16_t declared_size);
// The page's window object that NPN_GetValue(NPNVWindowNPObject) hands out.
NPObject *browser_window_object();

// Instance helpers.
struct BrowserInstance {
    NPP_t npp{};
    NPSavedData *saved = nullptr; // what the last NPP_Destroy handed back
};
// Releases a saved-data record the way a browser does (buffer, then record).
void browser_free_saved(NPSavedData *saved);

#endif
