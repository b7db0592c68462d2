// A process that keeps every signal sent to it pending: it runs with all
// signals blocked (but SIGKILL and SIGSTOP, which cannot be), so whether
// anything signalled it reads at once from /proc, without waiting for a
// delivery that a slow machine may not have made yet. A kill() that has
// returned has made its signal pending on the target.
#ifndef NPORX_SIGNAL_KEEPER_H
#define NPORX_SIGNAL_KEEPER_H

#include <sys/types.h>

// Starts /bin/sleep with name as its command's first word ("orxeng": a
// process that looks like an idle engine from outside) and all signals
// blocked; returns once it runs so, or -1. Blocked by a program of the
// machine's own (env), not by this process: a user-mode emulator keeps the
// mask of the program it runs to itself.
pid_t start_signal_keeper(const char *name);

// True when a signal waits for the process (SigPnd or ShdPnd in its
// /proc status), or it has ended or stopped (SIGKILL, SIGSTOP).
bool signalled(pid_t keeper);

// Kills and waits for it.
void end_signal_keeper(pid_t keeper);

#endif
