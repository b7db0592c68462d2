// The time a piece of code spends in sleeping calls, for taking the fixed
// 100 ms waits out of a measured call.
//
// The including program defines select, pselect, nanosleep,
// clock_nanosleep and usleep (and, with BENCH_WAIT_TIMER_POLL, poll and
// ppoll) itself: they forward to the C library's own and, between
// wait_timer_begin and wait_timer_end on the calling thread, add up the time
// spent in them. The plug-in is linked in statically, so its calls reach
// these definitions. Include this in one file of a program only.
//
// poll and ppoll are left out where the program holds an X connection:
// XCB waits for replies in poll, and that wait is a round trip, not one of
// the fixed waits.
#ifndef NPORX_BENCH_WAIT_TIMER_H
#define NPORX_BENCH_WAIT_TIMER_H

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "bench_figures.h"

namespace wait_timer {

inline thread_local bool timing = false;
inline thread_local int depth = 0;
inline thread_local double waited_ms = 0;

template <typename F> F next_symbol(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Runs the C library's call, adding its time when measuring (a sleeping
// call made inside another counts once).
template <typename F> auto timed(F call) -> decltype(call())
{
    if (!timing || depth > 0)
        return call();
    depth++;
    double start = bench_now_ms();
    auto result = call();
    waited_ms += bench_now_ms() - start;
    depth--;
    return result;
}

} // namespace wait_timer

inline void wait_timer_begin()
{
    wait_timer::waited_ms = 0;
    wait_timer::timing = true;
}

// The milliseconds spent sleeping since wait_timer_begin.
inline double wait_timer_end()
{
    wait_timer::timing = false;
    return wait_timer::waited_ms;
}

extern "C" {

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout)
{
    using Fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    static Fn real = wait_timer::next_symbol<Fn>("select");
    return wait_timer::timed([&] { return real(nfds, readfds, writefds, exceptfds, timeout); });
}

int pselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
            const struct timespec *timeout, const sigset_t *mask)
{
    using Fn = int (*)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *);
    static Fn real = wait_timer::next_symbol<Fn>("pselect");
    return wait_timer::timed(
        [&] { return real(nfds, readfds, writefds, exceptfds, timeout, mask); });
}

#ifdef BENCH_WAIT_TIMER_POLL
int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    using Fn = int (*)(struct pollfd *, nfds_t, int);
    static Fn real = wait_timer::next_symbol<Fn>("poll");
    return wait_timer::timed([&] { return real(fds, count, timeout); });
}

int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
    using Fn = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    static Fn real = wait_timer::next_symbol<Fn>("ppoll");
    return wait_timer::timed([&] { return real(fds, count, timeout, mask); });
}
#endif

int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    using Fn = int (*)(const struct timespec *, struct timespec *);
    static Fn real = wait_timer::next_symbol<Fn>("nanosleep");
    return wait_timer::timed([&] { return real(request, remaining); });
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remaining)
{
    using Fn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
    static Fn real = wait_timer::next_symbol<Fn>("clock_nanosleep");
    return wait_timer::timed([&] { return real(clock, flags, request, remaining); });
}

int usleep(useconds_t usec)
{
    using Fn = int (*)(useconds_t);
    static Fn real = wait_timer::next_symbol<Fn>("usleep");
    return wait_timer::timed([&] { return real(usec); });
}

} // extern "C"

#endif
