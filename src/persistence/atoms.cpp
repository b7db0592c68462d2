// The atoms of the plug-in's root-window properties, known per display.
#include "persistence/atoms.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xlib-xcb.h>

#include "instance/records.h"

// After a wait for an XCB reply: events and errors that XCB read meanwhile
// go to Xlib's queue (no round trip). XEventsQueued would not look while
// Xlib's queue holds events; a check for an event no predicate accepts
// always reads.
static Bool no_event(Display *, XEvent *, XPointer) { return False; }

extern "C" void hand_events_to_xlib(Display *display)
{
    XEvent unused;
    XCheckIfEvent(display, &unused, no_event, nullptr);
}

static const char *const atom_names[PLUGIN_ATOM_COUNT] = {REGISTRY_PROPERTY_NAME,
                                                          ICC_PROPERTY_NAME};

// Kept with the module's other state; a browser has one display for its life.
static Atom *known_atom(PluginAtom which)
{
    return which == PLUGIN_ATOM_REGISTRY ? &global_state.registry_atom : &global_state.icc_atom;
}

static void use_display(Display *display)
{
    if (global_state.atoms_display == display)
        return;
    global_state.atoms_display = display;
    for (int i = 0; i < PLUGIN_ATOM_COUNT; i++)
        *known_atom(static_cast<PluginAtom>(i)) = None;
}

extern "C" void plugin_atoms_ask(Display *display, AtomQuestions *questions)
{
    memset(questions, 0, sizeof *questions);
    use_display(display);
    xcb_connection_t *c = XGetXCBConnection(display);
    for (int i = 0; i < PLUGIN_ATOM_COUNT; i++) {
        if (*known_atom(static_cast<PluginAtom>(i)) != None)
            continue;
        questions->cookies[i] =
            xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(atom_names[i])), atom_names[i]);
        questions->asked[i] = 1;
    }
}

extern "C" void plugin_atoms_answer(Display *display, AtomQuestions *questions)
{
    xcb_connection_t *c = XGetXCBConnection(display);
    bool same_display = global_state.atoms_display == display;
    bool waited = false;
    for (int i = 0; i < PLUGIN_ATOM_COUNT; i++) {
        if (!questions->asked[i])
            continue;
        questions->asked[i] = 0;
        xcb_generic_error_t *error = nullptr;
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, questions->cookies[i], &error);
        waited = true;
        free(error);
        if (reply && same_display)
            *known_atom(static_cast<PluginAtom>(i)) = reply->atom;
        free(reply);
    }
    if (waited)
        hand_events_to_xlib(display);
}

extern "C" Atom plugin_atom(Display *display, PluginAtom which)
{
    use_display(display);
    Atom *atom = known_atom(which);
    if (*atom == None)
        *atom = XInternAtom(display, atom_names[which], False);
    return *atom;
}
