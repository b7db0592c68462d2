// One whole life of the plug-in inside the test process, played as an X11
// browser plays it, on an Xvfb of its own and with the stand-in engine in an
// installation that has every file the plug-in reads: start-up, an embedded
// page whose file is streamed and whose area is clicked (the engine starts
// and is found), the page's scriptable object asked a question, the page
// left and shown again with its saved data, and shut-down. Each run takes a
// fresh copy of the library, so every run starts from zero; what the browser
// was asked for is recorded per step.
#ifndef NPORX_FAULT_LIFECYCLE_H
#define NPORX_FAULT_LIFECYCLE_H

// gtest first: Xlib's macros (None, Bool) would break its headers.
#include "support/xt_page.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "npapi/npapi.h"
#include "npbrowser.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

// What one call of the browser into the plug-in returned, and which calls of
// NPN_MemAlloc (numbered from 1 over the whole run) it made.
struct LifecycleStep {
    std::string name;
    NPError result = NPERR_NO_ERROR;
    long first_alloc = 0; // the number of its first allocation
    long allocs = 0;      // how many it made
};

struct LifecycleRun {
    std::string setup_failure; // the run could not be played at all
    std::vector<LifecycleStep> steps;
    bool engine_found = false;  // the clicked engine's window was found
    long live_blocks = 0;       // after everything: blocks not given back
    long live_objects = 0;      // objects not released
    long alloc_calls = 0;       // NPN_MemAlloc calls in the whole run

    const LifecycleStep *step(const std::string &name) const;
    std::string describe() const; // every step, for failure messages
};

class LifecycleBench {
public:
    LifecycleBench();
    ~LifecycleBench();
    LifecycleBench(const LifecycleBench &) = delete;
    LifecycleBench &operator=(const LifecycleBench &) = delete;

    // Empty when the bench is ready.
    const std::string &failure() const { return failure_; }

    // One life with a browser table of the declared size. `arm` runs after
    // the browser record has been reset, before NP_Initialize (to make the
    // allocator fail, for instance).
    LifecycleRun run(uint16_t browser_size, const std::function<void()> &arm = {});

private:
    std::string failure_;
    std::unique_ptr<PrivateXServer> server_;
    TempDir dir_;
    ScopedEnv env_;
    std::string log_;
};

#endif
