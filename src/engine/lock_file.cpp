// The browser lock file: a file this browser process holds under an
// exclusive fcntl write lock for as long as it keeps it open. Engines get
// its path on their command line and can tell from the lock whether the
// browser that started them still runs.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/launch.h"

extern "C" {

int lockfile = -1;
char tempfile[LOCK_PATH_SIZE];

static bool lock_whole_file(int fd)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

void open_browser_lock(void)
{
    /* An adopted path names an existing file; it is never created here. */
    if (tempfile[0])
        lockfile = open(tempfile, O_RDWR | O_EXCL | O_CLOEXEC);

    if (lockfile < 0) {
        static_assert(sizeof LOCK_FILE_TEMPLATE <= sizeof tempfile, "lock template too long");
        memcpy(tempfile, LOCK_FILE_TEMPLATE, sizeof LOCK_FILE_TEMPLATE);
        lockfile = mkostemp(tempfile, O_CLOEXEC);
        if (lockfile < 0) {
            tempfile[0] = '\0';
            return;
        }
    }

    if (!lock_whole_file(lockfile)) {
        /* Another browser process holds it (or locking is impossible): the
           file may be that process's lock file, so it stays in place. */
        close(lockfile);
        lockfile = -1;
        tempfile[0] = '\0';
    }
}

} // extern "C"
