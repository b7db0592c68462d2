// The search for the engine's window against a plain pre-order walk with
// XFetchName and XQueryTree, on the real display: tree shapes that trip a
// level-by-level search, names as XFetchName reads them, the bounds of the
// search (levels, windows of a level, windows in all) and trees far wider
// and deeper than them beside the engine's window, windows another client
// destroys during the search, and the state of the browser's connection
// afterwards (its own errors and events, Xlib's request numbers).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <xcb/xcb.h>

#include "display/xtrap.h"
#include "engine/window_search.h"
#include "support/x_windows.h"
#include "support/test_env.h"

namespace {

struct RecordedErrors {
    int count = 0;
    unsigned long serial = 0;
    unsigned char request = 0;
};
RecordedErrors recorded;

int record_error(Display *, XErrorEvent *event)
{
    recorded.count++;
    recorded.serial = event->serial;
    recorded.request = event->request_code;
    return 0;
}

// The walk the search must agree with: a name fetch and a tree query per
// window, depth first, children in XQueryTree order.
Window reference_walk(Display *display, Window window)
{
    char *name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        bool match = strcmp(name, ENGINE_WINDOW_NAME) == 0;
        XFree(name);
        if (match)
            return window;
    }
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return None;
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; i++)
        found = reference_walk(display, children[i]);
    if (children)
        XFree(children);
    return found;
}

// How a window's WM_NAME is stored.
enum NameKind { UNNAMED, STRING8, UTF8, STRING16 };

struct Node {
    int parent; // index of an earlier node; -1 for the window searched
    NameKind kind;
    std::string name;
};

void set_name(Display *display, Window window, NameKind kind, const std::string &name)
{
    if (kind == UNNAMED)
        return;
    Atom type = kind == UTF8 ? XInternAtom(display, "UTF8_STRING", False) : XA_STRING;
    int format = kind == STRING16 ? 16 : 8;
    int units = static_cast<int>(kind == STRING16 ? name.size() / 2 : name.size());
    XChangeProperty(display, window, XA_WM_NAME, type, format, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(name.data()), units);
}

class WindowSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display_ = open_test_display();
        ASSERT_NE(display_, nullptr) << "no X display";
        recorded = RecordedErrors();
        previous_ = XSetErrorHandler(record_error);
    }
    void TearDown() override
    {
        if (!display_)
            return;
        for (Window w : tops_)
            XDestroyWindow(display_, w);
        XSync(display_, False);
        XSetErrorHandler(previous_);
        XCloseDisplay(display_);
    }

    // An unmapped window under the root: nothing of it shows on the shared
    // server.
    Window top()
    {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
        tops_.push_back(w);
        return w;
    }
    Window child(Window parent, NameKind kind = UNNAMED, const std::string &name = "")
    {
        Window w = XCreateSimpleWindow(display_, parent, 0, 0, 10, 10, 0, 0, 0);
        set_name(display_, w, kind, name);
        return w;
    }
    // A chain of levels below parent; the deepest window is returned.
    Window chain(Window parent, int levels)
    {
        Window w = parent;
        for (int i = 0; i < levels; i++)
            w = child(w);
        return w;
    }

    Display *display_ = nullptr;
    XErrorHandler previous_ = nullptr;
    std::vector<Window> tops_;
};

const std::string engine = ENGINE_WINDOW_NAME;

struct ShapeCase {
    const char *name;
    std::vector<Node> nodes;
    int expected; // index of the window found; -1 for none
};

TEST_F(WindowSearchTest, SameWindowAsThePreOrderWalk)
{
    const ShapeCase cases[] = {
        {"the searched window itself, above a named child", {{-1, STRING8, engine}, {0, STRING8, engine}}, 0},
        {"a deeper match earlier in the order beats a shallower later one",
         {{-1, UNNAMED, ""}, {0, UNNAMED, ""}, {1, UNNAMED, ""}, {2, STRING8, engine}, {0, STRING8, engine}},
         3},
        {"matches on three levels, the deepest first in the order",
         {{-1, UNNAMED, ""},
          {0, UNNAMED, ""},
          {1, UNNAMED, ""},
          {2, STRING8, engine},
          {1, STRING8, engine},
          {0, STRING8, engine}},
         3},
        {"a match between siblings: the earlier sibling's subtree wins",
         {{-1, UNNAMED, ""},
          {0, UNNAMED, ""},
          {0, STRING8, engine},
          {0, UNNAMED, ""},
          {1, UNNAMED, ""},
          {4, STRING8, engine},
          {3, STRING8, engine}},
         5},
        {"the shallow match comes first: later deeper ones do not count",
         {{-1, UNNAMED, ""}, {0, STRING8, engine}, {0, UNNAMED, ""}, {2, STRING8, engine}, {1, STRING8, engine}},
         1},
        {"the engine's usual shape: top window, then the scroll window",
         {{-1, UNNAMED, ""}, {0, STRING8, "Orxeng_top"}, {1, UNNAMED, ""}, {1, STRING8, engine}},
         3},
        {"names that differ in case or have more characters are not taken",
         {{-1, UNNAMED, ""},
          {0, STRING8, "orxeng_scroll"},
          {0, STRING8, "ORXENG_SCROLL"},
          {0, STRING8, engine + "2"},
          {0, STRING8, engine + "_and_far_more_than_sixteen_bytes"},
          {0, STRING8, "Orxeng_scrol"},
          {0, STRING8, " " + engine},
          {0, STRING8, ""}},
         -1},
        {"the right name in another type or format is no name to XFetchName",
         {{-1, UNNAMED, ""}, {0, UTF8, engine}, {0, STRING16, engine + "_"}},
         -1},
        {"a zero byte after the name: XFetchName's copy compares equal",
         {{-1, UNNAMED, ""}, {0, STRING8, "other"}, {0, STRING8, engine + std::string(1, '\0') + "tail"}},
         2},
        {"no names at all", {{-1, UNNAMED, ""}, {0, UNNAMED, ""}, {1, UNNAMED, ""}}, -1},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Window> windows;
        for (const Node &n : c.nodes)
            windows.push_back(n.parent < 0 ? top() : child(windows[n.parent], n.kind, n.name));
        set_name(display_, windows[0], c.nodes[0].kind, c.nodes[0].name);
        XSync(display_, False);
        Window expected = c.expected < 0 ? None : windows[c.expected];
        ASSERT_EQ(reference_walk(display_, windows[0]), expected) << "the table disagrees with the walk";
        EXPECT_EQ(find_engine_window(display_, windows[0]), expected);
        // The parent the search hands the status update is the one a
        // query of the found window names.
        Window parent = 1;
        EXPECT_EQ(find_engine_window_and_parent(display_, windows[0], &parent), expected);
        EXPECT_EQ(parent, expected == None ? Window(None) : foreign_window_parent(display_, expected));
    }
    EXPECT_EQ(recorded.count, 0);
}

// What the instance takes for the engine's window: deep enough below the
// area, and (this server has X-Resource) made by the engine's process; a
// refused window is passed over for the next one in the order. This
// connection stands for another client.
struct RuleNode {
    int parent;  // index of an earlier node; -1 for the window searched
    bool engine; // made by the engine's process
    const char *name;
};

struct RuleCase {
    const char *name;
    unsigned min_depth;
    bool engine_pid; // the rule names the engine's process
    bool searched_is_engines;
    std::vector<RuleNode> nodes;
    int expected; // index of the window found; -1 for none
};

TEST_F(WindowSearchTest, RuleTakesOnlyTheEnginesWindowBelowTheSearchedOne)
{
    const char *scroll = ENGINE_WINDOW_NAME;
    const RuleCase cases[] = {
        {"the engine's usual tree", 2, true, false,
         {{-1, false, nullptr}, {0, true, "top"}, {1, true, scroll}}, 2},
        {"right below the searched window, even the engine's", 2, true, false,
         {{-1, false, nullptr}, {0, true, scroll}}, -1},
        {"the searched window itself", 2, true, false, {{-1, true, scroll}}, -1},
        {"another client's tree earlier in the order", 2, true, false,
         {{-1, false, nullptr}, {0, false, "top"}, {1, false, scroll}, {0, true, "top"}, {3, true, scroll}},
         4},
        {"another client's window below the engine's, earlier in the order", 2, true, false,
         {{-1, false, nullptr}, {0, true, "top"}, {1, false, scroll}, {1, true, scroll}},
         3},
        {"the engine's window below another client's", 2, true, false,
         {{-1, false, nullptr}, {0, false, "top"}, {1, true, scroll}}, -1},
        {"no process named: the name and the depth decide", 2, false, false,
         {{-1, false, nullptr}, {0, false, scroll}, {0, false, "top"}, {2, false, scroll}}, 3},
        {"the engine's remembered window", 1, true, true, {{-1, true, "top"}, {0, true, scroll}}, 1},
        {"a remembered window another client made", 1, true, true, {{-1, false, "top"}, {0, true, scroll}}, -1},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        XClientProcess engine;
        ASSERT_TRUE(engine.ok());
        std::vector<Window> windows;
        for (const RuleNode &n : c.nodes) {
            Window parent = n.parent < 0 ? DefaultRootWindow(display_) : windows[n.parent];
            if (n.engine)
                windows.push_back(engine.create(parent, n.name));
            else
                windows.push_back(child(parent, n.name ? STRING8 : UNNAMED, n.name ? n.name : ""));
            XSync(display_, False); /* made before the other process names it */
        }
        const EngineWindowRule rule = {c.min_depth, c.engine_pid ? engine.pid() : 0, c.searched_is_engines};
        Window parent = 1;
        Window found = find_engine_window_by_rule(display_, windows[0], &rule, &parent);
        EXPECT_EQ(found, c.expected < 0 ? Window(None) : windows[c.expected]);
        EXPECT_EQ(parent, c.expected < 0 ? Window(None) : windows[c.nodes[c.expected].parent]);
        if (!c.nodes[0].engine)
            XDestroyWindow(display_, windows[0]);
    }
    EXPECT_EQ(recorded.count, 0);
}

// A level holds more windows than the search looks at: a match among the
// first of the level is found, one beyond them is not, and neither is a
// deeper one below a window beyond them.
TEST_F(WindowSearchTest, LevelsWiderThanTheSearchLooks)
{
    const int looked_at = ENGINE_WINDOW_SEARCH_LEVEL_WIDTH;
    const int width = looked_at + 100;
    struct WideCase {
        const char *name;
        int named_child;      // child of the searched window named like the engine; -1 none
        int named_grandchild; // child whose own child is named; -1 none
        int expected;         // 0: none, 1: the named child, 2: the named grandchild
    };
    const WideCase cases[] = {
        {"the match at the last window of the level looked at", looked_at - 1, -1, 1},
        {"the match at the first window beyond them", looked_at, -1, 0},
        {"the match at the end of the level", width - 1, -1, 0},
        {"a deeper match under the last window looked at", -1, looked_at - 1, 2},
        {"a deeper match under the last window looked at, before a shallow one beyond", looked_at + 50,
         looked_at - 1, 2},
        {"a deeper match under a window beyond them", -1, looked_at + 10, 0},
        {"a deeper match after the shallow one does not count", 10, 200, 1},
        {"nothing to find", -1, -1, 0},
    };
    for (const WideCase &c : cases) {
        SCOPED_TRACE(c.name);
        Window searched = top();
        std::vector<Window> children;
        Window grandchild = None;
        for (int i = 0; i < width; i++) {
            children.push_back(child(searched, i == c.named_child ? STRING8 : UNNAMED, engine));
            if (i == c.named_grandchild)
                grandchild = child(children.back(), STRING8, engine);
            else if (i % 50 == 0)
                child(children.back(), STRING8, "other");
        }
        XSync(display_, False);
        Window expected = c.expected == 1 ? children[c.named_child] : c.expected == 2 ? grandchild : None;
        EXPECT_EQ(find_engine_window(display_, searched), expected);
        XDestroyWindow(display_, searched);
        tops_.pop_back();
    }
    EXPECT_EQ(recorded.count, 0);
}

// Levels each within a level's bound, more windows than the search looks at
// in all: the deepest level is looked at as far as the whole leaves room.
// Chains side by side under the searched window, each three windows long;
// one chain's last window is named.
TEST_F(WindowSearchTest, MoreWindowsInAllThanTheSearchLooks)
{
    const int chains = ENGINE_WINDOW_SEARCH_LEVEL_WIDTH * 3 / 4;
    // The searched window and two whole levels; the third gets the rest.
    const int third_level_room = ENGINE_WINDOW_SEARCH_WINDOWS - 1 - 2 * chains;
    ASSERT_GT(third_level_room, 0);
    ASSERT_LT(third_level_room, chains);
    const struct {
        const char *name;
        int named_chain;
        bool found;
    } cases[] = {
        {"the last window of the third level looked at", third_level_room - 1, true},
        {"the first one beyond the whole", third_level_room, false},
        {"the third level's last window", chains - 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Window searched = top();
        Window named = None;
        for (int i = 0; i < chains; i++) {
            Window bottom = chain(searched, 3);
            if (i == c.named_chain) {
                set_name(display_, bottom, STRING8, engine);
                named = bottom;
            }
        }
        XSync(display_, False);
        EXPECT_EQ(find_engine_window(display_, searched), c.found ? named : None);
        XDestroyWindow(display_, searched);
        tops_.pop_back();
    }
    EXPECT_EQ(recorded.count, 0);
}

struct DeepSearch {
    Display *display;
    Window searched;
    Window found;
};

void *search_on_thread(void *argument)
{
    DeepSearch *search = static_cast<DeepSearch *>(argument);
    search->found = find_engine_window(search->display, search->searched);
    return nullptr;
}

// Runs the search on a thread whose stack is far smaller than a recursion
// over the tree's depth would need.
Window search_on_small_stack(Display *display, Window searched)
{
    DeepSearch search = {display, searched, None};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, search_on_thread, &search) == 0;
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(started);
    if (started)
        pthread_join(thread, nullptr);
    return search.found;
}

// A chain thousands of levels deep: a match at the deepest level the
// search looks at is found, one level deeper and further down are not.
TEST_F(WindowSearchTest, ChainsDeeperThanTheSearchLooks)
{
    const int depth = 8000;
    const int deepest = ENGINE_WINDOW_SEARCH_DEPTH;
    Window searched = top();
    std::vector<Window> levels = {searched};
    for (int i = 0; i < depth; i++)
        levels.push_back(child(levels.back()));
    const struct {
        const char *name;
        int named_level;
        bool found;
    } cases[] = {
        {"at the deepest level looked at", deepest, true},
        {"one level deeper", deepest + 1, false},
        {"halfway down", depth / 2, false},
        {"at the bottom", depth, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_name(display_, levels[c.named_level], STRING8, engine);
        XSync(display_, False);
        EXPECT_EQ(search_on_small_stack(display_, searched), c.found ? levels[c.named_level] : None);
        XDeleteProperty(display_, levels[c.named_level], XA_WM_NAME);
    }
    EXPECT_EQ(recorded.count, 0);
}

// Another client's tree beside the engine's windows in the area: the
// engine's top-level window right below the area and "Orxeng_scroll" in it.
// The search goes level by level, so a deep chain takes one window of
// each level whether it comes before the engine's windows in the stacking
// order or after them, and the engine's window is found either way; a fan
// wider than a level hides the engine's top-level window when it comes
// before it, and leaves room for the level below when it comes after.
TEST_F(WindowSearchTest, AnotherClientsTreeBesideTheEnginesWindow)
{
    enum Tree { DEEP_CHAIN, WIDE_FAN };
    const struct {
        const char *name;
        Tree tree;
        bool before_the_engines; // lower in the stacking order: earlier in the walk
        bool found;
    } cases[] = {
        {"a deep chain before the engine's windows", DEEP_CHAIN, true, true},
        {"a deep chain after the engine's windows", DEEP_CHAIN, false, true},
        {"a wide fan before the engine's windows", WIDE_FAN, true, false},
        {"a wide fan after the engine's windows", WIDE_FAN, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Window area = top();
        Window engine_top = child(area);
        Window scroll = child(engine_top, STRING8, engine);
        if (c.tree == DEEP_CHAIN) {
            chain(child(area), 8000);
        } else {
            for (int i = 0; i < 2 * ENGINE_WINDOW_SEARCH_LEVEL_WIDTH; i++)
                child(area, UNNAMED);
        }
        if (c.before_the_engines)
            XRaiseWindow(display_, engine_top);
        XSync(display_, False);
        EXPECT_EQ(find_engine_window(display_, area), c.found ? scroll : None);
        XDestroyWindow(display_, area);
        tops_.pop_back();
    }
    EXPECT_EQ(recorded.count, 0);
}

// Another client builds and destroys named subtrees (wide ones and deep
// ones) under the searched window all the time, while Xlib's default
// handler, which ends the process on any error, is in place.
TEST_F(WindowSearchTest, WindowsDestroyedDuringTheSearch)
{
    Window searched = top();
    XSync(display_, False);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t churner = fork();
    ASSERT_GE(churner, 0);
    if (churner == 0) {
        close(ready[0]);
        Display *other = open_test_display();
        if (!other)
            _exit(1);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        for (unsigned round = 0; round < 400; round++) {
            Window branch = XCreateSimpleWindow(other, searched, 0, 0, 10, 10, 0, 0, 0);
            for (int i = 0; i < 40; i++) {
                Window w = XCreateSimpleWindow(other, branch, 0, 0, 10, 10, 0, 0, 0);
                if (i % 5 == 0) {
                    for (int level = 0; level < 20; level++)
                        w = XCreateSimpleWindow(other, w, 0, 0, 10, 10, 0, 0, 0);
                }
                if ((round + static_cast<unsigned>(i)) % 13 == 0)
                    XStoreName(other, w, ENGINE_WINDOW_NAME);
            }
            XFlush(other);
            usleep(round % 3 * 300);
            XDestroyWindow(other, branch);
            XFlush(other);
        }
        XCloseDisplay(other);
        _exit(0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    XSetErrorHandler(nullptr);
    int searches = 0;
    int status = 0;
    for (;;) {
        bool ended = waitpid(churner, &status, WNOHANG) == churner;
        find_engine_window(display_, searched);
        searches++;
        if (ended)
            break;
    }
    XSync(display_, False); // an error that escaped would end the test here
    XSetErrorHandler(record_error);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(searches, 1);
    EXPECT_EQ(find_engine_window(display_, searched), Window(None));
    RecordProperty("searches", searches);

    // Xlib's request numbers still match the server's: the error of the
    // next failing request carries that request's number, and Xlib counts
    // the requests the search sent through XCB.
    Window gone = XCreateSimpleWindow(display_, searched, 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(display_, gone);
    XMapWindow(display_, gone);
    unsigned long map_request = NextRequest(display_) - 1;
    XSync(display_, False);
    EXPECT_EQ(recorded.count, 1);
    EXPECT_EQ(recorded.serial, map_request);
    EXPECT_EQ(recorded.request, X_MapWindow);

    xcb_connection_t *connection = XGetXCBConnection(display_);
    find_engine_window(display_, searched);
    xcb_get_input_focus_cookie_t focus = xcb_get_input_focus(connection);
    free(xcb_get_input_focus_reply(connection, focus, nullptr));
    XNoOp(display_);
    EXPECT_EQ(static_cast<unsigned int>(NextRequest(display_) - 1), focus.sequence + 1);
    XSync(display_, False);
    EXPECT_EQ(recorded.count, 1);
}

TEST_F(WindowSearchTest, VanishedSearchedWindowIsNone)
{
    Window gone = child(top(), STRING8, engine);
    XDestroyWindow(display_, gone);
    XSync(display_, False);
    XSetErrorHandler(nullptr);
    EXPECT_EQ(find_engine_window(display_, gone), Window(None));
    EXPECT_EQ(find_engine_window(display_, None), Window(None));
    XSync(display_, False);
    XSetErrorHandler(record_error);
}

// What the server sent the browser's connection during the search, the
// errors of the browser's own earlier requests and its events, is handed
// to Xlib: the browser's handler sees the errors at once, and the events
// wait in Xlib's queue, where an event loop that waits on the socket looks
// before it sleeps.
TEST_F(WindowSearchTest, BrowsersOwnErrorsAndEventsReachXlib)
{
    Window searched = top();
    child(child(searched), STRING8, engine);
    Window watched = top();
    XSelectInput(display_, watched, PropertyChangeMask);
    Window gone = child(searched);
    XSync(display_, False);
    XDestroyWindow(display_, gone);
    XSync(display_, False);

    XMapWindow(display_, gone); // the browser's own failing request
    XChangeProperty(display_, watched, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("x"), 1);
    // Not flushed by Xlib, whose flush reads what has come: the search's
    // first request sends them, and the answers come during the search.
    ASSERT_EQ(QLength(display_), 0);

    EXPECT_NE(find_engine_window(display_, searched), Window(None));
    EXPECT_EQ(recorded.count, 1) << "the browser's error did not reach its handler";
    EXPECT_EQ(recorded.request, X_MapWindow);
    EXPECT_GE(QLength(display_), 1) << "the event stayed inside XCB, where Xlib's loop does not look";
    XEvent event;
    EXPECT_TRUE(XCheckTypedWindowEvent(display_, watched, PropertyNotify, &event));
}

} // namespace
