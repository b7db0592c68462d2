// The GUI thread's fixed waits: after an engine start and after asking a
// detached engine to move its window.
#ifndef NPORX_FIXED_WAIT_H
#define NPORX_FIXED_WAIT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FIXED_WAIT_USEC = 100000
};

/* Sleeps for the given microseconds; a signal that interrupts the sleep
   does not shorten it. */
void fixed_wait(long usec);

#ifdef __cplusplus
}
#endif

#endif
