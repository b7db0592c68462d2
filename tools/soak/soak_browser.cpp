/*
 * Plays the browser towards one NPAPI plug-in: an Xt shell serves as the page, and the plug-in's
 * function table is called as a browser would call it. page_open puts the display and application
 * context into browser_record, and plugin_start fills the table that the instance functions call
 * through, so both come before an instance. A SoakInstance holds the structures whose addresses
 * the plug-in receives, so it must stay in place from instance_new to instance_destroy. X events
 * and Xt timers are dispatched only in page_pump_until, so whatever depends on them makes progress
 * while it runs.
 */
#include "soak_browser.h"

#include <poll.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <utility>

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// Type word of the window info an X11 browser hands over with NPP_SetWindow.
static constexpr int32_t SOAK_NP_SETWINDOW = 1;
// Upper bound of one write; the plug-in's writeready answer can lower it further.
static constexpr long SOAK_BLOCK_SIZE = 1024;
static constexpr int SOAK_ENGINE_DEPTH = 4;

// Monotonic, so a change of the wall clock cannot stretch or cut a wait. Only differences between
// two values mean anything.
static long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// --- the page -------------------------------------------------------------

bool page_open(SoakPage *page, std::string *error)
{
    XtToolkitInitialize();
    page->app = XtCreateApplicationContext();
    // XtOpenDisplay may remove options it recognises from the list, so it gets a writable one
    // holding just the program name.
    int argc = 1;
    char name[] = "nporx-soak";
    char *argv[] = {name, nullptr};
    page->display = XtOpenDisplay(page->app, nullptr, nullptr, "NporxSoak", nullptr, 0, &argc, argv);
    if (!page->display) {
        *error = "cannot open the display";
        // Resetting the context as well lets page_close run after a failed open without destroying
        // it twice.
        XtDestroyApplicationContext(page->app);
        page->app = nullptr;
        return false;
    }
    XColor exact, screen;
    Colormap colormap = DefaultColormap(page->display, DefaultScreen(page->display));
    page->background = XAllocNamedColor(page->display, colormap, "gray85", &screen, &exact)
                           ? screen.pixel
                           : WhitePixel(page->display, DefaultScreen(page->display));
    page->shell = XtVaAppCreateShell("nporx-soak", "NporxSoak", applicationShellWidgetClass,
                                     page->display, XtNwidth, 500, XtNheight, 400, XtNx, 0, XtNy, 0,
                                     nullptr);
    page->board = XtVaCreateManagedWidget("page", compositeWidgetClass, page->shell, XtNwidth, 500,
                                          XtNheight, 400, nullptr);
    // Realized before any area exists: a managed child of a realized parent gets its window at
    // once, so XtWindow(area) is valid when page_add_area returns.
    XtRealizeWidget(page->shell);
    XSync(page->display, False);
    browser_record.display = page->display;
    browser_record.app_context = page->app;
    return true;
}

void page_close(SoakPage *page)
{
    // The board goes with the shell, its parent. The null checks allow this call after a failed
    // page_open.
    if (page->shell)
        XtDestroyWidget(page->shell);
    page->shell = page->board = nullptr;
    if (page->app)
        XtDestroyApplicationContext(page->app); // closes the display too
    page->app = nullptr;
    page->display = nullptr;
    browser_record.display = nullptr;
    browser_record.app_context = nullptr;
}

Widget page_add_area(SoakPage *page, unsigned width, unsigned height)
{
    Widget area = XtVaCreateManagedWidget("area", widgetClass, page->board, XtNx, 10, XtNy, 10,
                                          XtNwidth, width, XtNheight, height, XtNborderWidth, 0,
                                          XtNbackground, page->background, nullptr);
    // The server must know the window before its id reaches another process, whose requests travel
    // over a connection of their own.
    XSync(page->display, False);
    return area;
}

void page_remove_area(SoakPage *page, Widget area)
{
    // X destroys all subwindows too, even those of other clients, so instance_destroy must come
    // first if an engine's window is to survive.
    XtDestroyWidget(area);
    XSync(page->display, False);
}

// The time limit is looked at only when nothing is pending. A max_ms of 0 therefore still
// dispatches what is pending and tests done() at least once.
bool page_pump_until(SoakPage *page, const std::function<bool()> &done, int max_ms)
{
    long start = now_ms();
    for (;;) {
        XFlush(page->display);
        while (XtInputMask mask = XtAppPending(page->app)) {
            XtAppProcessEvent(page->app, mask);
            if (done())
                return true;
        }
        if (done())
            return true;
        if (now_ms() - start >= max_ms)
            return false;
        // Short waits keep due timers and other processes' work in view.
        struct pollfd p = {ConnectionNumber(page->display), POLLIN, 0};
        // An X event ends the wait early; timers and other inputs are not polled here and are
        // noticed after at most 2 ms.
        poll(&p, 1, 2);
    }
}

bool page_click(SoakPage *page, Widget area)
{
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(page->display, &event_base, &error_base, &major, &minor))
        return false;
    Window root = DefaultRootWindow(page->display), child = None;
    Dimension width = 0, height = 0;
    XtVaGetValues(area, XtNwidth, &width, XtNheight, &height, nullptr);
    int x = 0, y = 0;
    // XTest motion takes root coordinates. With the shell at 0,0, no frame and an area of 400 by
    // 300 at 10,10, the middle 200,150 becomes 210,160.
    XTranslateCoordinates(page->display, XtWindow(area), root, width / 2, height / 2, &x, &y, &child);
    // A button event goes to the window under the pointer, so the shell must not be covered and
    // the motion must precede the press.
    XRaiseWindow(page->display, XtWindow(page->shell));
    int screen = DefaultScreen(page->display);
    XTestFakeMotionEvent(page->display, screen, x, y, CurrentTime);
    XTestFakeButtonEvent(page->display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(page->display, Button1, False, CurrentTime);
    // True means the events were sent; the plug-in sees them only once the caller pumps the page.
    XFlush(page->display);
    return true;
}

// Windows of other clients (the engine's) may vanish during the walk: their
// errors are ignored here.
static bool walk_failed = false;
// Xlib's default handler would end the process on a BadWindow. With this one the failed request
// just reports failure and the walk goes on.
static int note_walk_error(Display *, XErrorEvent *)
{
    walk_failed = true;
    return 0;
}

static bool named(Display *display, Window window, const char *name)
{
    char *text = nullptr;
    bool same = XFetchName(display, window, &text) && text && strcmp(text, name) == 0;
    if (text)
        XFree(text);
    return same;
}

// Searches breadth first; the name of top itself is not compared. With depth 4 the windows one to
// four levels down are compared, with depth 1 just the direct children.
static bool find_named_below(Display *display, Window top, const char *name, int depth)
{
    // Errors of earlier requests must arrive while the previous handler is still in place, or they
    // would be swallowed here.
    XSync(display, False);
    XErrorHandler previous = XSetErrorHandler(note_walk_error);
    std::deque<std::pair<Window, int>> queue = {{top, 0}};
    bool found = false;
    while (!queue.empty() && !found) {
        auto [window, level] = queue.front();
        queue.pop_front();
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        // A window that vanished since it was queued is skipped; its siblings are still searched.
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            continue;
        for (unsigned i = 0; i < count && !found; i++) {
            found = named(display, children[i], name);
            if (level + 1 < depth)
                queue.push_back({children[i], level + 1});
        }
        if (children)
            XFree(children);
    }
    // Brings in the walk's own late errors before the previous handler, which is process-wide,
    // returns.
    XSync(display, False);
    XSetErrorHandler(previous);
    walk_failed = false;
    return found;
}

bool holds_engine_window(Display *display, Window window)
{
    return find_named_below(display, window, "Orxeng_scroll", SOAK_ENGINE_DEPTH);
}

bool root_holds_engine_window(Display *display)
{
    // Depth 1 sees direct children of the root only, so a window that a window manager has put
    // inside a frame is not found.
    return find_named_below(display, DefaultRootWindow(display), "orxeng", 1);
}

// --- the plug-in ----------------------------------------------------------

bool plugin_start(SoakPlugin *plugin, const std::string &so_path, std::string *error)
{
    if (!plugin_load(&plugin->loaded, so_path, error))
        return false;
    const char *description = plugin->loaded.get_mime_description();
    if (description && *description) {
        std::string text = description;
        // Keeps the first type: "application/x-orx:orx:Document" gives "application/x-orx".
        // Without a separator the whole text is taken, and an empty result leaves the default.
        std::string type = text.substr(0, text.find_first_of(":;"));
        if (!type.empty())
            plugin->mime_type = type;
    }
    browser_fill_table(&plugin->table, static_cast<uint16_t>(sizeof(NPNetscapeFuncs)));
    plugin->loaded.funcs = NPPluginFuncs{};
    // The size tells the plug-in how much of the table it may fill.
    plugin->loaded.funcs.size = sizeof(NPPluginFuncs);
    NPError err = plugin->loaded.initialize(&plugin->table, &plugin->loaded.funcs);
    if (err != NPERR_NO_ERROR) {
        *error = "NP_Initialize returned " + std::to_string(err);
        // Unloaded here, with initialized still false, so a failed start needs no plugin_stop.
        plugin_unload(&plugin->loaded);
        return false;
    }
    plugin->initialized = true;
    return true;
}

void plugin_stop(SoakPlugin *plugin)
{
    // Shutdown is code inside the library, so it has to run before the unload.
    if (plugin->initialized)
        plugin->loaded.shutdown();
    plugin->initialized = false;
    plugin_unload(&plugin->loaded);
}

bool instance_new(SoakPlugin *plugin, SoakInstance *instance, uint16_t mode, NPSavedData *saved)
{
    // Starts from a blank NPP, so an instance used for an earlier visit carries no plug-in pointer
    // over into the next.
    instance->npp = NPP_t{};
    instance->npp.ndata = instance;
    const NPPluginFuncs &f = plugin->loaded.funcs;
    NPError err = f.newp ? f.newp(plugin->mime_type.c_str(), &instance->npp, mode, 0, nullptr,
                                  nullptr, saved)
                         : NPERR_GENERIC_ERROR;
    // A failed NPP_New leaves live false, and instance_destroy then makes no call for it.
    instance->live = err == NPERR_NO_ERROR;
    return instance->live;
}

bool instance_set_window(SoakPlugin *plugin, SoakInstance *instance, Display *display, Widget area)
{
    Colormap colormap = None;
    Cardinal depth = 0;
    Dimension width = 0, height = 0;
    XtVaGetValues(area, XtNcolormap, &colormap, XtNdepth, &depth, XtNwidth, &width, XtNheight,
                  &height, nullptr);
    instance->info = NPSetWindowCallbackStruct{};
    instance->info.type = SOAK_NP_SETWINDOW;
    instance->info.display = display;
    instance->info.visual = DefaultVisual(display, DefaultScreen(display));
    instance->info.colormap = colormap;
    instance->info.depth = depth;
    NPWindow &w = instance->window;
    w = NPWindow{};
    // The field is a pointer by type but carries the X window id itself.
    w.window = reinterpret_cast<void *>(static_cast<uintptr_t>(XtWindow(area)));
    w.x = 10;
    w.y = 10;
    w.width = width;
    w.height = height;
    // The clip covers the whole area in page coordinates, using the offset from page_add_area: 400
    // by 300 gives right 410 and bottom 310.
    w.clipRect.left = 10;
    w.clipRect.top = 10;
    w.clipRect.right = static_cast<uint16_t>(10 + width);
    w.clipRect.bottom = static_cast<uint16_t>(10 + height);
    w.ws_info = &instance->info;
    w.type = NPWindowTypeWindow;
    const NPPluginFuncs &f = plugin->loaded.funcs;
    return f.setwindow && f.setwindow(&instance->npp, &w) == NPERR_NO_ERROR;
}

bool instance_stream(SoakPlugin *plugin, SoakInstance *instance, const std::string &path,
                     const std::vector<char> &bytes)
{
    const NPPluginFuncs &f = plugin->loaded.funcs;
    NPP npp = &instance->npp;
    // Kept in the instance because stream.url points into this string for as long as the stream is
    // open.
    instance->url = "file://" + path;
    instance->stream = NPStream{};
    instance->stream.ndata = instance;
    instance->stream.url = instance->url.c_str();
    instance->stream.end = static_cast<uint32_t>(bytes.size());
    uint16_t stype = NP_NORMAL;
    if (!f.newstream ||
        f.newstream(npp, plugin->mime_type.c_str(), &instance->stream, 0, &stype) != NPERR_NO_ERROR)
        return false;
    size_t offset = 0;
    NPReason reason = NPRES_DONE;
    // With enough room reported, 2500 bytes go out as 1024, 1024 and 452. Empty input skips the
    // loop and the stream ends as done.
    while (offset < bytes.size()) {
        int32_t ready = f.writeready ? f.writeready(npp, &instance->stream) : 0;
        size_t length = bytes.size() - offset;
        if (length > static_cast<size_t>(SOAK_BLOCK_SIZE))
            length = static_cast<size_t>(SOAK_BLOCK_SIZE);
        if (ready > 0 && length > static_cast<size_t>(ready))
            length = static_cast<size_t>(ready);
        int32_t taken = ready > 0 && f.write
                            ? f.write(npp, &instance->stream, static_cast<int32_t>(offset),
                                      static_cast<int32_t>(length),
                                      const_cast<char *>(bytes.data() + offset))
                            : -1;
        // There is no waiting or retry: a plug-in that reports no room, or takes nothing, ends the
        // stream as a network error.
        if (taken <= 0) {
            reason = NPRES_NETWORK_ERR;
            break;
        }
        // A short write makes the next round offer the rest again. A count above the offered
        // length is capped, so offset cannot pass the end.
        offset += static_cast<size_t>(taken) < length ? static_cast<size_t>(taken) : length;
    }
    // Called after a broken transfer as well, since the plug-in accepted the stream and must learn
    // that it ended.
    NPError err = f.destroystream ? f.destroystream(npp, &instance->stream, reason)
                                  : NPERR_GENERIC_ERROR;
    return reason == NPRES_DONE && err == NPERR_NO_ERROR;
}

NPSavedData *instance_destroy(SoakPlugin *plugin, SoakInstance *instance)
{
    if (!instance->live)
        return nullptr;
    // Cleared before the call, so a second destroy returns null. The caller owns the saved data
    // and either hands it to the next instance_new or frees it.
    instance->live = false;
    NPSavedData *saved = nullptr;
    const NPPluginFuncs &f = plugin->loaded.funcs;
    if (f.destroy)
        f.destroy(&instance->npp, &saved);
    return saved;
}

int saved_engine_pid(const NPSavedData *saved)
{
    // The plug-in's record: three 32-bit words, reuse count, window, pid.
    if (!saved || saved->len != 12 || !saved->buf)
        return 0;
    // Copied out because buf need not be aligned for 32-bit words. A record of 1, 77, 4711 yields
    // 4711.
    int32_t words[3];
    memcpy(words, saved->buf, sizeof words);
    return words[2];
}

void browser_forget_records()
{
    // Display and application context stay in the record. Call this before the step to be
    // observed, or status_cleared may answer for an earlier one.
    browser_record.status_texts.clear();
    browser_record.evaluated_scripts.clear();
    browser_record.set_values.clear();
}

bool status_cleared()
{
    // One empty text anywhere in the list is enough, even when other texts followed it.
    for (const std::string &text : browser_record.status_texts)
        if (text.empty())
            return true;
    return false;
}
