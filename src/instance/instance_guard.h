// Keeping an instance record valid while plug-in code works on it.
//
// The browser may destroy an instance while the plug-in is on the stack: from
// a page script that NPN_Evaluate runs, from a ButtonPress handler or widget
// destroy callback of its own that Xt calls just before the plug-in's. Xt
// also calls handlers and callbacks it collected for the current event even
// when they were removed meanwhile. So:
//   - every record from NPP_New is known to the module until its memory is
//     released; a handler, callback, timer or input handed a pointer that is
//     not (or no longer) known returns without reading it;
//   - every handler, callback, timer and input of the plug-in, and every
//     function that calls out to the browser, works on the record inside a
//     frame (InstanceFrame) and returns at once when the record is destroyed;
//   - NPP_Destroy detaches the record from the browser at once; a record
//     that had Xt registrations is released by a zero-delay Xt timer on its
//     application context, after the current dispatch (and later still while
//     frames are open), so that its memory is not reused while Xt may still
//     hand the pointer out; a record without Xt registrations is released
//     when its last frame closes, or at once when none is open.
// NPP_Shutdown releases the records that still wait, removing their timers;
// a handler that Xt collected before runs on no released memory, since the
// pointer is no longer known. A record that a frame holds at NPP_Shutdown
// (the browser shut down from within a call of the plug-in) loses its timer
// and goes with its last frame. The unload releases nothing: it calls
// neither the browser nor Xt.
#ifndef NPORX_INSTANCE_GUARD_H
#define NPORX_INSTANCE_GUARD_H

#include <X11/Intrinsic.h>

#ifdef __cplusplus
extern "C" {
#endif

struct PluginInstance;

/* The guard's part of a PluginInstance. */
typedef struct InstanceGuard {
    int destroyed;                 /* NPP_Destroy has run: touch nothing else */
    int frames;                    /* plug-in frames working on the record now */
    XtAppContext xt_context;       /* context of Xt registrations other than the
                                      window binding's (inputs of full-page
                                      instances); null: none */
    XtIntervalId release_timer;    /* pending deferred release; 0 = none */
    struct PluginInstance *next_known; /* link of the module's known records */
} InstanceGuard;

/* Makes a new record known (NPP_New, once its memory is zeroed). */
void instance_register(struct PluginInstance *inst);
/* Opens a frame on a live record and returns 1; returns 0 and opens nothing
   for a record that is destroyed or not known. */
int instance_enter(struct PluginInstance *inst);
/* Closes a frame opened by instance_enter; the last frame of a destroyed
   record without a pending release timer releases it. */
void instance_leave(struct PluginInstance *inst);
/* 1 once NPP_Destroy has run for the record, or when it is not known. */
int instance_destroyed(const struct PluginInstance *inst);
/* Declares that the record is client data of an Xt registration on the given
   context that the window binding does not know of (an input or timer of an
   instance without a window), so that its release is deferred. */
void instance_note_xt(struct PluginInstance *inst, XtAppContext context);
/* The last step of NPP_Destroy, after everything was detached from the
   browser: marks the record destroyed and releases it now or later. */
void instance_retire(struct PluginInstance *inst);
/* NPP_Shutdown: releases every destroyed record that no frame holds and
   removes the release timers of those that frames hold. */
void instance_release_pending(void);
/* Number of destroyed records whose memory is not released yet. */
int instance_pending_count(void);
/* The live records one after another: the first for null, else the one
   after the given one; null at the end. */
struct PluginInstance *instance_next_live(const struct PluginInstance *after);

#ifdef __cplusplus
}

// A frame for one function's work on a record:
//     InstanceFrame frame(inst);
//     if (!frame.alive())
//         return;
// and after every call that may reach the browser, check frame.alive() again.
class InstanceFrame {
public:
    explicit InstanceFrame(struct PluginInstance *inst)
        : inst_(inst), entered_(inst && instance_enter(inst))
    {
    }
    ~InstanceFrame()
    {
        if (entered_)
            instance_leave(inst_);
    }
    InstanceFrame(const InstanceFrame &) = delete;
    InstanceFrame &operator=(const InstanceFrame &) = delete;
    bool alive() const { return entered_ && !instance_destroyed(inst_); }

private:
    struct PluginInstance *inst_;
    bool entered_;
};
#endif

#endif
