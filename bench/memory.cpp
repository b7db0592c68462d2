// Memory the plug-in costs a browser: heap per instance, and the process's
// resident size with the plug-in loaded and ten embedded instances against
// the same host before it loaded any plug-in.
//
// One process plays the host: an Xt page with ten plug-in areas, its event
// loop run until quiet. Its heap (malloc's bytes in use, small and mapped
// blocks) and VmRSS are read first, as a host that loads no plug-in. Then
// the built nporx.so is loaded with dlopen as a browser loads it (the copy
// linked into this program stays unused), NP_Initialize runs, and ten
// instances are made, bound to their areas and given a 4 KiB connection
// file each (auto-start off: no engine runs). Heap per instance = the heap
// after the ten less the heap after NP_Initialize, over ten: the record,
// its saved-data record, resource texts, paths, Xlib's side of its
// drawing. The resident sizes show the library's code and data too.
// Goal: under 64 KiB per instance.
#include <malloc.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>

#include "bench_figures.h"
#include "npbrowser.h"

#ifndef NPORX_BENCH_PLUGIN
#define NPORX_BENCH_PLUGIN "nporx.so"
#endif
#ifndef NPORX_BENCH_ENGINE
#define NPORX_BENCH_ENGINE "orxeng"
#endif

static const int instance_count = 10;
static const unsigned area_width = 200, area_height = 100;
static const size_t file_size = 4096;
static const double goal_kib = 64;

// One info record serves every instance: each NPWindow's ws_info points at it, so the Host has to
// outlive the instances.
struct Host {
    XtAppContext app = nullptr;
    Display *display = nullptr;
    Widget shell = nullptr;
    std::vector<Widget> areas;
    NPSetWindowCallbackStruct info{};
};

static size_t heap_in_use()
{
    // uordblks counts the bytes in use inside malloc's arenas, hblkhd those in blocks mapped on
    // their own; a large block shows up in the second alone, so both are needed.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Gives -1 when the status file cannot be opened or has no VmRSS line, since a sscanf that does
// not match leaves kib as it was.
static long resident_kib()
{
    FILE *status = fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    fclose(status);
    return kib;
}

// Dispatches events until quiet_ms have passed without one; each batch restarts the clock. With
// 100 ms of quiet and a last event at 40 ms, it returns at about 140 ms.
static void settle(Host *host, double quiet_ms = 100)
{
    // Waits until the server has handled the requests sent so far; False keeps the resulting
    // events queued for the loop below.
    XSync(host->display, False);
    double last = bench_now_ms();
    while (bench_now_ms() - last < quiet_ms) {
        bool any = false;
        while (XtInputMask mask = XtAppPending(host->app)) {
            // The mask names what is pending, so this call finds work at once and does not block.
            XtAppProcessEvent(host->app, mask);
            any = true;
        }
        if (any)
            last = bench_now_ms();
        usleep(2000);
    }
}

static bool open_host(Host *host)
{
    XtToolkitInitialize();
    host->app = XtCreateApplicationContext();
    int argc = 0;
    char *argv[] = {nullptr};
    host->display = XtOpenDisplay(host->app, nullptr, "benchhost", "BenchHost", nullptr, 0, &argc, argv);
    if (!host->display)
        return false;
    // Two columns with 10-pixel gaps: 200 * 2 + 30 = 430 wide, 110 * 10 / 2 + 10 = 560 high. The
    // last area (i = 9) lies at 220,450 and ends at 420,550, which leaves the same margin.
    const unsigned width = area_width * 2 + 30, height = (area_height + 10) * instance_count / 2 + 10;
    host->shell = XtVaAppCreateShell("benchhost", "BenchHost", applicationShellWidgetClass, host->display,
                                     XtNwidth, width, XtNheight, height, nullptr);
    Widget holder = XtVaCreateManagedWidget("page", compositeWidgetClass, host->shell, XtNwidth, width,
                                            XtNheight, height, nullptr);
    int screen = DefaultScreen(host->display);
    for (int i = 0; i < instance_count; i++) {
        Position x = static_cast<Position>(10 + (i % 2) * (area_width + 10));
        Position y = static_cast<Position>(10 + (i / 2) * (area_height + 10));
        host->areas.push_back(XtVaCreateManagedWidget(
            "area", coreWidgetClass, holder, XtNx, x, XtNy, y, XtNwidth, area_width, XtNheight, area_height,
            XtNbackground, WhitePixel(host->display, screen), XtNborderWidth, 0, nullptr));
    }
    // The areas get their X windows here; start_instance needs them, as XtWindow gives no window
    // for an unrealized widget.
    XtRealizeWidget(host->shell);
    host->info.type = 1; /* NP_SETWINDOW */
    host->info.display = host->display;
    host->info.visual = DefaultVisual(host->display, screen);
    host->info.colormap = DefaultColormap(host->display, screen);
    host->info.depth = static_cast<unsigned>(DefaultDepth(host->display, screen));
    // Lets the mapping and exposure events finish, so that they do not fall between the bare
    // reading and the later ones.
    settle(host);
    return true;
}

static std::string from_env(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

// What the host keeps for one instance. The plug-in is handed pointers into it, so a Page must
// stay at its address until its instance is destroyed.
struct Page {
    BrowserInstance instance;
    NPWindow window{};
    NPStream stream{};
};

// Takes one instance through the NPAPI order: create, bind to a window, open a stream, deliver the
// file, close the stream. The first failing step returns false and leaves a created instance for
// main to destroy.
static bool start_instance(LoadedPlugin *plugin, Host *host, Page *page, Widget area)
{
    NPError error = plugin->funcs.newp(const_cast<char *>("application/x-orx"), &page->instance.npp,
                                       NP_EMBED, 0, nullptr, nullptr, nullptr);
    if (error != NPERR_NO_ERROR)
        return false;
    page->window.window = reinterpret_cast<void *>(XtWindow(area));
    page->window.width = area_width;
    page->window.height = area_height;
    page->window.ws_info = &host->info;
    page->window.type = NPWindowTypeWindow;
    if (plugin->funcs.setwindow(&page->instance.npp, &page->window) != NPERR_NO_ERROR)
        return false;
    // The host's copy of the file is a local that is freed on return, so it is not in the heap
    // reading taken after the loop.
    std::string bytes(file_size, 'x');
    for (size_t i = 0; i < file_size; i++)
        bytes[i] = static_cast<char>('a' + i % 26);
    page->stream.url = "http://bench.invalid/session.orx";
    uint16_t stype = 0;
    if (plugin->funcs.newstream(&page->instance.npp, const_cast<char *>("application/x-orx"), &page->stream,
                                false, &stype) != NPERR_NO_ERROR)
        return false;
    // The whole file goes in one call at offset 0; accepting fewer bytes counts as failure.
    if (plugin->funcs.write(&page->instance.npp, &page->stream, 0, static_cast<int32_t>(file_size), &bytes[0]) !=
        static_cast<int32_t>(file_size))
        return false;
    return plugin->funcs.destroystream(&page->instance.npp, &page->stream, NPRES_DONE) == NPERR_NO_ERROR;
}

// Exits with 2 when the set-up fails and 1 when an instance could not be started; a missed memory
// goal shows in the printed rows but does not change the status.
int main()
{
    // The stand-in engine's folder holds the resource file; no engine runs.
    std::string engine = from_env("NPORX_ENGINE_PATH", NPORX_BENCH_ENGINE);
    // "/opt/x/orxeng" gives "/opt/x"; a bare "orxeng" gives ".".
    std::string::size_type slash = engine.rfind('/');
    setenv("ORXROOT", slash == std::string::npos ? "." : engine.substr(0, slash).c_str(), 1);
    unsetenv("ORX_PLUGIN");

    Host host;
    if (!open_host(&host)) {
        fprintf(stderr, "memory: cannot open the display\n");
        return 2;
    }
    const size_t heap_bare = heap_in_use();
    const long rss_bare = resident_kib();

    std::string so = from_env("NPORX_SO_PATH", NPORX_BENCH_PLUGIN);
    LoadedPlugin plugin;
    std::string error;
    if (!plugin_load(&plugin, so, &error)) {
        fprintf(stderr, "memory: %s\n", error.c_str());
        return 2;
    }
    browser_reset();
    browser_record.display = host.display;
    browser_record.app_context = host.app;
    NPNetscapeFuncs table{};
    browser_fill_table(&table, sizeof table);
    // By NPAPI convention the size tells the plug-in how large a function table it may fill, so it
    // is set before NP_Initialize.
    plugin.funcs.size = sizeof plugin.funcs;
    if (plugin.initialize(&table, &plugin.funcs) != NPERR_NO_ERROR) {
        fprintf(stderr, "memory: NP_Initialize failed\n");
        return 2;
    }
    settle(&host);
    // Read after initialization, so that what the plug-in allocates once is not charged to the
    // instances.
    const size_t heap_loaded = heap_in_use();
    const long rss_loaded = resident_kib();

    // Sized once and not grown, which keeps the Page addresses stable. It is allocated after
    // heap_loaded was read, so the host's Page records count towards the per-instance heap as
    // well.
    std::vector<Page> pages(instance_count);
    bool all_started = true;
    for (int i = 0; i < instance_count; i++)
        all_started = start_instance(&plugin, &host, &pages[i], host.areas[i]) && all_started;
    settle(&host);
    const size_t heap_instances = heap_in_use();
    const long rss_instances = resident_kib();

    // Converted before subtracting, because a size_t difference would wrap if the heap had shrunk.
    // Growth of 409600 bytes over ten instances gives 40 KiB each.
    const double per_instance_kib =
        (static_cast<double>(heap_instances) - static_cast<double>(heap_loaded)) / instance_count / 1024.0;
    const double rss_per_instance_kib = static_cast<double>(rss_instances - rss_loaded) / instance_count;
    const double rss_added_kib = static_cast<double>(rss_instances - rss_bare);

    for (Page &page : pages) {
        NPSavedData *saved = nullptr;
        // A null pdata is taken to mean that no instance was made, so there is nothing to destroy.
        if (page.instance.npp.pdata)
            plugin.funcs.destroy(&page.instance.npp, &saved);
        browser_free_saved(saved);
    }
    // Events left over from the destruction are dispatched while the library is still loaded;
    // shutdown and unloading have to come after.
    settle(&host, 50);
    plugin.shutdown();
    plugin_unload(&plugin);

    printf("Memory of the plug-in in a host with an Xt page of %d areas%s\n\n", instance_count,
           bench_emulated() ? " (resident sizes are the emulator's)" : "");
    printf("%-44s %12s %12s\n", "host state", "heap KiB", "VmRSS KiB");
    printf("%-44s %12.1f %12ld\n", "no plug-in loaded", heap_bare / 1024.0, rss_bare);
    printf("%-44s %12.1f %12ld\n", "nporx.so loaded, NP_Initialize done", heap_loaded / 1024.0, rss_loaded);
    printf("%-44s %12.1f %12ld\n", "and ten embedded instances with their files", heap_instances / 1024.0,
           rss_instances);
    printf("\nper instance: heap %.1f KiB, resident %.1f KiB; the plug-in adds %.0f KiB resident in all\n",
           per_instance_kib, rss_per_instance_kib, rss_added_kib);
    if (!all_started)
        printf("some instances could not be made, bound or streamed: the figures are short\n");
    printf("\n");

    FigureRow heap;
    heap.figure = "memory: heap per instance (10 instances)";
    heap.measured = bench_format("%.1f KiB", per_instance_kib);
    heap.anchor = "host heap " + bench_format("%.0f KiB", heap_bare / 1024.0);
    // Back to bytes to match heap_bare: 40 KiB against a host heap of 800 KiB gives 0.05. With no
    // base to divide by, the ratio is -1.
    heap.ratio = heap_bare > 0 ? per_instance_kib * 1024.0 / static_cast<double>(heap_bare) : -1;
    heap.goal = "< 64 KiB per instance";
    heap.kind = GOAL_COUNT;
    // The average is always taken over ten, so instances that failed to start would make it look
    // smaller; the goal therefore also requires that all started.
    heap.met = all_started && per_instance_kib < goal_kib;
    print_figure(heap);

    FigureRow rss;
    rss.figure = "memory: VmRSS, plug-in and 10 instances";
    rss.measured = bench_format("%.0f KiB", static_cast<double>(rss_instances));
    rss.anchor = "no plug-in " + bench_format("%.0f KiB", static_cast<double>(rss_bare));
    rss.ratio = rss_bare > 0 ? static_cast<double>(rss_instances) / static_cast<double>(rss_bare) : -1;
    // The measured column holds the whole process's resident size, so the per-instance figure that
    // is judged below is put into the goal's text.
    rss.goal = bench_format("< 64 KiB per instance (%.1f)", rss_per_instance_kib);
    rss.kind = GOAL_COUNT;
    rss.met = all_started && rss_per_instance_kib < goal_kib;
    if (bench_emulated()) {
        rss.kind = GOAL_INFO; /* the emulator's own pages are in it */
    }
    print_figure(rss);
    return all_started ? 0 : 1;
}
