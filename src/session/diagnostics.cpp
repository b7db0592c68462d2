// The lines on standard error that name why a start did not happen: one
// line per event, each with the prefix "nporx: ", written whole in one call.
#include "session/diagnostics.h"

#include <stdarg.h>
#include <string.h>

#include <cstdio>

#include "engine/candidate.h"
#include "engine/fixed_wait.h"
#include "engine/locate.h"
#include "instance/records.h"

enum {
    REASON_TEXT_SIZE = 128,
    /* Every place searched, twice (once with what lies there), and the words. */
    LINE_TEXT_SIZE = 2 * ENGINE_PLACES_MAX * (PATH_BUFFER_SIZE + REASON_TEXT_SIZE) + 256
};

static bool engine_missing_told;

// A line built by appending to a fixed buffer; what does not fit is cut.
struct Line {
    char text[LINE_TEXT_SIZE];
    size_t used;
};

__attribute__((format(printf, 2, 3))) static void add(Line *line, const char *format, ...)
{
    if (line->used >= sizeof line->text - 1)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line->text + line->used, sizeof line->text - line->used, format, args);
    va_end(args);
    if (n > 0)
        line->used += static_cast<size_t>(n);
    if (line->used > sizeof line->text - 1)
        line->used = sizeof line->text - 1;
}

static void write_line(const Line *line) { fprintf(stderr, "nporx: %s\n", line->text); }

extern "C" void tell_exec_failure(const char *path, int error)
{
    /* What lies at the path says more than execv's error alone, which is
       "Permission denied" for a file without execute bits and on a noexec
       mount alike. */
    Line line = {{0}, 0};
    add(&line, "execv %s failed: %s", path, strerror(error));
    CandidateState state = engine_candidate_state(path);
    if (candidate_unusable(&state)) {
        char reason[REASON_TEXT_SIZE];
        candidate_reason(&state, reason, sizeof reason);
        add(&line, "; it %s", reason);
    }
    write_line(&line);
}

extern "C" void tell_early_end(const char *path, const siginfo_t *end)
{
    const int wait_ms = FIXED_WAIT_USEC / 1000;
    Line line = {{0}, 0};
    add(&line, "the engine %s ended within %d ms", path, wait_ms);
    if (end->si_pid != 0 && end->si_code == CLD_EXITED)
        add(&line, " with exit status %d", end->si_status);
    else if (end->si_pid != 0 && (end->si_code == CLD_KILLED || end->si_code == CLD_DUMPED))
        add(&line, " by signal %d (%s)", end->si_status, strsignal(end->si_status));
    write_line(&line);
}

// "the engine orxeng is not installed", or, when something lies at a place
// searched that cannot run, what it is and why.
static void add_what_was_found(Line *line, const EngineSearchPlaces *places)
{
    const size_t start = line->used;
    for (size_t i = 0; i < places->count; i++) {
        CandidateState state = engine_candidate_state(places->paths[i]);
        if (!candidate_unusable(&state))
            continue;
        char reason[REASON_TEXT_SIZE];
        candidate_reason(&state, reason, sizeof reason);
        add(line, "%s%s %s", line->used == start ? "the engine " ENGINE_NAME " cannot run: " : ", ",
            places->paths[i], reason);
    }
    if (line->used == start)
        add(line, "the engine " ENGINE_NAME " is not installed");
}

// The places searched; with ORXROOT set, that it is why there was one only.
static void add_where_it_was_looked_for(Line *line, const EngineSearchPlaces *places)
{
    add(line, places->rooted ? "searched only " : "searched, in order: ");
    for (size_t i = 0; i < places->count; i++)
        add(line, "%s%s", i ? ", " : "", places->paths[i]);
    if (places->rooted)
        add(line, "%s, since ORXROOT is set", places->count ? "" : "$ORXROOT/" ENGINE_NAME);
}

extern "C" void tell_engine_missing(void)
{
    if (engine_missing_told)
        return;
    engine_missing_told = true;
    EngineSearchPlaces places;
    engine_search_places(&places);
    Line line = {{0}, 0};
    add_what_was_found(&line, &places);
    add(&line, "; ");
    add_where_it_was_looked_for(&line, &places);
    add(&line, "; one installed now is found when the browser starts again");
    write_line(&line);
}
