// The browser a soak run plays, on the host's browser side (npbrowser): an
// Xt application with a page widget, plug-in areas made and destroyed as
// pages come and go, and the NPAPI calls of one document.
#ifndef NPORX_SOAK_BROWSER_H
#define NPORX_SOAK_BROWSER_H

#include <functional>
#include <string>
#include <vector>

#include <X11/Intrinsic.h>

#include "npbrowser.h"

struct SoakPage {
    XtAppContext app = nullptr;
    Display *display = nullptr;
    Widget shell = nullptr;
    Widget board = nullptr;
    Pixel background = 0;
};

// Opens $DISPLAY, realizes a shell with a page widget and offers display and
// application context to the browser record.
bool page_open(SoakPage *page, std::string *error);
void page_close(SoakPage *page);
// A plug-in area of the page, realized and mapped.
Widget page_add_area(SoakPage *page, unsigned width, unsigned height);
void page_remove_area(SoakPage *page, Widget area);
// Dispatches X events, inputs and timers until done() holds or max_ms have
// passed; returns done().
bool page_pump_until(SoakPage *page, const std::function<bool()> &done, int max_ms);
// A press and release of button 1 in the middle of the area, through XTest.
bool page_click(SoakPage *page, Widget area);
// True when a window named "Orxeng_scroll" lies below the window (at most a
// few levels down), as an embedded engine leaves it.
bool holds_engine_window(Display *display, Window window);
// True when a top-level window of the root is named "orxeng", as a
// full-page engine's is.
bool root_holds_engine_window(Display *display);

// One document's instance.
struct SoakInstance {
    NPP_t npp{};
    NPWindow window{};
    NPSetWindowCallbackStruct info{};
    NPStream stream{};
    std::string url;
    bool live = false;
};

// The plug-in and the MIME type it is handed documents of.
struct SoakPlugin {
    LoadedPlugin loaded;
    NPNetscapeFuncs table{};
    std::string mime_type = "application/x-orx";
    bool initialized = false;
};

// Loads the library and runs NP_Initialize with a complete browser table.
bool plugin_start(SoakPlugin *plugin, const std::string &so_path, std::string *error);
// NP_Shutdown and dlclose.
void plugin_stop(SoakPlugin *plugin);

bool instance_new(SoakPlugin *plugin, SoakInstance *instance, uint16_t mode, NPSavedData *saved);
bool instance_set_window(SoakPlugin *plugin, SoakInstance *instance, Display *display, Widget area);
// NPP_NewStream, NPP_WriteReady/NPP_Write in blocks, NPP_DestroyStream.
bool instance_stream(SoakPlugin *plugin, SoakInstance *instance, const std::string &path,
                     const std::vector<char> &bytes);
// NPP_Destroy; the saved data handed back (null for none).
NPSavedData *instance_destroy(SoakPlugin *plugin, SoakInstance *instance);
// The engine pid of the plug-in's saved record; 0 when it names none.
int saved_engine_pid(const NPSavedData *saved);

// The browser's records of status texts and calls, emptied between
// lifecycles so that they do not grow with the run.
void browser_forget_records();
// True when the plug-in cleared the status line (it does so when it has
// found its engine's window) since the records were last emptied.
bool status_cleared();

#endif
