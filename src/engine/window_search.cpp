// Finding the engine's window by name in the tree under the plug-in area.
//
// The result is that of a depth-first, pre-order walk (children in
// XQueryTree order, bottom-most first, the given window included) over the
// windows the search looks at: the first window whose WM_NAME, read as
// XFetchName reads it, is exactly "Orxeng_scroll". A walk that asked
// window by window would cost two round trips per window. This one goes
// level by level instead and asks for the name and the children of every
// window of a level at once, through XCB on Xlib's own connection: a tree
// of depth D costs D + 1 round trips.
//
// Within a level the windows stand in pre-order, so the first match of a
// level precedes every later window of that level and all their subtrees;
// only the subtrees of the windows before it can still hold an earlier
// match. The walk goes on below those alone, and each match found there
// precedes the one before.
//
// Any X client may hang windows under the area, or under the engine's own
// windows, and a tree of any depth or width there would hold the GUI
// thread for as long as it takes to ask about all of it. So the search
// looks, in the order above, at no more than `search_depth` levels below
// the searched window, `search_width` windows of a level and
// `search_windows` windows in all; a window it does not look at is not the
// engine's. The engine's window legitimately sits close by: its top-level
// window is the parent of "Orxeng_scroll", and with -windowID that
// top-level is a child of the area, so the scroll window is two levels
// below the area (one below the remembered top-level window that a new
// page checks); a toolkit may wrap it in a few windows more (a shell, a
// form, a scrolled window and its clip: four or five levels), and those
// levels hold the engine's own widgets, a few dozen windows. Eight levels
// leave room for as many wrappers again, and 1,024 windows (512 on any one
// level) for ten times the widgets; a search then costs at most nine round
// trips and about a thousand windows asked (some 3 to 4 ms on a local
// server), whatever the tree. Level by level, a deep chain takes one window
// of each level, and since no level takes more than half of the whole, a
// wide fan beside the engine's top-level window leaves room for the level
// below it.
//
// Memory: the windows of the level being asked and the first children
// collected for the next one, four bytes each, with their requests (some
// 8 KiB on the stack), plus the replies of one level that XCB holds.
//
// The tree query of the matching window is read too: its parent is the
// engine's top-level window, which the status update would otherwise ask
// for with a trapped XQueryTree of its own (three more round trips).
//
// Who made a window (window_search.h) is asked with the same levels
// (window_makers.h): the first level below the searched window carries the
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

// How far the search looks (see above): levels below the searched window,
// windows of one level, asked at once with two requests each, and windows
// in all.
const unsigned search_depth = ENGINE_WINDOW_SEARCH_DEPTH;
const size_t search_width = ENGINE_WINDOW_SEARCH_LEVEL_WIDTH;
const size_t search_windows = ENGINE_WINDOW_SEARCH_WINDOWS;

// The name is decided by its first bytes: "Orxeng_scroll" and what follows.
// XFetchName's caller compares a zero-terminated copy, so a zero byte right
// after the name still matches; fourteen bytes tell, four words hold them.
const uint32_t name_words = 4;
const size_t engine_name_length = sizeof ENGINE_WINDOW_NAME - 1;

// The windows of one level that the search looks at.
struct WindowList {
    xcb_window_t windows[search_width];
    size_t count;
};

// Adds children to the list as far as it has room; the rest lie beyond
// the level's width.
void append_windows(WindowList *list, const xcb_window_t *windows, size_t count)
{
    size_t room = search_width - list->count;
    size_t taken = count < room ? count : room;
    memcpy(list->windows + list->count, windows, taken * sizeof(xcb_window_t));
    list->count += taken;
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

// What one search holds: the requests of the level being asked, its
// windows and those collected for the next level.
struct Levels {
    xcb_get_property_cookie_t names[search_width];
    xcb_query_tree_cookie_t trees[search_width];
    WindowList asked;
    WindowList next;
};

// A match and the parent its own tree query named (none when that query
// failed: the window has gone).
struct Match {
    xcb_window_t window;
    xcb_window_t parent;
};

// Asks for the names and children of the windows of levels->asked, then
// reads the answers in order: the children of windows before the first
// match go into levels->next (none from the deepest level looked at); the
// first match is stored in *found with its parent, and the answers after
// it are discarded unread.
void ask_level(Search *search, Levels *levels, unsigned depth, Match *found)
{
    xcb_connection_t *connection = search->connection;
    const xcb_window_t *windows = levels->asked.windows;
    const size_t count = levels->asked.count;
    if (search->makers_wanted && depth > 0)
        makers_ask(connection, &search->makers, search->searched, windows, count);
    else if (search->makers_wanted)
        makers_prefetch(connection);
    for (size_t i = 0; i < count; i++) {
        levels->names[i] =
            xcb_get_property(connection, 0, windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, name_words);
        levels->trees[i] = xcb_query_tree(connection, windows[i]);
    }
    if (search->makers_wanted && depth > 0)
        makers_read(connection, &search->makers);
    levels->next.count = 0;
    bool matched = false;
    for (size_t i = 0; i < count; i++) {
        if (matched) {
            xcb_discard_reply(connection, levels->names[i].sequence);
            xcb_discard_reply(connection, levels->trees[i].sequence);
            continue;
        }
        xcb_generic_error_t *error = nullptr;
        xcb_get_property_reply_t *name = xcb_get_property_reply(connection, levels->names[i], &error);
        free(error);
        bool named = name && is_engine_name(name);
        free(name);
        error = nullptr;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, levels->trees[i], &error);
        free(error);
        xcb_window_t parent = tree ? tree->parent : XCB_NONE;
        if (named && rule_accepts(search, depth, windows[i], parent)) {
            found->window = windows[i];
            found->parent = parent;
            matched = true;
        } else if (tree && depth < search_depth) {
            append_windows(&levels->next, xcb_query_tree_children(tree),
                           static_cast<size_t>(xcb_query_tree_children_length(tree)));
        }
        free(tree);
    }
}

Match search_levels(Search *search)
{
    Match best = {XCB_NONE, XCB_NONE};
    Levels levels;
    levels.asked.windows[0] = search->searched;
    levels.asked.count = 1;
    size_t left = search_windows;
    for (unsigned depth = 0; depth <= search_depth && levels.asked.count > 0 && left > 0; depth++) {
        if (levels.asked.count > left)
            levels.asked.count = left;
        left -= levels.asked.count;
        ask_level(search, &levels, depth, &best);
        levels.asked = levels.next;
    }
    makers_release(&search->makers);
    // A failed question about their makers trusts no match.
    if (search->makers.state == MAKERS_FAILED)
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
