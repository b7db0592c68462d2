// Behaviours of particular browsers that the host can play: destroying an
// instance while the plug-in is about to run (from the area widget's destroy
// callback, from a ButtonPress handler that Xt calls before the plug-in's,
// from the page script of NPN_Evaluate, from NPN_SetValue, NPN_GetValue and
// NPN_Status),
// and a browser table without NPN_Status. The rest of these behaviours sit where the host makes the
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

// The browser destroys the instance from within NPN_SetValue, or from within
// NPN_GetValue as the plug-in asks for the page's window object, and then
// answers as usual.
static NPN_SetValueProcPtr browser_set_value = nullptr;
static NPN_GetValueProcPtr browser_get_value = nullptr;

static void destroy_from_call(NPP npp, const char *call)
{
    HostInstance *instance = npp ? static_cast<HostInstance *>(npp->ndata) : nullptr;
    if (evaluating_session && instance && instance->live) {
        host_say("page: %s destroys %d", call, instance->index);
        host_destroy_instance(evaluating_session, instance);
    }
}

static NPError set_value_then_destroy(NPP npp, NPPVariable variable, void *value)
{
    destroy_from_call(npp, "set-value");
    return browser_set_value ? browser_set_value(npp, variable, value) : NPERR_GENERIC_ERROR;
}

static NPError get_value_then_destroy(NPP npp, NPNVariable variable, void *value)
{
    if (variable == NPNVWindowNPObject)
        destroy_from_call(npp, "get-value");
    return browser_get_value ? browser_get_value(npp, variable, value) : NPERR_GENERIC_ERROR;
}

// The status line's message (a launch shows one) makes the page go: the
// instance is destroyed inside NPN_Status, then the text is shown.
static NPN_StatusProcPtr browser_status = nullptr;

static void status_then_destroy(NPP npp, const char *message)
{
    destroy_from_call(npp, "status");
    if (browser_status)
        browser_status(npp, message);
}

void host_browsers_adjust_table(HostSession *s, NPNetscapeFuncs *table)
{
    if (s->options.no_status)
        table->status = nullptr;
    evaluating_session = s;
    switch (s->options.destroy_from) {
    case HostDestroyFrom::evaluate:
        page_evaluate = table->evaluate;
        table->evaluate = evaluate_then_destroy;
        break;
    case HostDestroyFrom::set_value:
        browser_set_value = table->setvalue;
        table->setvalue = set_value_then_destroy;
        break;
    case HostDestroyFrom::get_value:
        browser_get_value = table->getvalue;
        table->getvalue = get_value_then_destroy;
        break;
    case HostDestroyFrom::status:
        browser_status = table->status;
        if (table->status) // none with --no-status
            table->status = status_then_destroy;
        break;
    default:
        break;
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
