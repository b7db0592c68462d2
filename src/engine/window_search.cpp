// Finding the engine's window by name in the tree under the plug-in area.
//
// The result is that of a depth-first, pre-order walk (children in
// XQueryTree order, bottom-most first, the given window included): the
// first window whose WM_NAME, read as XFetchName reads it, is exactly
// "Orxeng_scroll". A walk that asked window by window would cost two round
// trips per window. This one goes level by level instead and asks for the
// name and the children of every window of a level at once, through XCB on
// Xlib's own connection: a tree of depth D costs D + 1 round trips.
//
// Within a level the windows stand in pre-order, so the first match of a
// level precedes every later window of that level and all their subtrees;
// only the subtrees of the windows before it can still hold an earlier
// match. The walk goes on below those alone, and each match found there
// precedes the one before.
//
// Work lists instead of recursion keep the stack flat however deep the
// tree (any X client may create windows under the area). Memory: the
// windows of the level being asked and the children collected for the
// next one, four bytes each, plus the replies of at most one batch that
// XCB holds; a level of more than `batch_windows` windows is asked in
// batches of that size, one more round trip for each further batch.
//
// The tree query of the matching window is read too: its parent is the
// engine's top-level window, which the status update would otherwise ask
// for with a trapped XQueryTree of its own (three more round trips).
//
// Who made a window (window_search.h) is asked in the same batches: the
// X-Resource extension's QueryClientIds names the process of each client
// whose windows a batch holds, and its version goes along with the first
// such question, so the check adds no round trip. The requests are built
// here and sent through XCB: libXRes would hang a close hook of its own on
// the browser's display, which would outlive the library when the browser
// unloads the plug-in and keeps the display. Without the extension (or
// before 1.2), or where the server's process ids are not this machine's
// (it names another process than this one for the browser's own
// connection: a display across the network, another pid namespace), the
// name and the depth decide.
//
// The engine's windows belong to another process and may vanish at any
// moment. The requests are the checked kind, so an error comes back with
// its reply and never enters Xlib's queue; a window that has gone counts as
// unnamed and childless, as the walk would have taken it.
#include "engine/window_search.h"

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xmd.h>
#include <X11/extensions/XResproto.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "engine/status.h"

namespace {

// Windows asked at once: two requests and their replies each.
const size_t batch_windows = 4096;

// The name is decided by its first bytes: "Orxeng_scroll" and what follows.
// XFetchName's caller compares a zero-terminated copy, so a zero byte right
// after the name still matches; fourteen bytes tell, four words hold them.
const uint32_t name_words = 4;
const size_t engine_name_length = sizeof ENGINE_WINDOW_NAME - 1;

xcb_extension_t resource_extension = {XRES_NAME, 0};

struct WindowList {
    xcb_window_t *windows;
    size_t count;
    size_t capacity;
};

bool append_windows(WindowList *list, const xcb_window_t *windows, size_t count)
{
    if (count == 0)
        return true;
    if (count > list->capacity - list->count) {
        size_t capacity = list->capacity ? list->capacity : 64;
        while (capacity - list->count < count) {
            if (capacity > SIZE_MAX / 2 / sizeof(xcb_window_t))
                return false;
            capacity *= 2;
        }
        void *grown = realloc(list->windows, capacity * sizeof(xcb_window_t));
        if (!grown)
            return false;
        list->windows = static_cast<xcb_window_t *>(grown);
        list->capacity = capacity;
    }
    memcpy(list->windows + list->count, windows, count * sizeof(xcb_window_t));
    list->count += count;
    return true;
}

// XFetchName returns a name only for a STRING property of 8-bit format,
// and the caller compares it with strcmp.
bool is_engine_name(const xcb_get_property_reply_t *reply)
{
    if (reply->type != XCB_ATOM_STRING || reply->format != 8)
        return false;
    size_t length = static_cast<size_t>(xcb_get_property_value_length(reply));
    const char *value = static_cast<const char *>(xcb_get_property_value(reply));
    if (length < engine_name_length || memcmp(value, ENGINE_WINDOW_NAME, engine_name_length) != 0)
        return false;
    return length == engine_name_length || value[engine_name_length] == '\0';
}

// --- who made a window ----------------------------------------------------------

// A client of the server, named by the id bits its resources carry, and
// the process the server named for it (0: none, or not asked yet).
struct Client {
    uint32_t base;
    uint32_t pid;
};

enum OwnerCheck {
    OWNERS_UNASKED, // the extension's answers have not come yet
    OWNERS_CHECKED, // the server names the processes of its clients
    OWNERS_NAME,    // it cannot: the name and the depth decide
    OWNERS_FAILED,  // a question failed: no match can be trusted
};

struct Owners {
    bool wanted;      // the rule names the engine's process
    OwnerCheck state;
    uint32_t id_mask; // the resource id bits of an XID; the rest name the client
    uint32_t own_base;
    // Clients asked about in this search, sorted by base.
    Client *clients;
    size_t count;
    size_t capacity;
    // Sent with the batch being read.
    bool version_sent;
    unsigned version_sequence;
    bool ids_sent;
    unsigned ids_sequence;
};

uint32_t client_base(const Owners *owners, uint32_t xid) { return xid & ~owners->id_mask; }

// The place of base in the sorted table (where it would go when absent).
size_t client_slot(const Owners *owners, uint32_t base)
{
    size_t low = 0, high = owners->count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (owners->clients[middle].base < base)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// Adds base to the table; true when it is new (and so still to be asked).
bool add_client(Owners *owners, uint32_t base, bool *added)
{
    *added = false;
    size_t slot = client_slot(owners, base);
    if (slot < owners->count && owners->clients[slot].base == base)
        return true;
    if (owners->count == owners->capacity) {
        size_t capacity = owners->capacity ? owners->capacity * 2 : 16;
        void *grown = realloc(owners->clients, capacity * sizeof(Client));
        if (!grown)
            return false;
        owners->clients = static_cast<Client *>(grown);
        owners->capacity = capacity;
    }
    memmove(&owners->clients[slot + 1], &owners->clients[slot], (owners->count - slot) * sizeof(Client));
    owners->clients[slot] = Client{base, 0};
    owners->count++;
    *added = true;
    return true;
}

uint32_t owner_pid(const Owners *owners, uint32_t xid)
{
    uint32_t base = client_base(owners, xid);
    size_t slot = client_slot(owners, base);
    return slot < owners->count && owners->clients[slot].base == base ? owners->clients[slot].pid : 0;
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
void take_client_ids(Owners *owners, const void *reply)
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
        if (mask == X_XResLocalClientPIDMask && length >= 4) {
            size_t slot = client_slot(owners, client);
            if (slot < owners->count && owners->clients[slot].base == client)
                owners->clients[slot].pid = read_word(bytes + at);
        }
        at += length & ~3u;
    }
}

// Before a batch of a level below the searched one: asks, with the batch,
// for the processes of the clients whose windows it holds and that have
// not been asked about yet (the first time also for this connection's own
// client and the searched window's, and for the extension's version).
void ask_owners(xcb_connection_t *connection, Owners *owners, xcb_window_t searched,
                const xcb_window_t *windows, size_t count)
{
    owners->version_sent = owners->ids_sent = false;
    if (!owners->wanted || owners->state == OWNERS_NAME || owners->state == OWNERS_FAILED)
        return;
    bool first = owners->state == OWNERS_UNASKED;
    if (first) {
        /* Asked for with the level above: its answer came before theirs. */
        const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &resource_extension);
        if (!extension || !extension->present) {
            owners->state = OWNERS_NAME;
            return;
        }
        const xcb_setup_t *setup = xcb_get_setup(connection);
        owners->id_mask = setup->resource_id_mask;
        owners->own_base = setup->resource_id_base;
    }
    ClientIdSpec *specs = static_cast<ClientIdSpec *>(malloc((count + 2) * sizeof(ClientIdSpec)));
    if (!specs) {
        owners->state = OWNERS_FAILED;
        return;
    }
    uint32_t asked = 0;
    const uint32_t first_bases[] = {owners->own_base, client_base(owners, searched)};
    for (size_t i = 0; i < count + 2; i++) {
        if (i < 2 && !first)
            continue;
        uint32_t base = i < 2 ? first_bases[i] : client_base(owners, windows[i - 2]);
        if (base == 0)
            continue; /* the server's own windows (the root); 0 would ask for every client */
        bool added = false;
        if (!add_client(owners, base, &added)) {
            owners->state = OWNERS_FAILED;
            free(specs);
            return;
        }
        if (added)
            specs[asked++] = ClientIdSpec{base, X_XResLocalClientPIDMask};
    }
    if (first) {
        owners->version_sequence = send_version_request(connection);
        owners->version_sent = true;
    }
    if (asked > 0) {
        owners->ids_sequence = send_client_ids_request(connection, specs, asked);
        owners->ids_sent = true;
    }
    free(specs);
}

// Reads what ask_owners sent, before the batch's names.
void read_owners(xcb_connection_t *connection, Owners *owners)
{
    if (owners->version_sent) {
        xcb_generic_error_t *error = nullptr;
        void *reply = xcb_wait_for_reply(connection, owners->version_sequence, &error);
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
            owners->state = OWNERS_NAME;
            if (owners->ids_sent)
                xcb_discard_reply(connection, owners->ids_sequence);
            return;
        }
    }
    if (owners->ids_sent) {
        xcb_generic_error_t *error = nullptr;
        void *reply = xcb_wait_for_reply(connection, owners->ids_sequence, &error);
        free(error);
        if (reply)
            take_client_ids(owners, reply);
        else
            owners->state = OWNERS_FAILED;
        free(reply);
    }
    if (owners->version_sent && owners->state == OWNERS_UNASKED)
        owners->state = owner_pid(owners, owners->own_base) == static_cast<uint32_t>(getpid())
                            ? OWNERS_CHECKED
                            : OWNERS_NAME;
}

// --- the walk ----------------------------------------------------------------------

struct Search {
    xcb_connection_t *connection;
    xcb_window_t searched;
    EngineWindowRule rule;
    Owners owners;
};

bool made_by_engine(const Search *search, xcb_window_t window)
{
    return owner_pid(&search->owners, window) == static_cast<uint32_t>(search->rule.engine_pid);
}

// Whether a window named like the engine's, at that level with that parent
// (None: unknown), is taken.
bool rule_accepts(const Search *search, unsigned level, xcb_window_t window, xcb_window_t parent)
{
    const EngineWindowRule &rule = search->rule;
    if (rule.min_depth == 0 && rule.engine_pid <= 0)
        return true;
    if (level < rule.min_depth || parent == XCB_NONE)
        return false;
    if (rule.min_depth >= 2 && parent == search->searched)
        return false;
    switch (search->owners.state) {
    case OWNERS_NAME:
        return true;
    case OWNERS_CHECKED:
        return made_by_engine(search, window) && made_by_engine(search, parent) &&
               (!rule.searched_is_engines || made_by_engine(search, search->searched));
    default:
        return !search->owners.wanted;
    }
}

struct Batch {
    xcb_get_property_cookie_t names[batch_windows];
    xcb_query_tree_cookie_t trees[batch_windows];
};

enum BatchResult { BATCH_DONE, BATCH_MATCH, BATCH_FAILED };

// A match and the parent its own tree query named (none when that query
// failed: the window has gone).
struct Match {
    xcb_window_t window;
    xcb_window_t parent;
};

// Asks for the names and children of windows[0..count), then reads the
// answers in order: the children of windows before the first match go into
// next; the first match is stored in *found with its parent, and the
// answers after it are discarded unread.
BatchResult ask_batch(Search *search, Batch *batch, unsigned level, const xcb_window_t *windows, size_t count,
                      WindowList *next, Match *found)
{
    xcb_connection_t *connection = search->connection;
    if (level > 0)
        ask_owners(connection, &search->owners, search->searched, windows, count);
    else if (search->owners.wanted)
        xcb_prefetch_extension_data(connection, &resource_extension);
    for (size_t i = 0; i < count; i++) {
        batch->names[i] =
            xcb_get_property(connection, 0, windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, name_words);
        batch->trees[i] = xcb_query_tree(connection, windows[i]);
    }
    if (level > 0)
        read_owners(connection, &search->owners);
    BatchResult result = BATCH_DONE;
    for (size_t i = 0; i < count; i++) {
        if (result != BATCH_DONE) {
            xcb_discard_reply(connection, batch->names[i].sequence);
            xcb_discard_reply(connection, batch->trees[i].sequence);
            continue;
        }
        xcb_generic_error_t *error = nullptr;
        xcb_get_property_reply_t *name = xcb_get_property_reply(connection, batch->names[i], &error);
        free(error);
        bool named = name && is_engine_name(name);
        free(name);
        error = nullptr;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, batch->trees[i], &error);
        free(error);
        xcb_window_t parent = tree ? tree->parent : XCB_NONE;
        if (named && rule_accepts(search, level, windows[i], parent)) {
            found->window = windows[i];
            found->parent = parent;
            result = BATCH_MATCH;
        } else if (tree) {
            size_t children = static_cast<size_t>(xcb_query_tree_children_length(tree));
            if (!append_windows(next, xcb_query_tree_children(tree), children))
                result = BATCH_FAILED;
        }
        free(tree);
    }
    return result;
}

Match search_levels(Search *search)
{
    Batch *batch = static_cast<Batch *>(malloc(sizeof(Batch)));
    WindowList level = {nullptr, 0, 0};
    WindowList next = {nullptr, 0, 0};
    Match best = {XCB_NONE, XCB_NONE};
    bool failed = !batch || !append_windows(&level, &search->searched, 1);

    for (unsigned depth = 0; !failed && level.count > 0; depth++) {
        next.count = 0;
        BatchResult result = BATCH_DONE;
        for (size_t start = 0; start < level.count && result == BATCH_DONE; start += batch_windows) {
            size_t count = level.count - start < batch_windows ? level.count - start : batch_windows;
            result = ask_batch(search, batch, depth, level.windows + start, count, &next, &best);
        }
        failed = result == BATCH_FAILED;
        WindowList asked = level;
        level = next;
        next = asked;
    }

    free(level.windows);
    free(next.windows);
    free(batch);
    free(search->owners.clients);
    // Without memory for a level the walk cannot tell which match comes
    // first; none is taken, and the next status update searches again. A
    // failed question about owners trusts no match either.
    if (failed || search->owners.state == OWNERS_FAILED)
        return Match{XCB_NONE, XCB_NONE};
    return best;
}

Bool no_event(Display *, XEvent *, XPointer) { return False; }

} // namespace

extern "C" Window find_engine_window_by_rule(Display *display, Window window, const EngineWindowRule *rule,
                                             Window *parent)
{
    if (parent)
        *parent = None;
    if (!display || window == None)
        return None;
    Search search;
    memset(&search, 0, sizeof search);
    search.connection = XGetXCBConnection(display);
    search.searched = static_cast<xcb_window_t>(window);
    if (rule)
        search.rule = *rule;
    search.owners.wanted = search.rule.engine_pid > 0;
    search.owners.state = OWNERS_UNASKED;
    Match found = search_levels(&search);
    // While waiting for the replies XCB has read whatever else the server
    // sent: events, and errors of the browser's own earlier requests. Hand
    // them to Xlib now, without a round trip, so that the browser's error
    // handler sees its errors and its event loop, which waits on the
    // socket, finds the events in Xlib's queue.
    // (XEventsQueued would not look while Xlib's queue holds events; a
    // check for an event no predicate accepts always reads.)
    XEvent unused;
    XCheckIfEvent(display, &unused, no_event, nullptr);
    if (parent)
        *parent = found.parent;
    return found.window;
}

extern "C" Window find_engine_window_and_parent(Display *display, Window window, Window *parent)
{
    return find_engine_window_by_rule(display, window, nullptr, parent);
}

extern "C" Window find_engine_window(Display *display, Window window)
{
    return find_engine_window_by_rule(display, window, nullptr, nullptr);
}
