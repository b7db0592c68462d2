// The save-set of the area's connection (display/save_set.h).
#include "display/save_set.h"

#include <X11/Xlib-xcb.h>
#include <xcb/xfixes.h>

#include "display/xtrap.h"

extern "C" void save_set_prepare(Display *display)
{
    /* XCB keeps the answer for the connection; asking again costs nothing. */
    xcb_prefetch_extension_data(XGetXCBConnection(display), &xcb_xfixes_id);
}

extern "C" void save_set_settle(Display *display) { save_set_kind(display); }

extern "C" SaveSetKind save_set_kind(Display *display)
{
    const xcb_query_extension_reply_t *xfixes =
        xcb_get_extension_data(XGetXCBConnection(display), &xcb_xfixes_id);
    return xfixes && xfixes->present ? SAVE_SET_XFIXES : SAVE_SET_CORE;
}

static void change_save_set(Display *display, Window window, bool insert)
{
    if (!window)
        return;
    xcb_connection_t *c = XGetXCBConnection(display);
    xcb_void_cookie_t cookie;
    if (save_set_kind(display) == SAVE_SET_XFIXES) {
        /* The server takes a client's XFixes requests only after it has
           said which version it speaks. The browser shares the connection
           and may have said so already: the same version libXfixes asks
           for, whose answer nobody waits for, changes nothing for it. */
        xcb_xfixes_query_version_cookie_t version =
            xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
        xcb_discard_reply(c, version.sequence);
        cookie = xcb_xfixes_change_save_set_checked(
            c, insert ? XCB_XFIXES_SAVE_SET_MODE_INSERT : XCB_XFIXES_SAVE_SET_MODE_DELETE,
            XCB_XFIXES_SAVE_SET_TARGET_ROOT, XCB_XFIXES_SAVE_SET_MAPPING_UNMAP,
            static_cast<xcb_window_t>(window));
    } else {
        cookie = xcb_change_save_set_checked(c, insert ? XCB_SET_MODE_INSERT : XCB_SET_MODE_DELETE,
                                             static_cast<xcb_window_t>(window));
    }
    x_forget_error(c, cookie);
    xcb_flush(c);
}

extern "C" void save_set_insert(Display *display, Window window)
{
    change_save_set(display, window, true);
}

extern "C" void save_set_remove(Display *display, Window window)
{
    change_save_set(display, window, false);
}
