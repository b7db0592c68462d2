// The lines on standard error that name why a start did not happen.
#include "session/diagnostics.h"

#include <string.h>

#include <cstdio>

#include "engine/fixed_wait.h"
#include "engine/locate.h"
#include "instance/records.h"

enum { PLACES_TEXT_SIZE = 4 * PATH_BUFFER_SIZE };

static bool engine_missing_told;

extern "C" void tell_exec_failure(const char *path, int error)
{
    fprintf(stderr, "nporx: cannot run the engine %s: %s\n", path, strerror(error));
}

extern "C" void tell_early_end(const char *path, const siginfo_t *end)
{
    const int wait_ms = FIXED_WAIT_USEC / 1000;
    if (end->si_pid != 0 && end->si_code == CLD_EXITED)
        fprintf(stderr, "nporx: the engine %s ended within %d ms with exit status %d\n", path,
                wait_ms, end->si_status);
    else if (end->si_pid != 0 && (end->si_code == CLD_KILLED || end->si_code == CLD_DUMPED))
        fprintf(stderr, "nporx: the engine %s ended within %d ms by signal %d (%s)\n", path,
                wait_ms, end->si_status, strsignal(end->si_status));
    else
        fprintf(stderr, "nporx: the engine %s ended within %d ms\n", path, wait_ms);
}

extern "C" void tell_engine_missing(void)
{
    if (engine_missing_told)
        return;
    engine_missing_told = true;
    char places[PLACES_TEXT_SIZE];
    engine_search_places(places, sizeof places);
    fprintf(stderr,
            "nporx: the engine " ENGINE_NAME " is not installed; searched, in order: %s; "
            "one installed now is found when the browser starts again\n",
            places);
}
