// The search for the engine's window as an instance takes it: a window
// named "Orxeng_scroll" far enough below the searched window, and, where
// the X server can tell which process made a window, made by the engine.
//
// Any X client may create and name windows under the plug-in area, or under
// the engine's own windows. A name alone would let it pose as the session:
// the area itself would become the "engine's window" that NPP_Destroy moves
// to the root window. So the found window's parent, which the instance
// keeps as the engine's window, must lie strictly below the area; and where
// the server has the X-Resource extension 1.2, the found window and that
// parent count only when the engine process made them.
#ifndef NPORX_WINDOW_SEARCH_H
#define NPORX_WINDOW_SEARCH_H

#include <stdint.h>

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ENGINE_WINDOW_NAME "Orxeng_scroll"

/* How far the search looks: levels below the searched window, windows of
   one level and windows in all, each time the first in the walk's order
   (level by level, each level in pre-order). A window beyond any of them
   is not the engine's. */
#define ENGINE_WINDOW_SEARCH_DEPTH 8
#define ENGINE_WINDOW_SEARCH_LEVEL_WIDTH 512
#define ENGINE_WINDOW_SEARCH_WINDOWS 1024

typedef struct EngineWindowRule {
    /* Levels below the searched window at which a match may lie; from 2 on,
       its parent may not be the searched window either. */
    unsigned min_depth;
    /* > 0: where the server tells, the match and its parent must be windows
       of this process; 0: the name decides. */
    int32_t engine_pid;
    /* With engine_pid: the searched window must be the engine's as well. */
    int searched_is_engines;
} EngineWindowRule;

/* The first window in pre-order (as find_engine_window walks) named
   "Orxeng_scroll" that the rule accepts among the windows the search looks
   at, None when there is none. *parent (when given) gets its parent, as its
   tree query named it during the search; a match whose parent is unknown is
   not accepted. Windows the rule refuses are searched below like unnamed
   ones. Costs no round trip beyond the levels walked, at most
   ENGINE_WINDOW_SEARCH_DEPTH + 1. */
Window find_engine_window_by_rule(Display *display, Window window, const EngineWindowRule *rule,
                                  Window *parent);
/* The search without a rule: the name alone decides. */
Window find_engine_window(Display *display, Window window);
/* The same search; *parent gets the found window's parent as its tree query
   named it during the search (None when it had gone by then, or when
   nothing was found). */
Window find_engine_window_and_parent(Display *display, Window window, Window *parent);

#ifdef __cplusplus
}
#endif

#endif
