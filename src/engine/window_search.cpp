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
// Who made a window (window_search.h) is asked in the same batches
// (window_makers.h): the first batch below the searched window carries the
// X-Resource extension's version and the process ids of the clients whose
// windows it holds, each later one those of clients not seen yet, so the
// check adds no round trip. Where the server cannot tell, the name and the
// depth decide.
//
// The engine's windows belong to another process and may vanish at any
// moment. The requests are the checked kind, so an error comes back with
// its reply and never enters Xlib's queue; a window that has gone counts as
// unnamed and childless, as the walk would have taken it.
#include "engine/window_search.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include "engine/window_makers.h"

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

// --- the walk ----------------------------------------------------------------------

struct Search {
    xcb_connection_t *connection;
    xcb_window_t searched;
    EngineWindowRule rule;
    bool makers_wanted; // the rule names the engine's process
    WindowMakers makers;
};

bool made_by_engine(const Search *search, xcb_window_t window)
{
    return makers_pid(&search->makers, window) == static_cast<uint32_t>(search->rule.engine_pid);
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
    switch (search->makers.state) {
    case MAKERS_UNTOLD:
        return true;
    case MAKERS_CHECKED:
        return made_by_engine(search, window) && made_by_engine(search, parent) &&
               (!rule.searched_is_engines || made_by_engine(search, search->searched));
    default:
        return !search->makers_wanted;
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
    if (search->makers_wanted && level > 0)
        makers_ask(connection, &search->makers, search->searched, windows, count);
    else if (search->makers_wanted)
        makers_prefetch(connection);
    for (size_t i = 0; i < count; i++) {
        batch->names[i] =
            xcb_get_property(connection, 0, windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, name_words);
        batch->trees[i] = xcb_query_tree(connection, windows[i]);
    }
    if (search->makers_wanted && level > 0)
        makers_read(connection, &search->makers);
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
    makers_release(&search->makers);
    // Without memory for a level the walk cannot tell which match comes
    // first; none is taken, and the next status update searches again. A
    // failed question about their makers trusts no match either.
    if (failed || search->makers.state == MAKERS_FAILED)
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
    search.makers_wanted = search.rule.engine_pid > 0;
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
