// The handed-on table on the root window (handover/table_property.h).
#include "handover/table_property.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xlib-xcb.h>

#include "persistence/atoms.h"

enum {
    /* 4 MiB, in the four-byte units a property is read in */
    PROPERTY_READ_LONGS = 0x100000,
    ENTRY_SIZE = sizeof(ConnectionEntry)
};

// The entries of a well-formed table value (the lock-file path, then whole
// entries, at most 50): their number; -1 for a value of any other size.
static int table_entries(size_t size)
{
    if (size <= LOCK_PATH_SIZE)
        return -1;
    size_t n = (size - LOCK_PATH_SIZE) / ENTRY_SIZE;
    if (n > REGISTRY_MAX_ENTRIES || size != LOCK_PATH_SIZE + ENTRY_SIZE * n)
        return -1;
    return static_cast<int>(n);
}

extern "C" void table_grab_and_read(ConnectionList *list, TableValue *value)
{
    memset(value, 0, sizeof *value);
    if (list->atom == None)
        return;
    xcb_connection_t *c = XGetXCBConnection(list->display);
    /* Everything up to the write comes before any other client's request:
       another browser process may take or hand on sessions at the same
       moment. */
    xcb_grab_server(c);
    xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, static_cast<xcb_window_t>(list->root_window),
                         static_cast<xcb_atom_t>(list->atom), XCB_ATOM_CARDINAL, 0, PROPERTY_READ_LONGS);
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, &error);
    free(error);
    hand_events_to_xlib(list->display);
    /* Only 8-bit values are laid out as the bytes of a table; 16- and
       32-bit items would be read otherwise. */
    if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 8 && !reply->bytes_after) {
        const unsigned char *bytes = static_cast<const unsigned char *>(xcb_get_property_value(reply));
        size_t size = static_cast<size_t>(xcb_get_property_value_length(reply));
        /* The path of any value longer than it; the entries of a table of
           whole entries only. */
        if (size > LOCK_PATH_SIZE) {
            memcpy(value->path, bytes, LOCK_PATH_SIZE - 1);
            value->path[LOCK_PATH_SIZE - 1] = '\0';
        }
        int n = table_entries(size);
        if (n >= 0) {
            value->present = true;
            memcpy(value->entries, bytes + LOCK_PATH_SIZE, static_cast<size_t>(n) * ENTRY_SIZE);
            value->count = n;
        }
    }
    free(reply);
}

extern "C" void table_remove(TableValue *value, int32_t i)
{
    if (i < 0 || i >= value->count)
        return;
    memmove(&value->entries[i], &value->entries[i + 1],
            static_cast<size_t>(value->count - i - 1) * ENTRY_SIZE);
    value->count--;
}

extern "C" void table_write_and_release(ConnectionList *list, const TableValue *value, bool changed,
                                        bool sync)
{
    if (list->atom == None)
        return;
    xcb_connection_t *c = XGetXCBConnection(list->display);
    xcb_window_t root = static_cast<xcb_window_t>(list->root_window);
    xcb_atom_t atom = static_cast<xcb_atom_t>(list->atom);
    if (changed && value->count == 0) {
        xcb_delete_property(c, root, atom);
    } else if (changed) {
        /* The path and the entries in one request: written in two, the
           property would for a moment hold the path alone. */
        unsigned char bytes[LOCK_PATH_SIZE + REGISTRY_MAX_ENTRIES * ENTRY_SIZE];
        memset(bytes, 0, LOCK_PATH_SIZE);
        memcpy(bytes, value->path, strnlen(value->path, LOCK_PATH_SIZE - 1));
        memcpy(bytes + LOCK_PATH_SIZE, value->entries, static_cast<size_t>(value->count) * ENTRY_SIZE);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_CARDINAL, 8,
                            static_cast<uint32_t>(LOCK_PATH_SIZE + value->count * ENTRY_SIZE), bytes);
    }
    xcb_ungrab_server(c);
    if (sync) {
        /* A round trip: once its answer is here the server has done all of
           the above. */
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        hand_events_to_xlib(list->display);
    } else {
        xcb_flush(c);
    }
}
