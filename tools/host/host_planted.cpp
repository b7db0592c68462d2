// Another X client on the same display that plants windows named like the
// engine's in the plug-in areas (--plant-windows): one right below each area,
// whose parent would be the area itself, and one below an unnamed window of
// its own. The windows stay unmapped, so the areas look as before, and live
// until the host closes its display. After each NPP_Destroy the host says
// where the area is: a plug-in that took it for the engine's window would
// have moved it to the root window.
#include <X11/Xlib.h>

#include "host_session.h"

static constexpr char PLANTED_NAME[] = "Orxeng_scroll";

static Window plant(Display *display, Window parent, const char *name)
{
    Window window = XCreateSimpleWindow(display, parent, 0, 0, 1, 1, 0, 0, 0);
    if (name)
        XStoreName(display, window, name);
    return window;
}

void host_plant_windows(HostSession *s)
{
    if (!s->planter)
        s->planter = XOpenDisplay(DisplayString(s->display));
    if (!s->planter) {
        host_say("plant-error: cannot open a second connection");
        return;
    }
    XSync(s->display, False); // the areas exist on the server
    for (HostInstance &instance : s->instances) {
        if (!instance.area || !XtIsRealized(instance.area))
            continue;
        Window area = XtWindow(instance.area);
        Window direct = plant(s->planter, area, PLANTED_NAME);
        Window holder = plant(s->planter, area, nullptr);
        Window deeper = plant(s->planter, holder, PLANTED_NAME);
        XSync(s->planter, False);
        host_say("planted: %d 0x%lx 0x%lx in 0x%lx", instance.index, direct, deeper, holder);
    }
}

void host_report_planted_area(HostSession *s, const HostInstance *instance)
{
    if (!s->planter || !instance->area || !XtIsRealized(instance->area))
        return;
    Window area = XtWindow(instance->area), root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    XSync(s->display, False);
    if (!XQueryTree(s->planter, area, &root, &parent, &children, &count)) {
        host_say("area-after-destroy: %d gone", instance->index);
        return;
    }
    if (children)
        XFree(children);
    XWindowAttributes attributes;
    bool mapped = XGetWindowAttributes(s->planter, area, &attributes) &&
                  attributes.map_state != IsUnmapped;
    host_say("area-after-destroy: %d parent %s %s", instance->index,
             parent == XtWindow(s->board) ? "page" : parent == root ? "root" : "other",
             mapped ? "mapped" : "unmapped");
}

void host_close_planter(HostSession *s)
{
    if (s->planter)
        XCloseDisplay(s->planter);
    s->planter = nullptr;
}
