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
// The engine's windows belong to another process and may vanish at any
// moment. The requests are the checked kind, so an error comes back with
// its reply and never enters Xlib's queue; a window that has gone counts as
// unnamed and childless, as the walk would have taken it.
#include "engine/status.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

namespace {

// Windows asked at once: two requests and their replies each.
const size_t batch_windows = 4096;

// The name is decided by its first bytes: "Orxeng_scroll" and what follows.
// XFetchName's caller compares a zero-terminated copy, so a zero byte right
// after the name still matches; fourteen bytes tell, four words hold them.
const uint32_t name_words = 4;
const size_t engine_name_length = sizeof ENGINE_WINDOW_NAME - 1;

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
BatchResult ask_batch(xcb_connection_t *connection, Batch *batch, const xcb_window_t *windows, size_t count,
                      WindowList *next, Match *found)
{
    for (size_t i = 0; i < count; i++) {
        batch->names[i] =
            xcb_get_property(connection, 0, windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, name_words);
        batch->trees[i] = xcb_query_tree(connection, windows[i]);
    }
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
        bool match = name && is_engine_name(name);
        free(name);
        if (match) {
            found->window = windows[i];
            error = nullptr;
            xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, batch->trees[i], &error);
            free(error);
            found->parent = tree ? tree->parent : XCB_NONE;
            free(tree);
            result = BATCH_MATCH;
            continue;
        }
        error = nullptr;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, batch->trees[i], &error);
        free(error);
        if (tree) {
            size_t children = static_cast<size_t>(xcb_query_tree_children_length(tree));
            if (!append_windows(next, xcb_query_tree_children(tree), children))
                result = BATCH_FAILED;
            free(tree);
        }
    }
    return result;
}

Match search_levels(xcb_connection_t *connection, xcb_window_t top)
{
    Batch *batch = static_cast<Batch *>(malloc(sizeof(Batch)));
    WindowList level = {nullptr, 0, 0};
    WindowList next = {nullptr, 0, 0};
    Match best = {XCB_NONE, XCB_NONE};
    bool failed = !batch || !append_windows(&level, &top, 1);

    while (!failed && level.count > 0) {
        next.count = 0;
        BatchResult result = BATCH_DONE;
        for (size_t start = 0; start < level.count && result == BATCH_DONE; start += batch_windows) {
            size_t count = level.count - start < batch_windows ? level.count - start : batch_windows;
            result = ask_batch(connection, batch, level.windows + start, count, &next, &best);
        }
        failed = result == BATCH_FAILED;
        WindowList asked = level;
        level = next;
        next = asked;
    }

    free(level.windows);
    free(next.windows);
    free(batch);
    // Without memory for a level the walk cannot tell which match comes
    // first; none is taken, and the next status update searches again.
    if (failed)
        return Match{XCB_NONE, XCB_NONE};
    return best;
}

Bool no_event(Display *, XEvent *, XPointer) { return False; }

} // namespace

extern "C" Window find_engine_window_and_parent(Display *display, Window window, Window *parent)
{
    if (parent)
        *parent = None;
    if (!display || window == None)
        return None;
    xcb_connection_t *connection = XGetXCBConnection(display);
    Match found = search_levels(connection, static_cast<xcb_window_t>(window));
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

extern "C" Window find_engine_window(Display *display, Window window)
{
    return find_engine_window_and_parent(display, window, nullptr);
}
