// The one sleep the plug-in allows itself on the browser's GUI thread.
#include "engine/fixed_wait.h"

#include <errno.h>
#include <sys/select.h>
#include <time.h>

extern "C" void fixed_wait(long usec)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long remaining = usec;
    while (remaining > 0) {
        struct timeval timeout = {0, remaining};
        if (select(0, nullptr, nullptr, nullptr, &timeout) == 0 || errno != EINTR)
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
        remaining = usec - elapsed;
    }
}
