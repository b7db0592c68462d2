// Embedded and full-page lifecycles in this browser process, with the
// process's heap, descriptors and X resources counted after a warm-up and
// again at the end.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "soak_browser.h"
#include "soak_measure.h"
#include "soak_run.h"

namespace {

constexpr unsigned AREA_WIDTH = 400;
constexpr unsigned AREA_HEIGHT = 300;
constexpr int ENGINE_END_WAIT_MS = 10000;
// Longer than two periods of the plug-in's watch of ended engines.
constexpr int COLLECTION_WAIT_MS = 5000;
constexpr long WARM_UP_DOCUMENT = -1;

// Made by its constructor, not as an aggregate: GCC 12's optimiser takes
// the clean-up path of a braced aggregate's strings for a read of them
// before they were made (-Wmaybe-uninitialized in Release builds).
struct Player {
    Player(const SoakConfig &c, SoakFigures *f) : config(c), figures(f) {}
    const SoakConfig &config;
    SoakFigures *figures;
    SoakPage page;
    SoakPlugin plugin;
    std::vector<char> base;
};

// Which document a lifecycle plays: its own, or one of a few in turn (the
// warm-up's negative number stays its own).
long document(const Player *p, long cycle)
{
    return p->config.documents > 0 && cycle >= 0 ? cycle % p->config.documents : cycle;
}

bool wait_for(Player *p, const std::function<bool()> &done)
{
    return page_pump_until(&p->page, done, SOAK_STEP_WAIT_MS);
}

// A page of the document: a new area, NPP_New (with the saved data of an
// earlier visit, or none), NPP_SetWindow, the stream.
bool open_page(Player *p, SoakInstance *instance, Widget *area, NPSavedData *saved,
               const std::vector<char> &bytes, std::string *what)
{
    *area = page_add_area(&p->page, AREA_WIDTH, AREA_HEIGHT);
    if (!instance_new(&p->plugin, instance, NP_EMBED, saved)) {
        *what = "NPP_New failed";
        return false;
    }
    if (!instance_set_window(&p->plugin, instance, p->page.display, *area)) {
        *what = "NPP_SetWindow failed";
        return false;
    }
    if (!instance_stream(&p->plugin, instance, p->config.work + "/page.orx", bytes)) {
        *what = "the stream failed";
        return false;
    }
    return true;
}

// Leaving the page: NPP_Destroy, then the area goes with the page. The
// saved data handed back is returned (the browser keeps it for the page).
NPSavedData *leave_page(Player *p, SoakInstance *instance, Widget *area)
{
    NPSavedData *saved = instance_destroy(&p->plugin, instance);
    if (*area)
        page_remove_area(&p->page, *area);
    *area = nullptr;
    return saved;
}

bool engine_in_area(Player *p, Widget area)
{
    return holds_engine_window(p->page.display, XtWindow(area));
}

// new, bind, stream, click, the engine's window found, a page change and
// the return (with the saved data, or as a new page that finds the session
// in the registry), destroy; then the session ends, as its user closes it.
bool embedded_lifecycle(Player *p, long cycle, bool registry_return, std::string *what)
{
    std::vector<char> bytes = page_bytes(p->base, "embedded", document(p, cycle));
    SoakInstance instance;
    Widget area = nullptr;
    NPSavedData *saved = nullptr;
    int engine = 0;
    bool ok = false;
    browser_forget_records();
    do {
        if (!open_page(p, &instance, &area, nullptr, bytes, what))
            break;
        if (!page_click(&p->page, area)) {
            *what = "no XTest extension";
            break;
        }
        if (!wait_for(p, [&] { return status_cleared() && engine_in_area(p, area); })) {
            *what = "the engine's window was not found after the click";
            break;
        }
        saved = leave_page(p, &instance, &area);
        engine = saved_engine_pid(saved);
        if (engine <= 0) {
            *what = "the saved data names no engine";
            break;
        }
        if (registry_return) {
            browser_free_saved(saved);
            saved = nullptr;
        }
        browser_forget_records();
        if (!open_page(p, &instance, &area, saved, bytes, what))
            break;
        saved = nullptr; // the plug-in has it now
        // Through the registry the plug-in finds the engine's window anew
        // and clears the status line; the saved data names the window.
        if (!wait_for(p, [&] {
                return (!registry_return || status_cleared()) && engine_in_area(p, area);
            })) {
            *what = registry_return ? "the registry did not bring the engine back"
                                    : "the saved data did not bring the engine back";
            break;
        }
        ok = true;
    } while (false);
    if (instance.live) {
        NPSavedData *last = leave_page(p, &instance, &area);
        int last_engine = saved_engine_pid(last);
        if (ok && last_engine != engine) {
            *what = "the page came back with engine " + std::to_string(last_engine) +
                    " instead of " + std::to_string(engine);
            ok = false;
        }
        browser_free_saved(last);
    }
    if (area)
        page_remove_area(&p->page, area);
    browser_free_saved(saved);
    if (engine > 0 && !end_process(engine, ENGINE_END_WAIT_MS) && ok) {
        *what = "the engine did not end on SIGTERM";
        ok = false;
    }
    // The detached engine is gone: whatever still runs was not wanted.
    end_unwanted_engines(p->config, p->figures, {});
    browser_forget_records();
    return ok;
}

// new, the stream (the engine starts at its end, in a window of its own),
// destroy; then the session ends.
bool full_page_lifecycle(Player *p, long cycle, std::string *what)
{
    std::vector<char> bytes = page_bytes(p->base, "full-page", document(p, cycle));
    SoakInstance instance;
    bool ok = false;
    std::vector<RunEngine> engines;
    browser_forget_records();
    do {
        if (!instance_new(&p->plugin, &instance, NP_FULL, nullptr)) {
            *what = "NPP_New failed";
            break;
        }
        if (!instance_stream(&p->plugin, &instance, p->config.work + "/page.orx", bytes)) {
            *what = "the stream failed";
            break;
        }
        if (!wait_for(p, [&] {
                engines = run_engines(p->config.engine_path, p->config.mark);
                return engines.size() == 1 && root_holds_engine_window(p->page.display);
            })) {
            *what = "no engine window of its own appeared";
            break;
        }
        ok = true;
    } while (false);
    if (instance.live)
        browser_free_saved(instance_destroy(&p->plugin, &instance));
    for (const RunEngine &engine : engines)
        end_process(engine.pid, ENGINE_END_WAIT_MS);
    end_unwanted_engines(p->config, p->figures, {});
    browser_forget_records();
    return ok;
}

// True while a child of this process has ended and waits to be collected.
// The engines a lifecycle ended are collected by the plug-in's own watch,
// an Xt timer every two seconds, and until then it still holds their
// records and descriptors.
bool child_awaits_collection()
{
    DIR *tasks = opendir("/proc/self/task");
    bool waiting = false;
    while (struct dirent *task = tasks && !waiting ? readdir(tasks) : nullptr) {
        if (task->d_name[0] == '.')
            continue;
        FILE *children = fopen(("/proc/self/task/" + std::string(task->d_name) + "/children").c_str(), "r");
        int pid = 0;
        while (children && !waiting && fscanf(children, "%d", &pid) == 1) {
            FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            char line[512] = "";
            if (stat && fgets(line, sizeof line, stat)) {
                const char *after_name = strrchr(line, ')');
                waiting = after_name && after_name[1] == ' ' && after_name[2] == 'Z';
            }
            if (stat)
                fclose(stat);
        }
        if (children)
            fclose(children);
    }
    if (tasks)
        closedir(tasks);
    return waiting;
}

void measure(Player *p, ProcessFigures *figures)
{
    // Counted once the plug-in has collected every ended engine, so that
    // both counts find the same steady state.
    page_pump_until(&p->page, [] { return !child_awaits_collection(); }, COLLECTION_WAIT_MS);
    // The heap last: the other figures allocate (and free) while they are
    // taken, and keep nothing on the heap.
    // Replies still awaited and events not yet dispatched hold records in
    // Xlib: none once a round trip's events have all been dispatched.
    Display *display = p->page.display;
    for (int round = 0; round < 10; round++) {
        XSync(display, False);
        if (QLength(display) == 0 && !XtAppPending(p->page.app))
            break;
        page_pump_until(&p->page, [] { return false; }, 0);
    }
    figures->descriptors = open_descriptors();
    client_resources(display, XtWindow(p->page.shell), &figures->x_resources);
    figures->queued_events = QLength(display);
    figures->event_cache = drain_xlib_event_cache(display);
    figures->heap = heap_figures();
}

void progress(const Player *p, const char *phase, long done, long of, double start)
{
    if (p->config.trace_heap)
        printf("heap: %s %ld %zu\n", phase, done, heap_figures().bytes);
    long every = p->config.progress_every;
    if (every > 0 && done % every == 0) {
        printf("progress: %s %ld of %ld, %.0f s\n", phase, done, of, seconds_since(start));
        fflush(stdout);
    }
}

} // namespace

void run_in_process(const SoakConfig &config, SoakFigures *figures)
{
    Player player{config, figures};
    Player *p = &player;
    std::string error;
    if (!read_file(config.file_path, &p->base)) {
        soak_failure(figures, "setup", 0, "cannot read " + config.file_path);
        return;
    }
    if (!page_open(&p->page, &error) || !plugin_start(&p->plugin, config.plugin_path, &error)) {
        soak_failure(figures, "setup", 0, error);
        page_close(&p->page);
        return;
    }
    // The warm-up fills the one-time caches and high-water marks before the
    // first count: atoms, the font, Xt's converter caches, the lock file,
    // the registry's load, Xlib's free list of queued events, Xt's tables
    // of inputs and timers, the browser's records. All its pages stream the
    // same document, so that it leaves one registry entry behind.
    std::string what;
    for (long i = 0; i < config.warm_up; i++) {
        if (!embedded_lifecycle(p, WARM_UP_DOCUMENT, i % 2 == 1, &what))
            soak_failure(figures, "warm-up embedded", i, what);
        if (config.full_page > 0 && !full_page_lifecycle(p, WARM_UP_DOCUMENT, &what))
            soak_failure(figures, "warm-up full-page", i, what);
    }
    measure(p, &figures->before);

    double start = monotonic_seconds();
    for (long i = 0; i < config.embedded && !soak_gave_up(figures); i++) {
        bool registry_return = config.registry_return_every > 0 &&
                               i % config.registry_return_every == config.registry_return_every - 1;
        if (embedded_lifecycle(p, i, registry_return, &what)) {
            figures->embedded_done++;
            figures->registry_returns_done += registry_return;
        } else {
            soak_failure(figures, "embedded", i, what);
        }
        progress(p, "embedded", i + 1, config.embedded, start);
    }
    figures->seconds_embedded = seconds_since(start);

    start = monotonic_seconds();
    for (long i = 0; i < config.full_page && !soak_gave_up(figures); i++) {
        if (full_page_lifecycle(p, i, &what))
            figures->full_page_done++;
        else
            soak_failure(figures, "full-page", i, what);
        progress(p, "full-page", i + 1, config.full_page, start);
    }
    figures->seconds_full = seconds_since(start);

    measure(p, &figures->after);
    figures->measured = true;
    // NP_Shutdown: with no session left the registry and the lock file go.
    plugin_stop(&p->plugin);
    page_close(&p->page);
}
