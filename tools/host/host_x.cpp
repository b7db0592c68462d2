// The X side of the host: display and application shell, the page with one
// area widget per embedded document, clicks through XTest and screenshots.
#include <string.h>

#include <string>

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "host_board.h"
#include "host_png.h"
#include "host_session.h"

// Both the shell's application name and the class given to XtOpenDisplay, so X resources set for
// this class reach the host's widgets.
static constexpr char HOST_APP_CLASS[] = "NporxHost";
static constexpr char HOST_TITLE[] = "nporx-host";
// Space around and between the areas, and the widest row before wrapping.
static constexpr int HOST_AREA_GAP = 10;
// Right limit for an area's edge, tested before the area is placed. A single area wider than this
// still gets a row, so the page itself can be wider.
static constexpr int HOST_ROW_WIDTH = 1000;
// Size of a page without embedded areas.
static constexpr Dimension HOST_EMPTY_PAGE_WIDTH = 200;
static constexpr Dimension HOST_EMPTY_PAGE_HEIGHT = 100;

// Xlib's default handler ends the process on a protocol error. Returning from this one lets the
// run go on after the error is logged, and Xlib ignores the returned value. It must make no X
// requests, as Xlib forbids them inside an error handler.
static int log_x_error(Display *, XErrorEvent *event)
{
    host_say("xerror: code %d request %d.%d resource 0x%lx", event->error_code, event->request_code,
             event->minor_code, event->resourceid);
    return 0;
}

// On success the context and display stay open until host_close_display. On failure both fields
// are null again and the message names the DISPLAY value that was tried.
bool host_open_display(HostSession *s, std::string *error)
{
    XtToolkitInitialize();
    s->app = XtCreateApplicationContext();
    // Xt parses a command line for its own options. It gets a made-up one with only a program
    // name, so the host's real arguments are never taken for X options.
    int argc = 1;
    char name[] = "nporx-host";
    char *argv[] = {name, nullptr};
    s->display = XtOpenDisplay(s->app, nullptr, nullptr, HOST_APP_CLASS, nullptr, 0, &argc, argv);
    if (!s->display) {
        const char *env = getenv("DISPLAY");
        *error = std::string("cannot open display \"") + (env ? env : "") + "\"";
        XtDestroyApplicationContext(s->app);
        s->app = nullptr;
        return false;
    }
    // The handler is process-wide, so it also sees errors caused by the plug-in's requests on this
    // process's connections.
    if (s->options.xerror_log)
        XSetErrorHandler(log_x_error);
    return true;
}

bool host_alloc_background(HostSession *s)
{
    XColor exact, screen;
    Colormap colormap = DefaultColormap(s->display, DefaultScreen(s->display));
    // Xlib returns two colours: the one the screen can show, which carries the allocated pixel,
    // and the exact one from the colour database, which is not used here.
    if (!XAllocNamedColor(s->display, colormap, s->options.background.c_str(), &screen, &exact))
        return false;
    s->background = screen.pixel;
    return true;
}

// Lays the embedded areas out left to right, wrapping into rows.
static void lay_out(HostSession *s, Dimension *width, Dimension *height)
{
    int x = HOST_AREA_GAP, y = HOST_AREA_GAP, row_height = 0, right = 0;
    bool any = false;
    for (HostInstance &instance : s->instances) {
        if (!instance.doc->windowed(s->options.full_window))
            continue;
        int w = static_cast<int>(instance.doc->width), h = static_cast<int>(instance.doc->height);
        if (x > HOST_AREA_GAP && x + w > HOST_ROW_WIDTH) {
            x = HOST_AREA_GAP;
            y += row_height + HOST_AREA_GAP;
            row_height = 0;
        }
        instance.x = static_cast<Position>(x);
        instance.y = static_cast<Position>(y);
        x += w + HOST_AREA_GAP;
        right = right > x ? right : x;
        row_height = row_height > h ? row_height : h;
        any = true;
    }
    *width = any ? static_cast<Dimension>(right) : HOST_EMPTY_PAGE_WIDTH;
    *height = any ? static_cast<Dimension>(y + row_height + HOST_AREA_GAP) : HOST_EMPTY_PAGE_HEIGHT;
}

void host_page_size(HostSession *s, unsigned *width, unsigned *height)
{
    Dimension w = 0, h = 0;
    lay_out(s, &w, &h);
    *width = w;
    *height = h;
}

void host_create_page(HostSession *s)
{
    Dimension width = 0, height = 0;
    lay_out(s, &width, &height);
    Arg args[8];
    Cardinal n = 0;
    // A plug-in process's page is shown inside the browser's window: its
    // shell is mapped only once it has been reparented there.
    if (s->options.plugin_process) {
        XtSetArg(args[n], XtNmappedWhenManaged, False);
        n++;
    }
    XtSetArg(args[n], XtNwidth, width);
    n++;
    XtSetArg(args[n], XtNheight, height);
    n++;
    XtSetArg(args[n], XtNx, 0);
    n++;
    XtSetArg(args[n], XtNy, 0);
    n++;
    XtSetArg(args[n], XtNtitle, HOST_TITLE);
    n++;
    s->shell = XtAppCreateShell(nullptr, HOST_APP_CLASS, applicationShellWidgetClass, s->display, args, n);
    n = 0;
    XtSetArg(args[n], XtNwidth, width);
    n++;
    XtSetArg(args[n], XtNheight, height);
    n++;
    XtSetArg(args[n], XtNborderWidth, 0);
    n++;
    s->board = XtCreateManagedWidget("page", hostBoardWidgetClass, s->shell, args, n);
    for (HostInstance &instance : s->instances)
        if (instance.doc->windowed(s->options.full_window))
            host_create_area(s, &instance);
    XtRealizeWidget(s->shell);
    XSync(s->display, False);
}

// Also usable for a page that is already showing. The position must have been set by lay_out, and
// the caller checks that the document is embedded.
void host_create_area(HostSession *s, HostInstance *instance)
{
    Arg args[8];
    Cardinal n = 0;
    XtSetArg(args[n], XtNx, instance->x);
    n++;
    XtSetArg(args[n], XtNy, instance->y);
    n++;
    XtSetArg(args[n], XtNwidth, static_cast<Dimension>(instance->doc->width));
    n++;
    XtSetArg(args[n], XtNheight, static_cast<Dimension>(instance->doc->height));
    n++;
    XtSetArg(args[n], XtNborderWidth, 0);
    n++;
    XtSetArg(args[n], XtNbackground, s->background);
    n++;
    char name[32];
    snprintf(name, sizeof name, "area%d", instance->area_index);
    // Managed into a realized page the widget is realized (and mapped) at once.
    instance->area = XtCreateManagedWidget(name, widgetClass, s->board, args, n);
    host_browsers_watch_area(s, instance);
    host_say("area: %d at %d,%d size %ux%u", instance->index, instance->x, instance->y,
             instance->doc->width, instance->doc->height);
}

// Does nothing when the area is already gone, so a repeated call is harmless. The pointer is
// cleared because Xt frees the widget.
void host_destroy_area(HostSession *s, HostInstance *instance)
{
    if (!instance->area)
        return;
    XtDestroyWidget(instance->area);
    instance->area = nullptr;
    XFlush(s->display);
}

void host_click(HostSession *s, unsigned area)
{
    HostInstance *target = nullptr;
    for (HostInstance &instance : s->instances)
        if (instance.area_index == static_cast<int>(area))
            target = &instance;
    if (!target || !target->area || !XtIsRealized(target->area)) {
        host_say("click-error: %u no area", area);
        return;
    }
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(s->display, &event_base, &error_base, &major, &minor)) {
        host_say("click-error: %u no XTest extension", area);
        return;
    }
    Window root = RootWindowOfScreen(XtScreen(target->area)), child = None;
    int x = 0, y = 0;
    XTranslateCoordinates(s->display, XtWindow(target->area), root,
                          static_cast<int>(target->doc->width / 2),
                          static_cast<int>(target->doc->height / 2), &x, &y, &child);
    XRaiseWindow(s->display, s->browser_window ? s->browser_window : XtWindow(s->shell));
    int screen = XScreenNumberOfScreen(XtScreen(target->area));
    XTestFakeMotionEvent(s->display, screen, x, y, CurrentTime);
    XTestFakeButtonEvent(s->display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(s->display, Button1, False, CurrentTime);
    XFlush(s->display);
    host_say("click: %u at %d,%d", area, x, y);
}

// The host's own image request may fail (a window that is not fully on the
// screen); that error is caught here and never reaches the process's handler.
static bool image_failed = false;

static int note_image_error(Display *, XErrorEvent *)
{
    image_failed = true;
    return 0;
}

// Needs a page whose shell is realized. Each failure is reported as a line of output and leaves
// the run going.
void host_screenshot(HostSession *s, const std::string &path)
{
    Window window = XtWindow(s->shell);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(s->display, window, &attributes) ||
        attributes.map_state != IsViewable) {
        host_say("screenshot-error: %s window not viewable", path.c_str());
        return;
    }
    // Only the part of the window that lies on the screen can be read.
    Window child = None;
    int root_x = 0, root_y = 0;
    XTranslateCoordinates(s->display, window, attributes.root, 0, 0, &root_x, &root_y, &child);
    Screen *screen = attributes.screen;
    // The corners are relative to the window. With root_x -30 the reading starts at x0 = 30. With
    // root_x 900, width 200 and a screen 1024 wide, it ends at x1 = 124.
    int x0 = root_x < 0 ? -root_x : 0, y0 = root_y < 0 ? -root_y : 0;
    int x1 = attributes.width, y1 = attributes.height;
    if (root_x + x1 > WidthOfScreen(screen))
        x1 = WidthOfScreen(screen) - root_x;
    if (root_y + y1 > HeightOfScreen(screen))
        y1 = HeightOfScreen(screen) - root_y;
    if (x1 <= x0 || y1 <= y0) {
        host_say("screenshot-error: %s window off the screen", path.c_str());
        return;
    }
    // Errors of earlier requests must arrive while the usual handler is still in place, or they
    // would be counted against the image.
    XSync(s->display, False);
    image_failed = false;
    XErrorHandler previous = XSetErrorHandler(note_image_error);
    XImage *image = XGetImage(s->display, window, x0, y0, static_cast<unsigned>(x1 - x0),
                              static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    // Waits for any late error of the image request before the previous handler returns.
    XSync(s->display, False);
    XSetErrorHandler(previous);
    if (!image || image_failed) {
        if (image)
            XDestroyImage(image);
        host_say("screenshot-error: %s cannot read the window", path.c_str());
        return;
    }
    std::string error;
    if (png_write_ximage(image, path, &error))
        host_say("screenshot: %s %dx%d", path.c_str(), image->width, image->height);
    else
        host_say("screenshot-error: %s %s", path.c_str(), error.c_str());
    XDestroyImage(image);
}

// Destroying the shell takes the board and the areas with it, so the instances' widget pointers
// are cleared too and host_destroy_area later finds nothing to do.
void host_destroy_page(HostSession *s)
{
    if (!s->shell)
        return;
    XtDestroyWidget(s->shell);
    s->shell = s->board = nullptr;
    for (HostInstance &instance : s->instances)
        instance.area = nullptr;
    XSync(s->display, False);
}

void host_close_display(HostSession *s)
{
    // The planter is a separate client with its own connection, so destroying the application
    // context would not close it.
    host_close_planter(s);
    if (s->app)
        XtDestroyApplicationContext(s->app); // closes the display too
    s->app = nullptr;
    s->display = nullptr;
    s->shell = s->board = nullptr;
}
