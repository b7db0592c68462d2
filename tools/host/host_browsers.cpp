// Behaviours of particular browsers that the host can play: destroying an
// instance while the plug-in is about to run (from the area widget's destroy
// callback, from a ButtonPress handler that Xt calls before the plug-in's,
// from the page script of NPN_Evaluate), and a browser table without
// NPN_Status. The rest of these behaviours sit where the host makes the
// calls (host_instances.cpp, host_main.cpp).
#include <X11/StringDefs.h>

#include "host_session.h"

// NPN_Evaluate carries no client data: the one session of the process.
static HostSession *evaluating_session = nullptr;
static NPN_EvaluateProcPtr page_evaluate = nullptr;

// The page script navigates away: the instance goes, then the script's
// value comes back to the plug-in as usual.
static bool evaluate_then_destroy(NPP npp, NPObject *object, NPString *script, NPVariant *result)
{
    HostInstance *instance = npp ? static_cast<HostInstance *>(npp->ndata) : nullptr;
    if (evaluating_session && instance && instance->live) {
        host_say("page: script destroys %d", instance->index);
        host_destroy_instance(evaluating_session, instance);
    }
    return page_evaluate ? page_evaluate(npp, object, script, result) : false;
}

void host_browsers_adjust_table(HostSession *s, NPNetscapeFuncs *table)
{
    if (s->options.no_status)
        table->status = nullptr;
    if (s->options.destroy_from == HostDestroyFrom::evaluate) {
        evaluating_session = s;
        page_evaluate = table->evaluate;
        table->evaluate = evaluate_then_destroy;
    }
}

static HostInstance *instance_of(XtPointer client_data)
{
    return static_cast<HostInstance *>(client_data);
}

static HostSession *session_of_area = nullptr;

static void area_destroyed(Widget, XtPointer client_data, XtPointer)
{
    HostInstance *instance = instance_of(client_data);
    if (session_of_area && instance->live) {
        host_say("page: area of %d destroyed", instance->index);
        host_destroy_instance(session_of_area, instance);
    }
}

static void area_pressed(Widget, XtPointer client_data, XEvent *, Boolean *)
{
    HostInstance *instance = instance_of(client_data);
    if (session_of_area && instance->live) {
        host_say("page: click destroys %d", instance->index);
        host_destroy_instance(session_of_area, instance);
    }
}

void host_browsers_watch_area(HostSession *s, HostInstance *instance)
{
    session_of_area = s;
    switch (s->options.destroy_from) {
    case HostDestroyFrom::destroy_callback:
        XtAddCallback(instance->area, XtNdestroyCallback, area_destroyed, instance);
        break;
    case HostDestroyFrom::button_press:
        XtAddEventHandler(instance->area, ButtonPressMask, False, area_pressed, instance);
        break;
    default:
        break;
    }
}
