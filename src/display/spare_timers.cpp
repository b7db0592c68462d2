// Spare timer records in Xt's free list (display/spare_timers.h).
#include "display/spare_timers.h"

#include "browser/browser_calls.h"

namespace {

/* Timers registered when the host looks at its next timer hold records of
   the list: the host may look only after it dispatched a few events, when
   each instance of the page can hold a repaint timer and the watch of its
   engine. Eight leave a spare while up to seven such timers are registered. */
enum { SPARE_TIMER_RECORDS = 8 };

bool records_laid_in = false;

void never_called(XtPointer, XtIntervalId *) {}

} // namespace

extern "C" void xt_spare_timers(XtAppContext context)
{
    if (records_laid_in || !context)
        return;
    records_laid_in = true;
    /* All are registered at once, so that each takes a record of its own. */
    XtIntervalId timers[SPARE_TIMER_RECORDS];
    for (XtIntervalId &timer : timers)
        timer = XtAppAddTimeOut(context, 0, never_called, nullptr);
    for (XtIntervalId timer : timers)
        XtRemoveTimeOut(timer);
}

extern "C" void xt_spare_timers_from_browser(NPP npp)
{
    if (records_laid_in)
        return;
    XtAppContext context = nullptr;
    if (NPN_GetValue(npp, NPNVxtAppContext, &context) == NPERR_NO_ERROR)
        xt_spare_timers(context);
}
