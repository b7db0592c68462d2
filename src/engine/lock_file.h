// The browser lock files: files this browser process holds under an
// exclusive fcntl write lock for as long as it keeps them open. Engines get
// a lock file's path on their command line and can tell from the lock
// whether a browser that can claim them still runs.
//
// The process's own lock file is tempfile/lockfile. Besides it, the process
// holds the lock files of engines it took over from browser processes that
// have ended (a registry's lock file, a crashed process's), for as long as
// it keeps those engines: an engine must always find a living browser
// process holding the file it was started with.
#ifndef NPORX_LOCK_FILE_H
#define NPORX_LOCK_FILE_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The held descriptor (-1: none) and the path it was opened by ("" : none). */
extern int lockfile;
extern char tempfile[LOCK_PATH_SIZE];

#define LOCK_FILE_TEMPLATE "/tmp/nporxXXXXXX"

enum {
    LOCK_SUFFIX_LENGTH = 6,    /* the letters and digits after "/tmp/nporx" */
    LOCK_TAG_SIZE = 64,        /* its first line: where its process's record is */
    LOCK_CONTENT_SIZE = 8192   /* all it says */
};

/* Opens and locks the file tempfile names (an adopted path), else a new
   one; on failure lockfile stays -1 and tempfile empty. */
void open_browser_lock(void);
/* Takes over the lock file a previous browser process left in the
   registry's property (LOCK_PATH_SIZE bytes, not terminated), when it is
   one of this user's lock files and no other process holds it: as this
   process's own when it has none yet, else held beside it. */
void lock_file_adopt(const unsigned char *stored);

/* True when path has the form of a lock file ("/tmp/nporx" and six letters
   or digits). */
bool lock_path_well_formed(const char *path);
/* The six letters or digits of a well-formed lock path (7 bytes with the
   terminator); "" for any other text. */
void lock_path_suffix(const char *path, char *suffix);

/* Holds the lock file at path for an engine that names it: true when this
   process holds it now (its own, held already, or locked now). A file that
   another living browser process holds is kept open and locked as soon as
   that process lets go of it (lock_files_retry). Only this user's regular
   lock files are taken. */
bool lock_file_hold(const char *path);
/* True when this process holds the file (its own or one held beside it). */
bool lock_file_held(const char *path);
/* Tries again to lock the files another process still held. */
void lock_files_retry(void);
/* True while some file waits to be locked. */
bool lock_files_waiting(void);

/* What the process's own lock file says, for the process that finds it
   once this one has ended: its first line where the process's record is
   (the display, or "-" for none), the rest the caller's. Written only when
   it changed; engines look at the file's lock, never at its bytes. */
void lock_file_set_content(const char *text);

/* A lock file in /tmp that no living process holds: a browser process's
   that ended, or this process's own from an earlier load of the library. */
typedef struct {
    char path[LOCK_PATH_SIZE];
    char tag[LOCK_TAG_SIZE]; /* its first line: "" when it says nothing */
    int ours;                /* held by this process (an earlier load) */
    int taken;               /* this process took it over (holds it, or removed it) */
} DeadLock;

/* What a dead lock file says (the text, terminated, at most size - 1
   bytes); false when it cannot be read. */
bool lock_file_content(const DeadLock *lock, char *text, size_t size);
/* Up to max such files of this user whose first line is tag or "-", not
   counting those this process holds through this load. */
int lock_files_find_dead(DeadLock *found, int max, const char *tag);
/* Removes a lock file that no engine needs any more: locked first (a file
   another process holds stays), then unlinked and closed. */
void lock_file_remove(const char *path);

/* Module shut-down: every lock file held (the own one included) is kept
   while keep says so; the others are closed and, while no engine names
   them, removed. */
void lock_files_release(bool (*keep)(const char *path, void *data), void *data);
/* No session remains: the own lock file is closed, and removed while its
   path still names it and no engine names it. */
void lock_file_release(void);

#ifdef __cplusplus
}
#endif

#endif
