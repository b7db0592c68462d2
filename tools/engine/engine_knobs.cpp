#include "engine_knobs.h"

#include <errno.h>
#include <stdlib.h>

#include "engine_windows.h"

namespace {

const long kLongestDelayMs = 24L * 60 * 60 * 1000;
const long kLargestExitStatus = 255;

// Stores the variable's value in *value when it is set and not empty.
bool read_number(const char *name, long low, long high, long *value, std::string *error)
{
    const char *text = getenv(name);
    if (!text || !*text)
        return true;
    // strtol reports overflow only through errno, which it never clears itself, so an old error
    // would reject a good number.
    errno = 0;
    char *end = nullptr;
    long number = strtol(text, &end, 10);
    // Trailing text counts as bad: "12ms" stops at the m.
    if (errno != 0 || *end != '\0' || number < low || number > high) {
        *error = std::string("bad ") + name + " value '" + text + "'";
        return false;
    }
    *value = number;
    return true;
}

}

bool read_engine_knobs(EngineKnobs *knobs, std::string *error)
{
    *knobs = EngineKnobs();
    long exit_status = -1;
    if (!read_number("ORXENG_EXIT_AT_ONCE", 0, kLargestExitStatus, &exit_status, error) ||
        !read_number("ORXENG_WINDOW_DELAY_MS", 0, kLongestDelayMs, &knobs->window_delay_ms,
                     error) ||
        !read_number("ORXENG_DESTROY_AFTER_MS", 0, kLongestDelayMs, &knobs->destroy_after_ms,
                     error) ||
        !read_number("ORXENG_CHURN_MS", 1, kLongestDelayMs, &knobs->churn_ms, error) ||
        !read_number("ORXENG_LOCK_GRACE_MS", 0, kLongestDelayMs, &knobs->lock_grace_ms, error) ||
        !read_number("ORXENG_TICK_MS", 1, kLongestDelayMs, &knobs->tick_ms, error))
        return false;
    long idle = 0;
    if (!read_number("ORXENG_IDLE", 0, 1, &idle, error))
        return false;
    knobs->idle = idle == 1;
    knobs->exit_at_once = static_cast<int>(exit_status);
    const char *name = getenv("ORXENG_SCROLL_NAME");
    knobs->scroll_name = name ? name : SCROLL_WINDOW_NAME;
    return true;
}
