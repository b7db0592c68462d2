// X error trap for requests on windows owned by another process.
#include "display/xtrap.h"

/* The plug-in runs on the browser's one GUI thread; one trap is active at
   a time and nesting is not needed. */
static int trapped_errors;

static int ignore_x_error(Display *, XErrorEvent *)
{
    trapped_errors++;
    return 0;
}

extern "C" void x_trap_begin(XErrorTrap *trap, Display *display)
{
    trap->display = display;
    /* Errors of earlier requests still belong to the browser's handler. */
    XSync(display, False);
    trapped_errors = 0;
    trap->previous = XSetErrorHandler(ignore_x_error);
}

extern "C" int x_trap_end(XErrorTrap *trap)
{
    /* Collect the errors of the trapped requests before handing back. */
    XSync(trap->display, False);
    XSetErrorHandler(trap->previous);
    return trapped_errors > 0;
}

extern "C" Window foreign_window_parent(Display *display, Window window)
{
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    XErrorTrap trap;
    x_trap_begin(&trap, display);
    Status ok = XQueryTree(display, window, &root, &parent, &children, &count);
    if (children)
        XFree(children);
    x_trap_end(&trap);
    return ok ? parent : None;
}
