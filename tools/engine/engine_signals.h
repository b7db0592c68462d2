// SIGTERM and SIGUSR2 end the engine. The handlers only write the signal's
// number into a pipe; the main loop watches the pipe's read end.
#ifndef ORXENG_SIGNALS_H
#define ORXENG_SIGNALS_H

// Creates the pipe and installs the handlers (also unblocking both signals,
// whose mask an engine inherits from the process that started it). False
// when the pipe cannot be made.
bool signals_install();

// Read end of the pipe, for select().
int signals_fd();

// The next signal that arrived, 0 when none is pending.
int signals_take();

// "TERM" or "USR2" for the log.
const char *signal_log_name(int signal_number);

#endif
