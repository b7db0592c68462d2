// A browser page for the page benchmarks: an Xt application on a display
// of its choosing with one plug-in area (a realized, mapped Core widget),
// the browser's side of NPAPI from the host's npbrowser, and the plug-in
// itself linked in statically and started with NP_Initialize, so its
// internal calls (the status update, the repaint timer) can be timed too.
//
// The engine is the stand-in orxeng: ORXROOT names its folder, where the
// build also puts the default resource file Nporx.
#ifndef NPORX_BENCH_PAGE_H
#define NPORX_BENCH_PAGE_H

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>

#include "bench_figures.h"
#include "handover/lock_files.h"
#include "npbrowser.h"
#include "plugin/entry.h"
#include "instance/records.h"

#ifndef NPORX_BENCH_ENGINE
#define NPORX_BENCH_ENGINE "orxeng"
#endif

inline std::string bench_engine_path()
{
    const char *from_env = getenv("NPORX_ENGINE_PATH");
    return from_env && *from_env ? from_env : NPORX_BENCH_ENGINE;
}

// Points the plug-in at the stand-in engine's folder (engine and resources).
inline void bench_use_engine_folder()
{
    std::string engine = bench_engine_path();
    std::string::size_type slash = engine.rfind('/');
    std::string folder = slash == std::string::npos ? "." : engine.substr(0, slash);
    setenv("ORXROOT", folder.c_str(), 1);
    unsetenv("ORX_PLUGIN");
}

struct BenchPage {
    XtAppContext app = nullptr;
    Display *display = nullptr;
    Widget shell = nullptr;
    Widget area = nullptr;
    Window window = None;
    NPWindow np_window{};
    NPSetWindowCallbackStruct info{};
};

inline void bench_page_pump_until(BenchPage *page, const std::function<bool()> &done,
                                  double max_ms)
{
    double start = bench_now_ms();
    for (;;) {
        XFlush(page->display);
        while (XtInputMask mask = XtAppPending(page->app)) {
            XtAppProcessEvent(page->app, mask);
            if (done())
                return;
        }
        if (done() || bench_now_ms() - start >= max_ms)
            return;
        struct pollfd p = {ConnectionNumber(page->display), POLLIN, 0};
        poll(&p, 1, 2);
    }
}

// Dispatches until no event or timer came for quiet_ms.
inline void bench_page_settle(BenchPage *page, double quiet_ms = 50)
{
    XSync(page->display, False);
    double last = bench_now_ms();
    while (bench_now_ms() - last < quiet_ms) {
        bool any = false;
        while (XtInputMask mask = XtAppPending(page->app)) {
            XtAppProcessEvent(page->app, mask);
            any = true;
        }
        if (any)
            last = bench_now_ms();
        struct pollfd p = {ConnectionNumber(page->display), POLLIN, 0};
        poll(&p, 1, 2);
    }
}

inline bool bench_page_open(BenchPage *page, const char *display_name, unsigned width,
                            unsigned height)
{
    static bool toolkit_ready = false;
    if (!toolkit_ready)
        XtToolkitInitialize();
    toolkit_ready = true;
    page->app = XtCreateApplicationContext();
    int argc = 0;
    char *argv[] = {nullptr};
    page->display = XtOpenDisplay(page->app, display_name, "benchpage", "BenchPage", nullptr, 0,
                                  &argc, argv);
    if (!page->display) {
        XtDestroyApplicationContext(page->app);
        page->app = nullptr;
        return false;
    }
    page->shell = XtVaAppCreateShell("benchpage", "BenchPage", applicationShellWidgetClass,
                                     page->display, XtNwidth, width + 20, XtNheight, height + 20,
                                     nullptr);
    Widget holder = XtVaCreateManagedWidget("page", compositeWidgetClass, page->shell, XtNwidth,
                                            width + 20, XtNheight, height + 20, nullptr);
    int screen = DefaultScreen(page->display);
    page->area = XtVaCreateManagedWidget("area", coreWidgetClass, holder, XtNx, 10, XtNy, 10,
                                         XtNwidth, width, XtNheight, height, XtNbackground,
                                         WhitePixel(page->display, screen), XtNborderWidth, 0,
                                         nullptr);
    XtRealizeWidget(page->shell);
    page->window = XtWindow(page->area);

    page->info.type = 1; /* NP_SETWINDOW */
    page->info.display = page->display;
    page->info.visual = DefaultVisual(page->display, screen);
    page->info.colormap = DefaultColormap(page->display, screen);
    page->info.depth = static_cast<unsigned>(DefaultDepth(page->display, screen));
    page->np_window.window = reinterpret_cast<void *>(page->window);
    page->np_window.x = 10;
    page->np_window.y = 10;
    page->np_window.width = width;
    page->np_window.height = height;
    page->np_window.ws_info = &page->info;
    page->np_window.type = NPWindowTypeWindow;
    bench_page_settle(page);
    return true;
}

inline void bench_page_close(BenchPage *page)
{
    if (page->app)
        XtDestroyApplicationContext(page->app); /* closes the display too */
    *page = BenchPage();
}

// The browser of the page: its function table given to the plug-in.
struct BenchBrowser {
    NPNetscapeFuncs table{};
    NPPluginFuncs funcs{};
};

inline bool bench_browser_start(BenchBrowser *browser, BenchPage *page)
{
    browser_reset();
    browser_record.display = page->display;
    browser_record.app_context = page->app;
    browser_fill_table(&browser->table, sizeof browser->table);
    browser->funcs = NPPluginFuncs();
    browser->funcs.size = sizeof browser->funcs;
    return NP_Initialize(&browser->table, &browser->funcs) == NPERR_NO_ERROR;
}

// After NP_Shutdown: the module state as a browser's next dlopen would
// find it (zero at load), so that every page life starts like the first;
// the browser lock file this process held goes, as it would at exit.
inline void bench_module_unload()
{
    memset(&global_state, 0, sizeof global_state);
    memset(&browser_state, 0, sizeof browser_state);
    if (lockfile >= 0) {
        close(lockfile);
        lockfile = -1;
        unlink(tempfile);
    }
    tempfile[0] = '\0';
}

inline PluginInstance *bench_record(NPP_t *npp)
{
    return static_cast<PluginInstance *>(npp->pdata);
}

// A connection file of the given size, streamed as the browser streams one.
inline bool bench_stream_file(BenchBrowser *browser, NPP_t *npp, NPStream *stream, size_t size)
{
    std::string bytes(size, 'x');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>('a' + i % 26);
    uint16_t stype = 0;
    if (browser->funcs.newstream(npp, const_cast<char *>("application/x-orx"), stream, false,
                                 &stype) != NPERR_NO_ERROR)
        return false;
    if (browser->funcs.write(npp, stream, 0, static_cast<int32_t>(size), &bytes[0]) !=
        static_cast<int32_t>(size))
        return false;
    return browser->funcs.destroystream(npp, stream, NPRES_DONE) == NPERR_NO_ERROR;
}

inline void bench_end_engine(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 2000 && kill(pid, 0) == 0; i++)
        usleep(1000);
}

#endif
