// The records every subsystem works on: the per-instance PluginInstance, the
// SavedSession carried between pages, the launch states, and the module-wide
// state of one loaded copy of the library.
#ifndef NPORX_RECORDS_H
#define NPORX_RECORDS_H

#include <stdint.h>

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "browser/browser_table.h"
#include "npapi/npapi.h"
#include "instance/instance_guard.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LAUNCH_START = 0,      /* no engine runs for the instance */
    LAUNCH_INITIALIZE = 1, /* the engine runs, its embedded window is not found yet */
    LAUNCH_LAUNCHED = 2    /* the engine runs; embedded: its window is known */
} LaunchState;

/* Why a start did not happen, shown in the area until the next start. */
typedef enum {
    START_FAILURE_NONE = 0,
    START_FAILURE_NO_ENGINE = 1,  /* no engine is installed */
    START_FAILURE_ENDED = 2,      /* the engine could not run, or ended at once */
    START_FAILURE_EMPTY_FILE = 3, /* the page delivered an empty file */
    START_FAILURE_NOT_SAVED = 4   /* no folder took the connection file */
} StartFailure;

/* Buffer of the NPSavedData record handed to the browser between pages.
   Three 32-bit words on every target, so the record is 12 bytes. */
typedef struct {
    int32_t reuse_count;
    uint32_t engine_window;
    int32_t engine_pid;
} SavedSession;

/* Widgets an instance has registered its event handlers on; remembered so
   that NPP_Destroy can remove every handler before the record is freed. */
#define BOUND_WIDGETS_MAX 8
/* Windows that came into the area during a fixed wait, kept in the
   save-set until the engine's own is known. */
#define ARRIVED_WINDOWS_MAX 4

typedef struct PluginInstance {
    int32_t engine_pid;
    Display *display;
    int32_t ws_type;
    Visual *visual;
    Colormap colormap;
    uint32_t depth;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    Window window;
    Widget widget;
    Region expose_region;
    XtIntervalId redraw_timer;
    uint16_t mode;
    NPP npp;
    LaunchState launch_state;
    GC gc;
    char *temp_path;
    int32_t temp_fd;
    uint32_t checksum;
    int32_t checksum_started;
    NPObject *page_window;
    int32_t instance_id;
    XtAppContext app_context;
    Widget expose_widget;
    Window draw_window;
    XFontStruct *font;
    XFontSet font_set;
    Window engine_window;
    NPSavedData *saved_data;

    /* Handler bookkeeping (not part of the browser-visible data). */
    Widget bound_widgets[BOUND_WIDGETS_MAX];
    int32_t bound_widget_count;

    /* What is known of the engine beyond its pid (engine/process.h, session/held_engine.h). */
    int32_t engine_pidfd;         /* pidfd of engine_pid; -1 when none */
    int32_t engine_stat_fd;       /* its /proc/PID/stat where no pidfd is held; -1 when none */
    uint64_t engine_start_time;   /* its start time (identity where no pidfd is held) */
    XtIntervalId engine_poll;     /* timer that looks for the engine's end */
    int32_t start_failure;        /* why the last start failed (StartFailure) */
    int32_t stream_awaits_window; /* a stream completed before the binding */
    unsigned char checksum_head[4]; /* first bytes, until four have arrived */
    int32_t checksum_head_length;
    /* The file: temp_path is the instance's own copy, which no engine
       gets; each start gets a fresh copy of it (session/copies.h). */
    NPStream *stream;             /* the stream that fills temp_path, while open */
    int32_t file_complete;        /* temp_path holds a whole file */
    int64_t file_length;          /* the bytes the stream delivered into it */
    int32_t start_requested;      /* a click came while the file was arriving */
    char *engine_file;            /* the copy the last started engine got (malloc) */
    /* The connection in whose save-set the engine's window is (the area's
       maker), while it is inside the area; null: none. */
    Display *engine_saved_on;
    /* The windows that came into the area during the last fixed wait, in
       the save-set of the area's connection until the engine's window is
       known (or leaves). */
    Window arrived_windows[ARRIVED_WINDOWS_MAX];
    int32_t arrived_count;
    /* The browser took the area away with a null window: nothing is bound
       until its next window, and the engine waits in the saved record. */
    int32_t area_withdrawn;

    /* Frames and deferred release (instance/instance_guard.h). */
    InstanceGuard guard;
} PluginInstance;

/* Sizes of the fixed buffers. */
enum {
    PATH_BUFFER_SIZE = 2048,
    ENGINE_PATH_WORK_SIZE = 2052,
    DESCRIPTION_BUFFER_SIZE = 2096,
    TEMP_PATH_BUFFER_SIZE = 4096,
    LOCK_PATH_SIZE = 64,
    CHECKSUM_TABLE_SIZE = 256
};

struct ConnectionList;
struct IfInfo;

/* Module-wide state: one set per loaded copy of the library, zero at load. */
typedef struct {
    /* Module entry (the browser's part: browser/browser_table.h) */
    char description_buffer[DESCRIPTION_BUFFER_SIZE];
    char *ident_list_copy;
    char *build_stamp_copy;
    /* Checksum */
    uint32_t checksum_table[CHECKSUM_TABLE_SIZE];
    /* Instances */
    int32_t instance_counter;
    /* Engine location */
    char *plugin_dir_cache;
    char *engine_path_cache;
    int engine_dir_prefix_len;
    int engine_not_found; /* the cached path is the bare fallback name */
    /* NP_Initialize succeeded and no balancing NP_Shutdown came yet: only
       then does the module touch what other processes share. */
    int module_started;
    /* The application context of the last instance bound: the module's own
       watch of the engines no instance holds runs on it. */
    XtAppContext app_context;
    XtIntervalId module_watch;
    /* Session persistence */
    struct ConnectionList *registry;
    unsigned char local_address[4];
    Atom icc_atom;
    Atom registry_atom;
    /* The display the two atoms were learnt on (persistence/atoms.h). */
    Display *atoms_display;
    /* The last re-embedding command this module wrote, until the engine has
       obeyed it or it is withdrawn; icc_sent_pid 0: none. */
    Display *icc_sent_display;
    Window icc_sent_root;
    int32_t icc_sent_pid;
    unsigned char icc_sent_command[15];
    struct IfInfo *interface_list;
    /* Scripting */
    NPIdentifier prop_value_id;
    NPIdentifier pass_through_id;
} GlobalState;

extern GlobalState global_state;

/* A new record from NPP_New: all zero, no file or pidfd descriptor. The
   only write of instance/ to a record's session fields. */
void instance_init(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
