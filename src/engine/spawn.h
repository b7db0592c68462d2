// Starting the engine program without copying the browser's address space.
#ifndef NPORX_SPAWN_H
#define NPORX_SPAWN_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    pid_t pid;      /* the child, or -1 when none could be made */
    int pidfd;      /* a pidfd of the child, or -1 where the kernel has none */
    int exec_error; /* errno of a failed execv (the child has ended), else 0 */
} SpawnResult;

/* Runs path with argv in a session of its own, with an empty signal mask,
   caught signals back at their defaults (ignored ones stay ignored),
   SIGCHLD ignored, and no descriptors of the browser beyond 0, 1 and 2.
   The browser's own signal dispositions are left as they are. When execv
   fails the child ends with status 1, writing nothing; the caller learns
   of it through exec_error before this returns, and the ended child has
   been waited for. */
SpawnResult spawn_engine(const char *path, char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
