// The stand-in engine's log: one line per event, appended to $ORXENG_LOG.
#ifndef ORXENG_LOG_H
#define ORXENG_LOG_H

// Reads ORXENG_LOG once; without it every log_line call does nothing.
void log_open_from_env();

// Formats one event (printf style, without the pid and the newline) and
// appends "<pid> <event>\n" to the log with a single write().
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
