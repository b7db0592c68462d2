#include "support/xt_page.h"

#include "support/engine_log.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xutil.h>

#include "npbrowser.h"
#include "instance/records.h"

namespace {

using Clock = std::chrono::steady_clock;

/* How long settle goes on beyond its quiet time while events keep coming. */
constexpr int kSettleLimitMs = 10000;

int ms_since(Clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The type word of NPSetWindowCallbackStruct, NP_SETWINDOW in NPAPI.
const int32_t set_window_callback_type = 1;

void toolkit_once()
{
    // Xt is initialized once in the process, however many pages the tests make.
    static bool done = false;
    if (!done)
        XtToolkitInitialize();
    done = true;
}

} // namespace

// A server without -noreset resets when its last client leaves, and refuses
// connections for a moment meanwhile.
static Display *open_display_patiently()
{
    Display *display = nullptr;
    for (int attempt = 0; attempt < 100 && !display; attempt++) {
        display = open_test_display();
        if (!display)
            usleep(20000);
    }
    return display;
}

InkGrid WindowPixels::ink(unsigned long background) const
{
    InkGrid grid;
    grid.width = int(width);
    grid.height = int(height);
    for (unsigned long pixel : pixels)
        grid.ink.push_back(pixel != background);
    return grid;
}

unsigned WindowPixels::count(unsigned long pixel, int x, int y, int w, int h) const
{
    unsigned n = 0;
    // The rectangle is clipped to the picture, so parts outside count as nothing: x = -2 with w =
    // 5 looks at columns 0, 1 and 2.
    for (int row = y < 0 ? 0 : y; row < y + h && row < static_cast<int>(height); row++)
        for (int col = x < 0 ? 0 : x; col < x + w && col < static_cast<int>(width); col++)
            n += at(col, row) == pixel;
    return n;
}

XtPage::XtPage(unsigned width, unsigned height)
{
    toolkit_once();
    app_ = XtCreateApplicationContext();
    int argc = 0;
    char *argv[] = {nullptr};
    display_ = open_display_patiently();
    if (!display_)
        return;
    /* What XtOpenDisplay does, on a connection that is known to work. */
    XtDisplayInitialize(app_, display_, "xtpage", "XtPage", nullptr, 0, &argc, argv);
    shell_ = XtVaAppCreateShell("xtpage", "XtPage", applicationShellWidgetClass, display_,
                                XtNwidth, width, XtNheight, height, nullptr);
    page_ = XtVaCreateManagedWidget("page", compositeWidgetClass, shell_, XtNwidth, width,
                                    XtNheight, height, nullptr);
    // Areas need the page's window as their parent, and it exists only once the shell is realized.
    XtRealizeWidget(shell_);
    settle();
}

XtPage::~XtPage()
{
    // Widgets go first, while the area records and the context they were made in still exist.
    if (shell_)
        XtDestroyWidget(shell_);
    areas_.clear();
    if (app_)
        XtDestroyApplicationContext(app_); /* closes the display too */
}

Colormap XtPage::colormap() const { return DefaultColormap(display_, DefaultScreen(display_)); }

void XtPage::offer_to_browser() const
{
    browser_record.display = display_;
    browser_record.app_context = app_;
}

static void fill_np_window(Display *display, PageArea *area, int x, int y, unsigned width,
                           unsigned height)
{
    int screen = DefaultScreen(display);
    area->info.type = set_window_callback_type;
    area->info.display = display;
    area->info.visual = DefaultVisual(display, screen);
    area->info.colormap = DefaultColormap(display, screen);
    area->info.depth = static_cast<unsigned>(DefaultDepth(display, screen));
    area->np_window.window = reinterpret_cast<void *>(area->window);
    area->np_window.x = x;
    area->np_window.y = y;
    area->np_window.width = width;
    area->np_window.height = height;
    // Points into the same PageArea, so the record must not move. Each one is allocated on its
    // own, and growth of areas_ moves only the pointers.
    area->np_window.ws_info = &area->info;
    area->np_window.type = NPWindowTypeWindow;
}

PageArea *XtPage::add_area(int x, int y, unsigned width, unsigned height, Pixel background)
{
    auto area = std::make_unique<PageArea>();
    area->widget = XtVaCreateManagedWidget("area", coreWidgetClass, page_, XtNx, x, XtNy, y,
                                           XtNwidth, width, XtNheight, height, XtNbackground,
                                           background, XtNborderWidth, 0, nullptr);
    // The page is realized already, so managing the child has created its window by now.
    area->window = XtWindow(area->widget);
    fill_np_window(display_, area.get(), x, y, width, height);
    areas_.push_back(std::move(area));
    settle();
    return areas_.back().get();
}

PageArea *XtPage::add_plain_window(int x, int y, unsigned width, unsigned height,
                                   Pixel background)
{
    auto area = std::make_unique<PageArea>();
    // A window made by Xlib alone: Xt has no widget for it, and it must be mapped by hand.
    area->window =
        XCreateSimpleWindow(display_, XtWindow(page_), x, y, width, height, 0, 0, background);
    XMapWindow(display_, area->window);
    fill_np_window(display_, area.get(), x, y, width, height);
    areas_.push_back(std::move(area));
    settle();
    return areas_.back().get();
}

Pixel XtPage::rgb(unsigned char red, unsigned char green, unsigned char blue) const
{
    XColor color;
    memset(&color, 0, sizeof color);
    // X colour channels have 16 bits. The factor 257 repeats the byte, so 255 becomes 65535 and
    // 128 becomes 32896, or 0x8080.
    color.red = static_cast<unsigned short>(red * 257);
    color.green = static_cast<unsigned short>(green * 257);
    color.blue = static_cast<unsigned short>(blue * 257);
    color.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display_, colormap(), &color);
    return color.pixel;
}

void XtPage::pump(int ms)
{
    Clock::time_point start = Clock::now();
    // The condition ends the wait after ms; the extra second is only an upper bound that a normal
    // run does not reach.
    pump_until([&] { return ms_since(start) >= ms; }, ms + 1000);
}

bool XtPage::pump_until(const std::function<bool()> &done, int max_ms)
{
    Clock::time_point start = Clock::now();
    for (;;) {
        // Sends buffered requests, so that the events they cause can arrive during the wait.
        XFlush(display_);
        /* Bounded also while events keep coming: a page that never goes
           quiet fails the wait instead of hanging the test. */
        while (XtInputMask mask = XtAppPending(app_)) {
            XtAppProcessEvent(app_, mask);
            // Checked after each single event, so the wait stops at the first state that fits and
            // leaves later events queued.
            if (done())
                return true;
            if (ms_since(start) >= max_ms)
                return false;
        }
        // Checked with nothing pending as well, since the condition may depend on time or on
        // another process.
        if (done())
            return true;
        if (ms_since(start) >= max_ms)
            return false;
        /* Short waits keep due timers within a few ms of their time. */
        struct pollfd p = {ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, 3);
    }
}

void XtPage::dispatch_queued()
{
    // Brings in the events of all requests made so far; False keeps them in the queue.
    XSync(display_, False);
    // Takes X events only. Timers and other inputs that are due stay pending, so a test can see
    // the state before they run.
    while (XtAppPending(app_) & XtIMXEvent)
        XtAppProcessEvent(app_, XtIMXEvent);
}

bool XtPage::settle(int quiet_ms)
{
    XSync(display_, False);
    Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    while (ms_since(last) < quiet_ms) {
        /* A page whose events never stop is said so, not waited on for ever. */
        if (ms_since(start) >= quiet_ms + kSettleLimitMs) {
            ADD_FAILURE() << "XtPage::settle: events still coming after "
                          << quiet_ms + kSettleLimitMs << " ms";
            return false;
        }
        bool any = false;
        while (XtInputMask mask = XtAppPending(app_)) {
            XtAppProcessEvent(app_, mask);
            any = true;
            if (ms_since(start) >= quiet_ms + kSettleLimitMs)
                break;
        }
        if (any)
            last = Clock::now();
        struct pollfd p = {ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, 3);
    }
    return true;
}

int timers_run_before(XtAppContext app, unsigned long interval_ms, bool timers_only)
{
    bool own_ran = false;
    XtAppAddTimeOut(
        app, interval_ms, [](XtPointer ran, XtIntervalId *) { *static_cast<bool *>(ran) = true; },
        &own_ran);
    int others = 0;
    while (!own_ran) {
        XtInputMask mask = XtAppPending(app);
        if (mask & XtIMTimer) {
            /* One timer per call: the one that fell due first. */
            XtAppProcessEvent(app, XtIMTimer);
            if (!own_ran)
                others++;
        } else if (mask && !timers_only) {
            XtAppProcessEvent(app, mask);
        } else {
            usleep(2000);
        }
    }
    return others;
}

WindowPixels XtPage::read(Window window) const
{
    WindowPixels result;
    // Drawing requested on this connection is finished before the picture is taken.
    XSync(display_, False);
    XWindowAttributes attributes;
    // On failure here or in XGetImage the result goes back without pixels.
    if (!XGetWindowAttributes(display_, window, &attributes))
        return result;
    XImage *image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height,
                              AllPlanes, ZPixmap);
    if (!image)
        return result;
    result.width = static_cast<unsigned>(attributes.width);
    result.height = static_cast<unsigned>(attributes.height);
    result.pixels.reserve(size_t(result.width) * result.height);
    // Stored row by row from the top, so the pixel at (x, y) has index y * width + x.
    for (unsigned y = 0; y < result.height; y++)
        for (unsigned x = 0; x < result.width; x++)
            result.pixels.push_back(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)));
    XDestroyImage(image);
    return result;
}

void XtPage::send_expose(Window window, int x, int y, int width, int height, int count) const
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xexpose.type = Expose;
    event.xexpose.display = display_;
    event.xexpose.window = window;
    event.xexpose.x = x;
    event.xexpose.y = y;
    event.xexpose.width = width;
    event.xexpose.height = height;
    // The number of Expose events still to follow for the window; 0 marks the last of a series,
    // which is where many handlers repaint.
    event.xexpose.count = count;
    // The event goes to the clients that selected exposure events on this window. Xlib marks it as
    // sent, so a receiver can tell it from a real one.
    XSendEvent(display_, window, False, ExposureMask, &event);
    XFlush(display_);
}

void XtPage::send_button_press(Window window, int x, int y) const
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xbutton.type = ButtonPress;
    event.xbutton.display = display_;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display_);
    event.xbutton.time = CurrentTime;
    // Relative to the window; the root coordinates stay 0 from the memset.
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(display_, window, False, ButtonPressMask, &event);
    XFlush(display_);
}

// --- an engine's traces ----------------------------------------------------------

ForeignClient::ForeignClient() { display_ = open_display_patiently(); }

ForeignClient::~ForeignClient()
{
    if (display_)
        XCloseDisplay(display_);
}

Window ForeignClient::create(Window parent, const char *name)
{
    if (parent == None)
        parent = DefaultRootWindow(display_);
    Window window = XCreateSimpleWindow(display_, parent, 0, 0, 50, 30, 0, 0, 0);
    if (name)
        XStoreName(display_, window, name);
    // Other connections, the plug-in's among them, can find the window and its name once this
    // returns.
    XSync(display_, False);
    return window;
}

Window ForeignClient::create_engine_tree(Window parent)
{
    // A named top window with one named child below it, both owned by this connection. Destroying
    // the top one takes the child with it.
    Window top = create(parent, "orxeng");
    create(top, "Orxeng_scroll");
    return top;
}

void ForeignClient::destroy(Window window)
{
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

LiveProcess::LiveProcess() : pid_(start_sleeper()) {}

LiveProcess::~LiveProcess() { end_child(pid_); }

int gone_process_id() { return dead_pid(); }

// --- XtPluginTest ---------------------------------------------------------------

void XtPluginTest::SetUp()
{
    PluginTest::SetUp();
    // A failed ASSERT leaves only the function it stands in, so the base SetUp returns here even
    // when the library did not load.
    if (HasFatalFailure())
        return;
    if (private_server_) {
        server_ = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(server_->ok()) << "could not start an Xvfb";
        // Must come before the page is made, because XtPage connects to whatever $DISPLAY names at
        // that moment.
        display_env_.set("DISPLAY", server_->name());
    }
    page_ = std::make_unique<XtPage>();
    ASSERT_TRUE(page_->ok()) << "these tests need an X server in $DISPLAY";
}

void XtPluginTest::TearDown()
{
    // destroy takes the instance out of alive_, which is what ends this loop.
    while (!alive_.empty())
        destroy(alive_.back());
    for (auto &instance : instances_) {
        // Saved data are browser blocks and have to be given back before the base TearDown counts
        // the live ones.
        browser_free_saved(instance->saved);
        instance->saved = nullptr;
    }
    PluginTest::TearDown();
    // The page outlives the plug-in's shutdown, which may still use its display, and the server
    // outlives the page, which is its client.
    page_.reset();
    server_.reset();
    // The page that owned these is gone, and browser_record is shared with later tests.
    browser_record.display = nullptr;
    browser_record.app_context = nullptr;
}

bool XtPluginTest::start()
{
    // Done first, so that the plug-in finds the display and context if it asks during
    // NP_Initialize.
    page_->offer_to_browser();
    return initialize() == NPERR_NO_ERROR;
}

BrowserInstance *XtPluginTest::create(uint16_t mode, NPSavedData *saved)
{
    instances_.push_back(std::make_unique<BrowserInstance>());
    BrowserInstance *instance = instances_.back().get();
    // A refused instance is still returned and kept in instances_, but stays out of alive_, so
    // TearDown does not destroy it.
    if (new_instance(instance, mode, saved) == NPERR_NO_ERROR)
        alive_.push_back(instance);
    return instance;
}

NPError XtPluginTest::set_window(BrowserInstance *instance, PageArea *area)
{
    return plugin_.funcs.setwindow(&instance->npp, &area->np_window);
}

BrowserInstance *XtPluginTest::embed(PageArea *area, NPSavedData *saved)
{
    BrowserInstance *instance = create(NP_EMBED, saved);
    // The result is not passed on; a test that checks it calls create and set_window itself.
    set_window(instance, area);
    return instance;
}

NPError XtPluginTest::destroy(BrowserInstance *instance)
{
    for (size_t i = 0; i < alive_.size(); i++) {
        if (alive_[i] == instance) {
            // Removed before the call, so TearDown does not destroy the instance a second time.
            alive_.erase(alive_.begin() + static_cast<long>(i));
            break;
        }
    }
    // destroy_instance overwrites this pointer, so an older block has to be freed now or it would
    // count as a leak.
    browser_free_saved(instance->saved);
    return destroy_instance(instance);
}

NPSavedData *XtPluginTest::make_saved(int32_t reuse_count, uint32_t engine_window,
                                      int32_t engine_pid)
{
    // Both blocks come from the browser's allocator, so the plug-in can free them with its
    // counterpart and the leak check sees them. The table is filled by initialize, so start has to
    // come first.
    NPSavedData *saved = static_cast<NPSavedData *>(browser_table_.memalloc(sizeof(NPSavedData)));
    SavedSession *session =
        static_cast<SavedSession *>(browser_table_.memalloc(sizeof(SavedSession)));
    session->reuse_count = reuse_count;
    session->engine_window = engine_window;
    session->engine_pid = engine_pid;
    saved->len = sizeof(SavedSession);
    saved->buf = session;
    return saved;
}

NPSavedData *XtPluginTest::take_saved(BrowserInstance *instance)
{
    NPSavedData *saved = instance->saved;
    // Ownership passes to the caller: neither destroy nor TearDown frees the data now, and it can
    // be handed to create or embed as a later instance's saved data.
    instance->saved = nullptr;
    return saved;
}

PluginInstance *XtPluginTest::record(BrowserInstance *instance)
{
    // The plug-in's own record, read through the layout in instance/records.h; ask for it only
    // while the instance is alive.
    return static_cast<PluginInstance *>(instance->npp.pdata);
}
