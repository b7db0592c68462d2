// The browser lock files: files this browser process holds under an
// exclusive fcntl write lock for as long as it keeps them open. Engines get
// a lock file's path on their command line and can tell from the lock
// whether a browser that can claim them still runs.
//
// The process's own lock file is tempfile/lockfile, made in the user's
// shared folder (handover/user_folders.h). Besides it, the process holds the
// lock files of the engines it took over from browser processes that have
// ended, for as long as it keeps those engines. A lock file that another
// living process holds is never taken, its engines are that process's, but
// for one whose text says that its holder has shut down and hands its
// sessions on: that is taken at once, and locked whole once the holder
// lets go (lock_files_retry).
// Lock files of earlier builds of the plug-in lie in /tmp itself; they are
// taken like the others, with the same checks.
#ifndef NPORX_LOCK_FILES_H
#define NPORX_LOCK_FILES_H

#include <stddef.h>

#include "handover/lock_text.h"
#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The held descriptor (-1: none) and its path ("": none). */
extern int lockfile;
extern char tempfile[LOCK_PATH_SIZE];

#define LOCK_NAME_PREFIX "nporx"
/* Where earlier builds made their lock files. */
#define LEGACY_LOCK_PREFIX "/tmp/nporx"

enum {
    /* Lock files held besides the own one: one per browser process whose
       engines this one took over. */
    HELD_LOCKS_MAX = 16
};

/* Opens the own lock file when none is held: a new one in the shared
   folder. False when none can be had (the launch goes on without). */
bool open_browser_lock(void);

/* True when path has the form of a lock file: the shared folder's path and
   "nporx" and six letters or digits, or an earlier build's "/tmp/nporx" and
   six. */
bool lock_path_well_formed(const char *path);
/* True when this process holds the file at path (its own, or beside it). */
bool lock_file_held(const char *path);

typedef enum {
    LOCK_OURS,      /* held by this process already */
    LOCK_TAKEN,     /* locked now and held */
    LOCK_IN_USE,    /* another living process holds it */
    LOCK_REFUSED    /* no lock file of this user's (form, owner, links, mode), or no room */
} LockTake;

/* Takes the lock file at path when nobody holds it: locked and held, as the
   own one when as_own and none is held yet, else beside it. Its text (as
   it stood, once locked) goes to text when given: emptied when it says
   nothing readable. */
LockTake lock_file_take(const char *path, bool as_own, LockText *text);
/* What the lock file at path says and whether another process holds it,
   without taking it; false when it is no lock file of this user's. */
bool lock_file_peek(const char *path, LockText *text, bool *in_use);
/* What a lock file this process holds says now, read through the
   descriptor held; false when it holds none at path or it says nothing
   readable. */
bool lock_file_read_held(const char *path, LockText *text);

/* Writes the own lock file's text when it changed since the last write. */
void lock_file_set_text(const char *text, size_t length);
/* What the own lock file was last given (module memory, also at the
   library's exit); its length, 0 when nothing is known. */
size_t lock_file_written_text(const char **text);
/* Replaces the text of a lock file held beside the own one. */
void lock_file_rewrite(const char *path, const char *text, size_t length);

/* Lets go of a lock file held beside the own one: closed, and removed too
   when remove says so and its path still names it. */
void lock_files_let_go(const char *path, bool remove);
/* The paths of the lock files held, the own one first; their number. */
int lock_files_held(char paths[][LOCK_PATH_SIZE], int max);
/* Lets go of every lock file held: each is closed; keep says whether it
   stays in place (a later process takes it), else it is removed. The own
   one that goes while files lists files still to be removed (length > 0)
   is not removed but becomes a list of its own (handover/files_left.h).
   No file another process holds is removed. */
void lock_files_release(bool (*keep)(const char *path, void *data), void *data,
                        const char *files, size_t files_length);
/* At the shut-down: the lock files keep says stay are handed on (their text
   says so, their first byte stays locked while this process lives), the
   others go as lock_files_release lets them go. */
void lock_files_hand_on(bool (*keep)(const char *path, void *data), void *data,
                        const char *files, size_t files_length);
/* A module started anew takes back what it handed on and nobody took
   meanwhile: locked whole again; one another process took is let go. */
void lock_files_take_back(void);
/* Tries again to lock whole the files taken while their earlier holder
   still held their first byte; true while some still wait. */
void lock_files_retry(void);
bool lock_files_waiting(void);
/* True in a forked child of the browser: it has the descriptors, but the
   locks (those held whole) are its parent's. */
bool lock_files_inherited(void);

/* The name a list of files takes when the lock file it was ends ("files"
   and the lock file's six letters). */
#define FILES_LIST_PREFIX "files"

#ifdef __cplusplus
}
#endif

#endif
