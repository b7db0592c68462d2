// The atoms of the plug-in's root-window properties. An atom, once interned,
// names the same property for the server's whole life: each is asked once
// per display, at the first binding, together with the binding's other
// questions, so that the registry's first read needs no round trip of its
// own to learn the name.
#ifndef NPORX_ATOMS_H
#define NPORX_ATOMS_H

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

#define REGISTRY_PROPERTY_NAME "_TRV_PLUGIN_DATA"
#define ICC_PROPERTY_NAME "_TRV_ICC_COMMAND"

typedef enum { PLUGIN_ATOM_REGISTRY, PLUGIN_ATOM_ICC, PLUGIN_ATOM_COUNT } PluginAtom;

/* The questions for the atoms not yet known on the display; sent, not
   waited for. */
typedef struct {
    xcb_intern_atom_cookie_t cookies[PLUGIN_ATOM_COUNT];
    int asked[PLUGIN_ATOM_COUNT];
} AtomQuestions;

void plugin_atoms_ask(Display *display, AtomQuestions *questions);
void plugin_atoms_answer(Display *display, AtomQuestions *questions);

/* After a wait for an XCB reply: events and errors that XCB read meanwhile
   go to Xlib's queue (no round trip), so that the browser's loop, which
   waits on the socket, finds them. */
void hand_events_to_xlib(Display *display);

/* The atom, from what is known, else interned now (a round trip); None
   when the server refuses. */
Atom plugin_atom(Display *display, PluginAtom which);

#ifdef __cplusplus
}
#endif

#endif
