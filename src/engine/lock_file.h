// The browser lock file: a file this browser process holds under an
// exclusive fcntl write lock for as long as it keeps it open. Engines get
// its path on their command line and can tell from the lock whether the
// browser that started them still runs.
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

/* Opens and locks the file tempfile names (an adopted path), else a new
   one; on failure lockfile stays -1 and tempfile empty. */
void open_browser_lock(void);
/* Takes over the lock file a previous browser process left in the
   registry's property (LOCK_PATH_SIZE bytes, not terminated), when it is
   one of this user's lock files and no other process holds it. */
void lock_file_adopt(const unsigned char *stored);
/* No session remains: the lock file this process holds is closed, and
   removed while its path still names it. */
void lock_file_release(void);

#ifdef __cplusplus
}
#endif

#endif
