// The GUI thread's fixed waits: after an engine start and after asking a
// detached engine to move its window.
#pragma once

enum {
    FIXED_WAIT_USEC = 100000,
};

// Sleeps for the given microseconds; a signal that interrupts the sleep does
// not shorten it.
extern "C" void fixed_wait(long usec);
