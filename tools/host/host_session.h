// The state of one host run, shared by the files of the host: the loaded
// plug-in, the X side (shell, page, areas) and the instances.
#ifndef NPORX_HOST_SESSION_H
#define NPORX_HOST_SESSION_H

#include <stdint.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include <X11/Intrinsic.h>

#include "host_options.h"
#include "npbrowser.h"

// One stream of a document's file, delivered a block at a time.
struct HostStream {
    NPStream np{};
    std::string url;
    std::vector<char> bytes;
    size_t offset = 0, limit = 0; // delivered so far, and where it stops
    long blocks = 0;
    int stalls = 0;
    NPReason reason = 0; // handed to NPP_DestroyStream
    bool open = false;   // NPP_NewStream succeeded, NPP_DestroyStream not yet called
};

struct HostSession;
struct PageActions; // the page's timed actions (host_main.cpp)

// One document of the page and the instance that plays it.
struct HostInstance {
    HostSession *session = nullptr;
    int index = 0;                 // position on the command line
    const HostDocument *doc = nullptr;
    int area_index = -1;           // among the embedded areas; -1 for a full page
    BrowserInstance browser;       // NPP handle and the saved data handed back
    bool live = false;             // NPP_New succeeded and NPP_Destroy not yet called
    Widget area = nullptr;         // the embedded area's widget while the page shows
    Position x = 0, y = 0;         // the area's place on the page
    NPWindow window{};
    NPSetWindowCallbackStruct ws_info{};
    HostStream streams[2];   // the file's, and a second one (--second-stream)
    bool second_begun = false;
    bool paused = false;     // --stream-pause has halted the stream once
    XtIntervalId resume = 0; // the timer that goes on with it
    std::string stream_path; // streamed instead of doc->path when set (--new-page)
};

struct HostSession {
    HostOptions options;
    LoadedPlugin plugin;
    std::string mime_type; // the first type of the plug-in's MIME description
    bool initialized = false;
    NPNetscapeFuncs *table = nullptr; // the browser table NP_Initialize got
    int instances_started = 0;        // NPP_New calls so far

    XtAppContext app = nullptr;
    Display *display = nullptr;
    Widget shell = nullptr;
    Widget board = nullptr;
    Pixel background = 0;

    std::vector<HostInstance> instances; // sized once: NPP handles must not move
    std::set<pid_t> engines_seen_running;
    size_t engines_seen_count = 0; // every engine seen running in the run
    bool engine_seen = false;
    bool done = false;
    XtIntervalId engine_poll = 0; // the pending look at the engines
    XtIntervalId time_limit = 0;  // the round's end, pending
    PageActions *page_actions = nullptr; // the first round's, while its loop runs
    Display *planter = nullptr;   // the second client of --plant-windows
    int stale_fd = -1;            // --stale-input: the closed descriptor left registered
    // --plugin-process, in the plug-in process: the browser process's
    // top-level window, which holds the page's shell, and the socket to the
    // browser process, which reads end-of-file once that process is gone.
    Window browser_window = None;
    int browser_link = -1;
    int64_t start_ms = 0; // monotonic clock at the host's start
};

// Output: one line per step, flushed at once so that a reader sees it live.
void host_say(const char *format, ...) __attribute__((format(printf, 1, 2)));
int64_t host_now_ms();
// Whether SIGUSR1 has asked the run to end.
bool host_end_asked();

// X side (host_x.cpp).
bool host_open_display(HostSession *session, std::string *error);
// The size of the page's window, the areas laid out in it.
void host_page_size(HostSession *session, unsigned *width, unsigned *height);
// The pixel of the areas' background colour; false for a name X does not know.
bool host_alloc_background(HostSession *session);
void host_create_page(HostSession *session);
void host_create_area(HostSession *session, HostInstance *instance);
void host_destroy_area(HostSession *session, HostInstance *instance);
void host_click(HostSession *session, unsigned area);
void host_screenshot(HostSession *session, const std::string &path);
void host_destroy_page(HostSession *session);
void host_close_display(HostSession *session);

// The session registry on the root window, as the plug-in's processes leave
// it between them (host_registry.cpp).
void host_print_registry(HostSession *session);

// Behaviours of particular browsers (host_browsers.cpp): the table's
// entries, and the area's own destroy callback and ButtonPress handler,
// registered as the area is made, before the plug-in's.
void host_browsers_adjust_table(HostSession *session, NPNetscapeFuncs *table);
void host_browsers_watch_area(HostSession *session, HostInstance *instance);

// Another client's windows named like the engine's in the areas, and where
// an area is after NPP_Destroy (host_planted.cpp).
void host_plant_windows(HostSession *session);
void host_report_planted_area(HostSession *session, const HostInstance *instance);
void host_close_planter(HostSession *session);

// A browser that crashes (host_crash.cpp): says "kill: self" and kills
// its own process with SIGKILL.
[[noreturn]] void host_crash();

// A browser that probes Xt's input table with a descriptor it then closes,
// leaving the input registered (host_stale_input.cpp): at start-up, and the
// report after the event loop.
void host_stale_input_register(HostSession *session);
void host_stale_input_report(const HostSession *session);

// The plug-in in a process of its own (host_plugin_process.cpp). Forks the
// plug-in process: in the browser process runs that process's part until
// the plug-in process ends and returns true with the exit status; in the
// plug-in process returns false at once, and the run goes on there.
bool host_plugin_process_fork(HostSession *session, int *exit_status);
// In the plug-in process, once the page's shell is realized (unmapped):
// reparents it into the browser's window, maps it and waits until the
// browser has put it in its save-set.
void host_plugin_process_plug(HostSession *session);
// The plug-in process's event loop, until the run ends.
void host_plugin_process_loop(HostSession *session);

// Browser side (host_instances.cpp).
void host_start_instance(HostSession *session, HostInstance *instance);
void host_destroy_instance(HostSession *session, HostInstance *instance);
// The area taken down as nspluginwrapper's viewer does (--unrealize-area-first):
// NPP_SetWindow with a null window for a live embedded instance, then the
// area's widget unrealized and destroyed.
void host_withdraw_area(HostSession *session, HostInstance *instance);
// --rebind: the area taken down so, a new one made in its place and the
// instance bound to it.
void host_rebind_instance(HostSession *session, HostInstance *instance);

#endif
