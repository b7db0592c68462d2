// Xlib's requests on a window that may have gone, their errors dropped
// (display/quiet_requests.h).
//
// Each run is an entry of Xlib's asynchronous handlers, served by Xlib's
// own error filter (_XAsyncErrorHandler), which takes every error whose
// sequence number lies in the run's range. Xlib calls these handlers for
// each error before its error handler, in whatever call the error is read
// (the browser's event loop, an XSync). The entries live on the heap and
// the filter in libX11, so an entry still waiting for its answers when the
// plug-in is unloaded stays harmless (the display frees it when it
// closes); a display's entries go when it closes, which Xlib reports
// through an extension's close hook after it has read every answer.
#include "display/quiet_requests.h"

#include <stdlib.h>

#include <X11/Xlibint.h>

struct QuietRun {
    _XAsyncHandler handler; /* first: Xlib's list links these */
    _XAsyncErrorState range;
    QuietRun *next;
};

namespace {

struct QuietDisplay {
    Display *display;
    int extension; /* the close hook's number on the display */
    QuietRun *runs;
    QuietDisplay *next;
};

QuietDisplay *quiet_displays = nullptr;

// Unsigned sequence numbers, with their wrap: a comes after b.
bool after(unsigned long a, unsigned long b) { return static_cast<long>(a - b) > 0; }

void take_off(Display *display, QuietRun *run)
{
    DeqAsyncHandler(display, &run->handler);
    free(run);
}

// Runs whose every answer has been read: nothing of theirs can come any
// more. An open run (no end yet) has no upper bound.
void forget_answered(QuietDisplay *entry)
{
    Display *display = entry->display;
    for (QuietRun **link = &entry->runs; *link;) {
        QuietRun *run = *link;
        if (run->range.max_sequence_number != 0 &&
            after(display->last_request_read, run->range.max_sequence_number)) {
            *link = run->next;
            take_off(display, run);
        } else {
            link = &run->next;
        }
    }
}

QuietDisplay **find(Display *display)
{
    QuietDisplay **link = &quiet_displays;
    while (*link && (*link)->display != display)
        link = &(*link)->next;
    return link;
}

void forget_display(QuietDisplay **link)
{
    QuietDisplay *entry = *link;
    *link = entry->next;
    while (entry->runs) {
        QuietRun *run = entry->runs;
        entry->runs = run->next;
        take_off(entry->display, run);
    }
    free(entry);
}

// XCloseDisplay has read every answer (its XSync) before it calls this.
int display_closes(Display *display, XExtCodes *)
{
    QuietDisplay **link = find(display);
    if (*link)
        forget_display(link);
    return 0;
}

QuietDisplay *entry_for(Display *display)
{
    QuietDisplay **link = find(display);
    if (*link)
        return *link;
    QuietDisplay *entry = static_cast<QuietDisplay *>(calloc(1, sizeof(QuietDisplay)));
    if (!entry)
        return nullptr;
    XExtCodes *codes = XAddExtension(display);
    if (!codes) {
        free(entry);
        return nullptr;
    }
    entry->display = display;
    entry->extension = codes->extension;
    XESetCloseDisplay(display, codes->extension, display_closes);
    *link = entry;
    return entry;
}

} // namespace

extern "C" QuietRequests quiet_requests_begin(Display *display)
{
    QuietRequests quiet = {display, nullptr};
    QuietDisplay *entry = display ? entry_for(display) : nullptr;
    if (!entry)
        return quiet;
    LockDisplay(display);
    forget_answered(entry);
    QuietRun *run = static_cast<QuietRun *>(calloc(1, sizeof(QuietRun)));
    if (run) {
        run->range.min_sequence_number = NextRequest(display);
        run->range.max_sequence_number = 0; /* open */
        run->handler.handler = _XAsyncErrorHandler;
        run->handler.data = reinterpret_cast<XPointer>(&run->range);
        run->handler.next = display->async_handlers;
        display->async_handlers = &run->handler;
        run->next = entry->runs;
        entry->runs = run;
    }
    UnlockDisplay(display);
    quiet.run = run;
    return quiet;
}

extern "C" void quiet_requests_end(QuietRequests quiet)
{
    if (!quiet.run)
        return;
    Display *display = quiet.display;
    LockDisplay(display);
    unsigned long last = NextRequest(display) - 1;
    QuietDisplay *entry = *find(display);
    if (entry && after(quiet.run->range.min_sequence_number, last)) {
        /* No request was made: nothing to wait for. */
        for (QuietRun **link = &entry->runs; *link; link = &(*link)->next) {
            if (*link == quiet.run) {
                *link = quiet.run->next;
                take_off(display, quiet.run);
                break;
            }
        }
    } else if (entry) {
        quiet.run->range.max_sequence_number = last;
    }
    UnlockDisplay(display);
}

// A run that still waits for answers when the library goes stays in Xlib's
// list, and its block becomes the display's: Xlib frees a display's
// extension data when the display closes.
static void hand_to_display(Display *display, int extension, QuietRun *run)
{
    XExtData *data = static_cast<XExtData *>(calloc(1, sizeof(XExtData)));
    if (!data)
        return;
    data->number = extension;
    data->private_data = reinterpret_cast<XPointer>(run); /* freed with free() */
    XEDataObject object;
    object.display = display;
    XAddToExtensionList(XEHeadOfExtensionList(object), data);
}

// At unload the close hooks, which are code of this library, go; the runs
// that wait for answers stay (libX11's filter and heap blocks), the
// answered ones are freed.
__attribute__((destructor)) static void release_quiet_displays(void)
{
    while (quiet_displays) {
        QuietDisplay *entry = quiet_displays;
        quiet_displays = entry->next;
        LockDisplay(entry->display);
        forget_answered(entry);
        for (QuietRun *run = entry->runs; run; run = run->next)
            hand_to_display(entry->display, entry->extension, run);
        UnlockDisplay(entry->display);
        XESetCloseDisplay(entry->display, entry->extension, nullptr);
        free(entry);
    }
}
