// A small page as an X11/Xt browser builds one for its plug-ins: an Xt
// application on a fresh connection to $DISPLAY, an applicationShell holding
// a page widget, and one Core widget per plug-in area, realized and mapped.
// Each area comes with the NPWindow and NPSetWindowCallbackStruct that such a
// browser hands to NPP_SetWindow. XtPluginTest joins the page to PluginTest.
//
// A fresh connection per page matters: entries merged into the display's
// resource database stay there for the life of the connection.
#ifndef NPORX_XT_PAGE_H
#define NPORX_XT_PAGE_H

// gtest first: Xlib's macros (None, Bool) would break its headers.
#include "support/plugin_fixture.h"
#include "support/private_xserver.h"
#include "support/text_ink.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

struct PluginInstance;

// One plug-in area: its widget (null for a plain window), its X window and
// what NPP_SetWindow receives for it. np_window.ws_info points to info.
struct PageArea {
    Widget widget = nullptr;
    Window window = None;
    NPWindow np_window{};
    NPSetWindowCallbackStruct info{};
};

// Pixels of a window read back with XGetImage, row by row.
struct WindowPixels {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned long> pixels;

    bool valid() const { return width > 0 && pixels.size() == size_t(width) * height; }
    unsigned long at(unsigned x, unsigned y) const { return pixels[size_t(y) * width + x]; }
    // Number of pixels of that value inside the rectangle (clipped to the image).
    unsigned count(unsigned long pixel, int x, int y, int w, int h) const;
    // Which pixels are not the background.
    InkGrid ink(unsigned long background) const;
    bool operator==(const WindowPixels &other) const
    {
        return width == other.width && height == other.height && pixels == other.pixels;
    }
};

class XtPage {
public:
    // Opens the page on $DISPLAY with a shell of the given size; ok() tells
    // whether that worked.
    explicit XtPage(unsigned width = 800, unsigned height = 600);
    ~XtPage();
    XtPage(const XtPage &) = delete;
    XtPage &operator=(const XtPage &) = delete;

    bool ok() const { return display_ != nullptr; }
    Display *display() const { return display_; }
    XtAppContext app() const { return app_; }
    Widget shell() const { return shell_; }
    Colormap colormap() const;

    // Makes the browser record answer NPNVxDisplay and NPNVxtAppContext
    // with this page, as the browser that owns it would.
    void offer_to_browser() const;

    // A Core widget at (x, y) of the page with the given background, realized
    // and mapped, and settled (its first exposures dispatched).
    PageArea *add_area(int x, int y, unsigned width, unsigned height, Pixel background);
    // A plain X window inside the page, made without Xt: no widget knows it.
    PageArea *add_plain_window(int x, int y, unsigned width, unsigned height, Pixel background);

    // The pixel of a colour in the default colormap (XAllocColor); the
    // 8-bit channels arrive as 16-bit values v * 257.
    Pixel rgb(unsigned char red, unsigned char green, unsigned char blue) const;

    // Dispatches X events and due timers for ms milliseconds.
    void pump(int ms);
    // Dispatches until done() holds or max_ms passed; returns done().
    bool pump_until(const std::function<bool()> &done, int max_ms = 3000);
    // XSync, then dispatches the X events now queued; no timers.
    void dispatch_queued();
    // Dispatches until no X event arrived for quiet_ms; a page whose events
    // never stop fails the test (false).
    bool settle(int quiet_ms = 60);

    WindowPixels read(Window window) const;

    // Sends an Expose event with the given count to the window, as the
    // server sends one of a series.
    void send_expose(Window window, int x, int y, int width, int height, int count) const;
    // Sends a button press at (x, y) of the window.
    void send_button_press(Window window, int x, int y) const;

private:
    XtAppContext app_ = nullptr;
    Display *display_ = nullptr;
    Widget shell_ = nullptr;
    Widget page_ = nullptr;
    std::vector<std::unique_ptr<PageArea>> areas_;
};

// Runs the application's timers as they fall due, and its X events, until
// a timer of the caller's own, added now to run interval_ms from now, has
// run; returns how many other timers ran before it. Xt runs one due timer
// at a time, the one that falls due first: once the caller's has run, every
// timer that was due by then has run (once at least), however slow the
// machine. A "nothing more runs" check that waits by this instead of by a
// sleep has seen the whole window it claims to. With timers_only, X events
// and inputs wait meanwhile: only timers registered before run, none that
// an event (another client's window over the area, say) would bring.
int timers_run_before(XtAppContext app, unsigned long interval_ms, bool timers_only = false);

// What an engine leaves for the plug-in to find, without running one: windows
// made by another X client (a connection of its own, as the engine process
// has) and process ids that live or have gone.
class ForeignClient {
public:
    ForeignClient();  // opens its own connection to $DISPLAY
    ~ForeignClient(); // closes it; its windows go with it
    ForeignClient(const ForeignClient &) = delete;
    ForeignClient &operator=(const ForeignClient &) = delete;

    bool ok() const { return display_ != nullptr; }
    Display *display() const { return display_; }
    // An unmapped window below parent (None: the root window), named when
    // name is given; created on the server before this returns.
    Window create(Window parent = None, const char *name = nullptr);
    // A top-level window holding a child named "Orxeng_scroll", as the
    // engine's window tree looks.
    Window create_engine_tree(Window parent = None);
    // Destroys the window on the server before returning.
    void destroy(Window window);

private:
    Display *display_ = nullptr;
};

// A child process that sleeps until the object goes: a live process id.
class LiveProcess {
public:
    LiveProcess();
    ~LiveProcess();
    LiveProcess(const LiveProcess &) = delete;
    LiveProcess &operator=(const LiveProcess &) = delete;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// The id of a process that has exited and been reaped.
int gone_process_id();

// PluginTest with a page: tests call start() once the environment is as
// they need it. TearDown destroys the instances still alive, frees the
// saved data they hand back, shuts the plug-in down and closes the page.
class XtPluginTest : public PluginTest {
protected:
    // With private_server, the test runs on an Xvfb of its own ($DISPLAY
    // points there for the test's life): for tests that read pixels back or
    // count exposures, which windows of tests running in parallel on the
    // shared server would cover or cause.
    explicit XtPluginTest(bool private_server = false) : private_server_(private_server) {}
    void SetUp() override;
    void TearDown() override;

    // Offers the page to the browser record and runs NP_Initialize.
    bool start();

    // A new instance in the given mode, tracked for TearDown.
    BrowserInstance *create(uint16_t mode = NP_EMBED, NPSavedData *saved = nullptr);
    NPError set_window(BrowserInstance *instance, PageArea *area);
    // create() and set_window(); the instance even when set_window failed.
    BrowserInstance *embed(PageArea *area, NPSavedData *saved = nullptr);
    // NPP_Destroy; the saved data handed back stays in instance->saved until
    // take_saved() or TearDown frees it.
    NPError destroy(BrowserInstance *instance);
    NPSavedData *take_saved(BrowserInstance *instance);
    // A saved-data record as a browser hands one back: two blocks from the
    // browser's allocator holding a SavedSession (after start()).
    NPSavedData *make_saved(int32_t reuse_count, uint32_t engine_window, int32_t engine_pid);
    static PluginInstance *record(BrowserInstance *instance);

    const bool private_server_;
    std::unique_ptr<PrivateXServer> server_;
    ScopedEnv display_env_;
    std::unique_ptr<XtPage> page_;
    std::vector<std::unique_ptr<BrowserInstance>> instances_;
    std::vector<BrowserInstance *> alive_;
};

#endif
