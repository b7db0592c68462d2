// One line on standard error for each start that could not happen, naming
// its cause, for whoever runs the browser from a terminal or reads its log.
// A start that works prints nothing.
#ifndef NPORX_DIAGNOSTICS_H
#define NPORX_DIAGNOSTICS_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* execv of the engine at path failed with errno error. */
void tell_exec_failure(const char *path, int error);
/* The engine at path ended within the fixed wait; end says how (si_pid 0:
   not known). */
void tell_early_end(const char *path, const siginfo_t *end);
/* No engine is installed: the places searched, in order, and when a new
   one is found. Once per process. */
void tell_engine_missing(void);

#ifdef __cplusplus
}
#endif

#endif
