// The area's own window gone before the browser hands it over, or between
// two of its calls, with Xlib's default error handler in place: any X error
// of the plug-in's requests on that window (its name, the GC made for it,
// the selection of its events, the painting) ends the process. The window
// is destroyed by another client (Xt does not know), or with its widget
// (also after a null window, its window destroyed before it), or it is a
// plain window of no widget. Afterwards a live area still shows the status
// text, and the instance goes as usual.
#include "support/xt_page.h" // first: gtest before the X headers

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "instance/records.h"
#include "npbrowser.h"
#include "plugin/entry.h"
#include "plugin/instance.h"
#include "plugin/window.h"
#include "plugin/xt_handlers.h"
#include "session/area.h"
#include "support/test_env.h"

namespace {

// The browser's side, in the process that may die: the plug-in on a page of
// its own, one embedded instance.
class Browser {
public:
    bool open()
    {
        browser_reset();
        browser_fill_table(&table_, sizeof table_);
        funcs_.size = sizeof funcs_;
        page_ = std::make_unique<XtPage>();
        if (!page_->ok())
            return fail("no display");
        page_->offer_to_browser();
        if (NP_Initialize(&table_, &funcs_) != NPERR_NO_ERROR)
            return fail("NP_Initialize failed");
        if (NPP_New("application/x-orx", &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr) !=
            NPERR_NO_ERROR)
            return fail("NPP_New failed");
        // Xlib's own handler: it prints the error and exits the process.
        XSetErrorHandler(nullptr);
        return true;
    }

    PageArea *area(int y) { return page_->add_area(0, y, 240, 60, white()); }
    PageArea *plain_window(int y) { return page_->add_plain_window(0, y, 240, 60, white()); }

    // The browser's call, then whatever the server says about it.
    void bind(PageArea *area)
    {
        if (NPP_SetWindow(&npp_, &area->np_window) != NPERR_NO_ERROR)
            fail("NPP_SetWindow failed");
        XSync(page_->display(), False);
    }
    void repaint(bool sync = true)
    {
        paint_status(record());
        redraw_timeout(record(), nullptr); /* the repaint after an exposure series */
        if (sync)
            XSync(page_->display(), False);
    }

    // Destroyed on the server by another client: Xt still knows the widget.
    void destroy_outside(Window window)
    {
        Display *other = open_test_display();
        if (!other) {
            fail("no second connection");
            return;
        }
        XDestroyWindow(other, window);
        XSync(other, False);
        XCloseDisplay(other);
    }
    void destroy_with_widget(PageArea *area)
    {
        XtDestroyWidget(area->widget);
        XSync(page_->display(), False);
    }
    // The browser takes the area away, then its toolkit destroys the
    // widget's window before the widget (no destroy callback sees it).
    void null_window()
    {
        if (NPP_SetWindow(&npp_, nullptr) != NPERR_NO_ERROR)
            fail("NPP_SetWindow with a null window failed");
        XSync(page_->display(), False);
    }
    void unrealize_and_destroy(PageArea *area)
    {
        XtUnrealizeWidget(area->widget);
        XSync(page_->display(), False);
        destroy_with_widget(area);
    }

    // A live area shows the status: ink inside the frame.
    void expect_text_in(PageArea *area)
    {
        bind(area);
        WindowPixels pixels = page_->read(area->window);
        if (!pixels.valid()) {
            fail("the live area cannot be read");
            return;
        }
        unsigned ink = 0;
        for (unsigned y = 1; y + 1 < pixels.height; y++)
            for (unsigned x = 1; x + 1 < pixels.width; x++)
                ink += pixels.at(x, y) != white();
        if (ink == 0)
            fail("no text in a live area bound after the gone one");
    }

    // The page goes: the instance, the plug-in, and with close_display the
    // browser's connection at once, the plug-in's last requests unanswered.
    void close(bool close_display)
    {
        NPSavedData *saved = nullptr;
        if (npp_.pdata)
            NPP_Destroy(&npp_, &saved);
        browser_free_saved(saved);
        NP_Shutdown();
        if (close_display)
            page_.reset();
        else if (page_ && page_->ok())
            XSync(page_->display(), False); // an error that escaped ends the process here
    }

    std::string problems;

private:
    PluginInstance *record() { return static_cast<PluginInstance *>(npp_.pdata); }
    unsigned long white() const { return WhitePixel(page_->display(), DefaultScreen(page_->display())); }
    bool fail(const std::string &what)
    {
        problems += what + "\n";
        return false;
    }

    NPNetscapeFuncs table_{};
    NPPluginFuncs funcs_{};
    NPP_t npp_{};
    std::unique_ptr<XtPage> page_;
};

struct GoneCase {
    const char *name;
    std::function<void(Browser &)> play;
    bool close_display; // at once after the case, instead of a live area's check
};

const GoneCase gone_cases[] = {
    {"plain window destroyed before the first call",
     [](Browser &b) {
         PageArea *window = b.plain_window(0);
         b.destroy_outside(window->window);
         b.bind(window);
         b.bind(window);
     },
     false},
    {"widget destroyed before the first call",
     [](Browser &b) {
         PageArea *area = b.area(0);
         b.destroy_with_widget(area);
         b.bind(area);
     },
     false},
    {"window destroyed by another client before the first call",
     [](Browser &b) {
         PageArea *area = b.area(0);
         b.destroy_outside(area->window);
         b.bind(area);
         b.bind(area);
         b.repaint();
     },
     false},
    {"window destroyed by another client between two calls",
     [](Browser &b) {
         PageArea *area = b.area(0);
         b.bind(area);
         b.destroy_outside(area->window);
         b.bind(area);
         b.repaint();
     },
     false},
    {"widget destroyed between two calls",
     [](Browser &b) {
         PageArea *area = b.area(0);
         b.bind(area);
         b.destroy_with_widget(area);
         b.bind(area);
         b.repaint();
     },
     false},
    {"null window, then the widget unrealized and destroyed",
     [](Browser &b) {
         PageArea *area = b.area(0);
         b.bind(area);
         b.null_window();
         b.unrealize_and_destroy(area);
         b.repaint();
         b.null_window();
     },
     false},
    {"null window, the window destroyed by another client, then bound again",
     [](Browser &b) {
         PageArea *area = b.area(0);
         b.bind(area);
         b.null_window();
         b.destroy_outside(area->window);
         b.bind(area);
         b.repaint();
     },
     false},
    {"window gone, the display closed before the answers are read",
     [](Browser &b) {
         PageArea *area = b.area(0);
         b.bind(area);
         b.destroy_outside(area->window);
         b.repaint(false);
     },
     true},
};

// Runs the case in a child, so that an error reaching Xlib's handler shows
// as that child's exit status (1) while the test goes on.
std::string play_in_child(const GoneCase &c)
{
    ChildRun run = run_in_child([&c] {
        Browser browser;
        if (browser.open()) {
            c.play(browser);
            if (!c.close_display)
                browser.expect_text_in(browser.area(100));
        }
        browser.close(c.close_display);
        return browser.problems;
    });
    if (!run.exited_zero())
        return run.text + "the browser ended with status " + std::to_string(run.status) +
               " (an X error that reached Xlib's handler exits with 1; see its standard error)";
    return run.text;
}

TEST(FaultAreaWindowGone, NoErrorOfTheGoneWindowReachesTheDefaultHandler)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok()) << "could not start a private Xvfb";
    TempDir work;
    ScopedEnv env;
    env.set("DISPLAY", server.name());
    env.set("HOME", work.path());
    env.set("ORXROOT", nporx_data_dir());
    env.set("ORX_PLUGIN", nporx_engine_path());
    for (const GoneCase &c : gone_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play_in_child(c), "");
    }
}

} // namespace
