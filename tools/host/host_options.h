// The host's command line: what to load, which documents to play and what
// to do at which moment of the run.
#ifndef NPORX_HOST_OPTIONS_H
#define NPORX_HOST_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

// One document: an embedded area of the page or a full page of its own.
struct HostDocument {
    std::string path; // absolute path of the streamed file
    bool embedded = true;
    unsigned width = 0, height = 0; // area size: embedded, or full page with --full-window

    // An area of its own on the page, handed over with NPP_SetWindow.
    bool windowed(bool full_window) const { return embedded || full_window; }
};

struct HostClick {
    unsigned area = 0; // index among the embedded areas
    long at_ms = 0;
};

struct HostScreenshot {
    std::string path;
    long at_ms = 0;
};

struct HostPageChange {
    long leave_ms = 0;
    long back_ms = 0;
    // engines=N: the page leaves once this many engines have been seen
    // running, and back_ms counts from that leave; 0: leave_ms says when.
    long leave_engines = 0;
    // --new-page: the instances come back as a new page's, without saved
    // data, and stream this file when it is set.
    bool fresh = false;
    std::string file;
};

// Where the browser destroys an instance besides the page change and the end
// of the run.
enum class HostDestroyFrom {
    page_change,      // only there
    destroy_callback, // from the area widget's destroy callback (the page change destroys areas first)
    button_press,     // from a ButtonPress handler registered before the plug-in's
    evaluate,         // from the page script that NPN_Evaluate runs
    set_value,        // from NPN_SetValue (NPP_New declares the plug-in windowed)
    get_value,        // from NPN_GetValue for the page's window object
    status,           // from NPN_Status (the message a launch shows)
};

struct HostOptions {
    std::string plugin_path;
    std::string user_agent; // empty: the recording browser's default
    bool user_agent_set = false;
    long browser_size = -1; // -1: sizeof(NPNetscapeFuncs)
    std::vector<HostDocument> documents;
    long block_size = 1024;
    int stream_reason = 0;
    long stream_stop = -1; // -1: the whole file
    long stream_pause_at = -1; // --stream-pause: bytes before the pause; -1: none
    long stream_resume_ms = 0; // and when the stream goes on
    std::string second_stream; // --second-stream: a file streamed on the same instance
    std::string background = "gray85";
    std::vector<HostClick> clicks;
    std::vector<HostPageChange> page_changes;
    std::vector<HostScreenshot> screenshots;
    long time_limit_ms = 10000;
    std::string end_on;             // --end-on: the loop ends after a line that starts so
    bool until_engine_exit = false;
    bool until_engines_collected = false; // no engine left, not even one to be waited for
    bool keep_engines = false;
    bool print_registry = false;
    bool xerror_log = false;
    bool no_init = false;
    // Behaviours of particular browsers (host_browsers.cpp).
    HostDestroyFrom destroy_from = HostDestroyFrom::page_change;
    bool destroy_area_first = false; // a page change destroys the areas before the instances
    bool unrealize_area_first = false; // null window, area unrealized and destroyed, then NPP_Destroy
    bool init_per_instance = false; // NP_Initialize per instance, NP_Shutdown per destroy
    bool no_saved_data = false;     // never hands saved data back
    bool no_status = false;         // the table has no NPN_Status
    bool full_window = false;       // full-page documents get a window (400x300)
    bool no_xt_values = false;      // NPN_GetValue answers neither display nor app context
    bool null_window_before_destroy = false;
    bool zero_window = false;       // NPP_SetWindow with window 0 (ws_info set) before each binding
    bool stream_first = false;      // the stream comes before NPP_SetWindow
    bool exit_after_shutdown = false; // _exit at once after the last NP_Shutdown
    bool no_shutdown = false;       // exit without NP_Shutdown, the toolkit closed first
    long reload_rounds = 0;         // unload, load and play the page again this often
    long run_after_unload_ms = -1;  // --run-after-unload: the loop runs on without the library
    long run_after_shutdown_ms = -1; // --run-after-shutdown: the loop runs on, the library shut down
    bool no_input_dispatch = false; // the loop runs X events and timers, never inputs
    bool own_children = false;      // a SIGCHLD handler and children of its own
    long plant_windows_ms = -1;     // --plant-windows: when another client plants; -1: never
    long kill_at_ms = -1;           // --kill-at: when the browser kills itself; -1: never
    long rebind_ms = -1;            // --rebind: when the areas are made anew; -1: never
    bool stale_input = false;       // an Xt input left registered on a closed descriptor
    bool plugin_process = false;    // the plug-in runs in a process of its own
    bool help = false;
};

// Size of an embedded area when FILE carries no ":WxH".
constexpr unsigned HOST_DEFAULT_AREA_WIDTH = 400;
constexpr unsigned HOST_DEFAULT_AREA_HEIGHT = 300;
// A page change comes back this long after it left, unless told otherwise.
constexpr long HOST_DEFAULT_PAGE_BACK_MS = 500;

// Parses argv; false with a message for bad usage.
bool host_parse_options(int argc, char **argv, HostOptions *options, std::string *error);
// "destroy-callback", "button-press", "evaluate", "set-value", "get-value" or
// "status".
bool host_parse_destroy_from(const char *text, HostDestroyFrom *where);
// The --help text.
const char *host_usage();

#endif
