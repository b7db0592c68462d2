// A browser that probes Xt's input table at start-up as nspluginwrapper's
// viewer does (--stale-input): it registers an input on a descriptor of
// /dev/null and closes the descriptor, but never removes the input. Xt goes
// on polling that number. Whatever gets that number later and always reads
// as ready (a /proc file, a regular file, the pidfd of an ended process)
// keeps the input ready for ever: a loop that never runs inputs
// (--no-input-dispatch) then turns without sleeping, and its "bridge:"
// figure shows it; one that runs them (--plugin-process) calls the input's
// callback again and again. Xt's own blocking wait cannot play this at all:
// poll answers a closed descriptor at once, Xt finds nothing to run and
// polls again, and no timer ever fires.
#include <fcntl.h>
#include <unistd.h>

#include "host_session.h"

// The probe's callback reads nothing: the input was only ever a question
// to Xt's table.
static void on_stale_input(XtPointer, int *, XtInputId *) {}

void host_stale_input_register(HostSession *s)
{
    // open gives the lowest free number, as the viewer's probe does.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        host_say("stale-input: none");
        return;
    }
    XtAppAddInput(s->app, fd, reinterpret_cast<XtPointer>(XtInputReadMask), on_stale_input, nullptr);
    close(fd);
    s->stale_fd = fd;
    host_say("stale-input: fd %d", fd);
}

void host_stale_input_report(const HostSession *s)
{
    if (s->stale_fd < 0)
        return;
    bool open_now = fcntl(s->stale_fd, F_GETFD) != -1;
    host_say("stale-input: fd %d %s", s->stale_fd, open_now ? "reused" : "free");
}
