// Which process made a window, asked of the X server's X-Resource
// extension (window_makers.h).
//
// The requests are built here and sent through XCB on Xlib's connection
// (checked, so an error comes back with its reply and never enters Xlib's
// queue). libXRes would hang a close hook of its own on the browser's
// display, which would outlive the library when the browser unloads the
// plug-in and keeps the display.
//
// A client is named by the bits of its XIDs outside the resource id mask;
// QueryClientIds answers with exactly those bits. A server whose process
// ids are not this machine's (a display across the network, ssh's
// forwarding, another pid namespace) names another process than this one
// for this connection, or none: its answers then tell nothing.
#include "engine/window_makers.h"

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <X11/Xmd.h>
#include <X11/extensions/XResproto.h>
#include <xcb/xcbext.h>

namespace {

xcb_extension_t resource_extension = {XRES_NAME, 0};

uint32_t client_base(const WindowMakers *makers, uint32_t xid) { return xid & ~makers->id_mask; }

// The place of base in the sorted table (where it would go when absent).
size_t client_slot(const WindowMakers *makers, uint32_t base)
{
    size_t low = 0, high = makers->count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (makers->clients[middle].base < base)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The place of base in the table, or the table's count when absent.
size_t client_index(const WindowMakers *makers, uint32_t base)
{
    size_t slot = client_slot(makers, base);
    return slot < makers->count && makers->clients[slot].base == base ? slot : makers->count;
}

// Adds base to the table; *added tells that it was new (and so is still to
// be asked). False without memory.
bool add_client(WindowMakers *makers, uint32_t base, bool *added)
{
    *added = false;
    size_t slot = client_slot(makers, base);
    if (slot < makers->count && makers->clients[slot].base == base)
        return true;
    if (makers->count == makers->capacity) {
        size_t capacity = makers->capacity ? makers->capacity * 2 : 16;
        void *grown = realloc(makers->clients, capacity * sizeof(WindowClient));
        if (!grown)
            return false;
        makers->clients = static_cast<WindowClient *>(grown);
        makers->capacity = capacity;
    }
    memmove(&makers->clients[slot + 1], &makers->clients[slot],
            (makers->count - slot) * sizeof(WindowClient));
    makers->clients[slot] = WindowClient{base, 0};
    makers->count++;
    *added = true;
    return true;
}

// The wire forms of the two questions (native byte order, as XCB set up the
// connection). XCB fills in the opcodes and the length.
struct VersionRequest {
    uint8_t major_opcode;
    uint8_t minor_opcode;
    uint16_t length;
    uint8_t client_major;
    uint8_t client_minor;
    uint16_t unused;
};

struct ClientIdsRequest {
    uint8_t major_opcode;
    uint8_t minor_opcode;
    uint16_t length;
    uint32_t spec_count;
};

struct ClientIdSpec {
    uint32_t client;
    uint32_t mask;
};

unsigned send_version_request(xcb_connection_t *connection)
{
    static const xcb_protocol_request_t request = {1, &resource_extension, X_XResQueryVersion, 0};
    VersionRequest out = {0, 0, 0, XRES_MAJOR_VERSION, XRES_MINOR_VERSION, 0};
    struct iovec parts[3];
    parts[2].iov_base = &out;
    parts[2].iov_len = sizeof out;
    return xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &request);
}

unsigned send_client_ids_request(xcb_connection_t *connection, const ClientIdSpec *specs, uint32_t count)
{
    static const xcb_protocol_request_t request = {2, &resource_extension, X_XResQueryClientIds, 0};
    ClientIdsRequest out = {0, 0, 0, count};
    struct iovec parts[4];
    parts[2].iov_base = &out;
    parts[2].iov_len = sizeof out;
    parts[3].iov_base = const_cast<ClientIdSpec *>(specs);
    parts[3].iov_len = count * sizeof(ClientIdSpec);
    return xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &request);
}

uint32_t read_word(const uint8_t *bytes)
{
    uint32_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

// Stores the process ids a QueryClientIds reply names.
void take_client_ids(WindowMakers *makers, const void *reply)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(reply);
    size_t size = sz_xXResQueryClientIdsReply + size_t(read_word(bytes + 4)) * 4;
    uint32_t values = read_word(bytes + 8);
    size_t at = sz_xXResQueryClientIdsReply;
    for (uint32_t i = 0; i < values && size - at >= sz_xResClientIdValue; i++) {
        uint32_t client = read_word(bytes + at);
        uint32_t mask = read_word(bytes + at + 4);
        uint32_t length = read_word(bytes + at + 8);
        at += sz_xResClientIdValue;
        if (length > size - at)
            break;
        size_t known = client_index(makers, client);
        if (mask == X_XResLocalClientPIDMask && length >= 4 && known < makers->count)
            makers->clients[known].pid = read_word(bytes + at);
        at += length & ~3u;
    }
}

} // namespace

extern "C" void makers_ask(xcb_connection_t *connection, WindowMakers *makers, xcb_window_t searched,
                const xcb_window_t *windows, size_t count)
{
    makers->version_sent = makers->ids_sent = false;
    if (makers->state == MAKERS_UNTOLD || makers->state == MAKERS_FAILED)
        return;
    bool first = makers->state == MAKERS_UNASKED;
    if (first) {
        /* Prefetched before requests whose answers have been read. */
        const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &resource_extension);
        if (!extension || !extension->present) {
            makers->state = MAKERS_UNTOLD;
            return;
        }
        const xcb_setup_t *setup = xcb_get_setup(connection);
        makers->id_mask = setup->resource_id_mask;
        makers->own_base = setup->resource_id_base;
    }
    ClientIdSpec *specs = static_cast<ClientIdSpec *>(malloc((count + 2) * sizeof(ClientIdSpec)));
    if (!specs) {
        makers->state = MAKERS_FAILED;
        return;
    }
    uint32_t asked = 0;
    const uint32_t first_bases[] = {makers->own_base, client_base(makers, searched)};
    for (size_t i = 0; i < count + 2; i++) {
        if (i < 2 && !first)
            continue;
        uint32_t base = i < 2 ? first_bases[i] : client_base(makers, windows[i - 2]);
        if (base == 0)
            continue; /* the server's own windows (the root); 0 would ask for every client */
        bool added = false;
        if (!add_client(makers, base, &added)) {
            makers->state = MAKERS_FAILED;
            free(specs);
            return;
        }
        if (added)
            specs[asked++] = ClientIdSpec{base, X_XResLocalClientPIDMask};
    }
    if (first) {
        makers->version_sequence = send_version_request(connection);
        makers->version_sent = true;
    }
    if (asked > 0) {
        makers->ids_sequence = send_client_ids_request(connection, specs, asked);
        makers->ids_sent = true;
    }
    free(specs);
}

extern "C" void makers_read(xcb_connection_t *connection, WindowMakers *makers)
{
    if (makers->version_sent) {
        xcb_generic_error_t *error = nullptr;
        void *reply = xcb_wait_for_reply(connection, makers->version_sequence, &error);
        free(error);
        bool recent = false;
        if (reply) {
            const uint8_t *bytes = static_cast<const uint8_t *>(reply);
            uint16_t major, minor;
            memcpy(&major, bytes + 8, sizeof major);
            memcpy(&minor, bytes + 10, sizeof minor);
            recent = major > 1 || (major == 1 && minor >= 2);
        }
        free(reply);
        if (!recent) {
            makers->state = MAKERS_UNTOLD;
            if (makers->ids_sent)
                xcb_discard_reply(connection, makers->ids_sequence);
            return;
        }
    }
    if (makers->ids_sent) {
        xcb_generic_error_t *error = nullptr;
        void *reply = xcb_wait_for_reply(connection, makers->ids_sequence, &error);
        free(error);
        if (reply)
            take_client_ids(makers, reply);
        else
            makers->state = MAKERS_FAILED;
        free(reply);
    }
    if (makers->version_sent && makers->state == MAKERS_UNASKED)
        makers->state = makers_pid(makers, makers->own_base) == static_cast<uint32_t>(getpid())
                            ? MAKERS_CHECKED
                            : MAKERS_UNTOLD;
}

extern "C" void makers_prefetch(xcb_connection_t *connection)
{
    xcb_prefetch_extension_data(connection, &resource_extension);
}

extern "C" uint32_t makers_pid(const WindowMakers *makers, xcb_window_t window)
{
    size_t known = client_index(makers, client_base(makers, window));
    return known < makers->count ? makers->clients[known].pid : 0;
}

extern "C" void makers_release(WindowMakers *makers)
{
    free(makers->clients);
    makers->clients = nullptr;
    makers->count = makers->capacity = 0;
}
