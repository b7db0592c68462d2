// Asking whether Xt knows a display without the question itself ending the
// process: XtGetDisplays lists the displays of one application context and
// raises no error.
#include "display/xt_display.h"

#include "browser/browser_calls.h"

// libXt keeps every application context of the process in a list of its
// process context; no public call walks it. Its first fields have been the
// same since X11R5: the process context starts with the default context and
// the list's head, and each application context with its successor and a
// pointer back to the process context. The walk checks that back pointer and
// stops at the first context that does not carry it.
extern "C" void *_XtGetProcessContext(void) __attribute__((weak));

namespace {

struct XtProcessContextHead {
    XtAppContext default_context;
    XtAppContext context_list;
};

struct XtAppContextHead {
    XtAppContext next;
    const void *process;
};

bool context_has_display(XtAppContext context, Display *display)
{
    Display **displays = nullptr;
    Cardinal count = 0;
    XtGetDisplays(context, &displays, &count);
    bool found = false;
    for (Cardinal i = 0; i < count && !found; i++)
        found = displays[i] == display;
    XtFree(reinterpret_cast<char *>(displays));
    return found;
}

bool any_context_has_display(Display *display)
{
    if (!_XtGetProcessContext)
        return false;
    const auto *process = static_cast<const XtProcessContextHead *>(_XtGetProcessContext());
    if (!process)
        return false;
    for (XtAppContext context = process->context_list; context;) {
        const auto *head = reinterpret_cast<const XtAppContextHead *>(context);
        if (head->process != process)
            return false;
        if (context_has_display(context, display))
            return true;
        context = head->next;
    }
    return false;
}

} // namespace

extern "C" bool xt_knows_display(Display *display, XtAppContext known, NPP npp)
{
    if (!display)
        return false;
    if (known && context_has_display(known, display))
        return true;
    XtAppContext browser_context = nullptr;
    if (NPN_GetValue(npp, NPNVxtAppContext, &browser_context) == NPERR_NO_ERROR &&
        browser_context && context_has_display(browser_context, display))
        return true;
    return any_context_has_display(display);
}
