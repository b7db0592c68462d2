// What lies at a place the engine is looked for, in the words a user needs
// when no engine could run: absent, runnable, or present but unusable and
// why. Asked only once a start has failed, never on the way to a start.
#ifndef NPORX_CANDIDATE_H
#define NPORX_CANDIDATE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CANDIDATE_ABSENT,          /* nothing of that name */
    CANDIDATE_RUNNABLE,        /* an executable regular file */
    CANDIDATE_NOT_EXECUTABLE,  /* a regular file without execute bits */
    CANDIDATE_NOT_OURS_TO_RUN, /* execute bits, but none of them this user's */
    CANDIDATE_NOEXEC_MOUNT,    /* on a file system mounted noexec */
    CANDIDATE_DIRECTORY,
    CANDIDATE_NOT_REGULAR,     /* a device, socket or pipe */
    CANDIDATE_DANGLING_LINK,   /* a symbolic link to nothing */
    CANDIDATE_UNREACHABLE      /* cannot be looked at (error) */
} CandidateKind;

typedef struct {
    CandidateKind kind;
    unsigned mode;  /* permission bits, for the kinds of a regular file */
    unsigned owner; /* the file's owner's uid */
    int error;      /* errno, for CANDIDATE_UNREACHABLE */
} CandidateState;

CandidateState engine_candidate_state(const char *path);
/* Present, but no engine can be run from it. */
bool candidate_unusable(const CandidateState *state);
/* The reason a present candidate cannot run, as a predicate of its path
   ("is not executable (mode 0644)"); empty for the absent and the runnable. */
void candidate_reason(const CandidateState *state, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
