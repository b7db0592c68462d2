// The browser lock file: a file this browser process holds under an
// exclusive fcntl write lock for as long as it keeps it open. Engines get
// its path on their command line and can tell from the lock whether the
// browser that started them still runs.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/high_descriptor.h"
#include "engine/lock_file.h"

static const char lock_path_prefix[] = "/tmp/nporx";
enum { LOCK_NAME_SUFFIX_LENGTH = 6 };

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

// A descriptor this process already holds on the file at path, opened as
// this module opens its lock files (read-write, closed on exec); -1 when
// none. A load of the library before this one may have kept it: the lock
// outlives the unload, and since fcntl locks belong to the process, closing
// any second descriptor of the file would drop it.
static int descriptor_already_held(const char *path)
{
    struct stat named;
    if (lstat(path, &named) != 0 || !S_ISREG(named.st_mode))
        return -1;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int found = -1;
    while (struct dirent *entry = readdir(folder)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 0 || fd == dirfd(folder))
            continue;
        int descriptor = static_cast<int>(fd);
        struct stat held;
        if (fstat(descriptor, &held) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino)
            continue;
        int status = fcntl(descriptor, F_GETFL);
        int flags = fcntl(descriptor, F_GETFD);
        if (status >= 0 && (status & O_ACCMODE) == O_RDWR && flags >= 0 && (flags & FD_CLOEXEC)) {
            found = descriptor;
            break;
        }
    }
    closedir(folder);
    return found;
}

// The lock file's descriptor is moved high (engine/high_descriptor.h)
// before the lock: closing a descriptor of the file after locking would
// drop the process's lock. Where no high descriptor is free the low one
// stays.

void open_browser_lock(void)
{
    /* An adopted path names an existing file; it is never created here. */
    if (tempfile[0]) {
        lockfile = descriptor_already_held(tempfile);
        if (lockfile < 0)
            lockfile = moved_high(open(tempfile, O_RDWR | O_EXCL | O_CLOEXEC));
    }

    if (lockfile < 0) {
        static_assert(sizeof LOCK_FILE_TEMPLATE <= sizeof tempfile, "lock template too long");
        memcpy(tempfile, LOCK_FILE_TEMPLATE, sizeof LOCK_FILE_TEMPLATE);
        lockfile = mkostemp(tempfile, O_CLOEXEC);
        if (lockfile < 0) {
            tempfile[0] = '\0';
            return;
        }
        lockfile = moved_high(lockfile);
    }

    if (!lock_whole_file(lockfile)) {
        /* Another browser process holds it (or locking is impossible): the
           file may be that process's lock file, so it stays in place. */
        close(lockfile);
        lockfile = -1;
        tempfile[0] = '\0';
    }
}

// Whether the lock-file path still names the file this process holds: a
// path removed or replaced meanwhile (by a link, a folder, another's file)
// names nothing of ours.
static bool path_names_held_lock(void)
{
    struct stat held, named;
    return fstat(lockfile, &held) == 0 && lstat(tempfile, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// One of this user's own lock files, as open_browser_lock makes them: the
// exact name form, a regular file (not a link) owned by this user. Any X
// client can write the property, and the write-back may unlink the path.
static bool adoptable_lock_path(const char *path, struct stat *found)
{
    size_t prefix = sizeof lock_path_prefix - 1;
    if (strlen(path) != prefix + LOCK_NAME_SUFFIX_LENGTH || strncmp(path, lock_path_prefix, prefix))
        return false;
    for (const char *c = path + prefix; *c; c++) {
        bool name_char = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                         (*c >= '0' && *c <= '9');
        if (!name_char)
            return false;
    }
    return lstat(path, found) == 0 && S_ISREG(found->st_mode) && found->st_uid == getuid();
}

// The lock file a previous browser process left in the property, taken over
// when it is one of this user's lock files and no other process holds it.
void lock_file_adopt(const unsigned char *stored)
{
    char path[LOCK_PATH_SIZE];
    memcpy(path, stored, LOCK_PATH_SIZE - 1);
    path[LOCK_PATH_SIZE - 1] = '\0';
    struct stat checked;
    if (!adoptable_lock_path(path, &checked))
        return; /* the next launch makes a lock file of its own */
    memcpy(tempfile, path, sizeof path);
    open_browser_lock();
    if (lockfile < 0 || strcmp(tempfile, path) != 0)
        return; /* not locked, or a fresh file of ours instead */
    /* The file opened must be the one checked: a path swapped for a link
       in between is let go again. */
    struct stat opened;
    if (fstat(lockfile, &opened) != 0 || opened.st_dev != checked.st_dev ||
        opened.st_ino != checked.st_ino || !S_ISREG(opened.st_mode) ||
        opened.st_uid != getuid()) {
        close(lockfile);
        lockfile = -1;
        tempfile[0] = '\0';
    }
}

void lock_file_release(void)
{
    if (lockfile >= 0) {
        bool ours = path_names_held_lock();
        close(lockfile);
        lockfile = -1;
        if (ours)
            unlink(tempfile);
    }
    tempfile[0] = '\0';
}

} // extern "C"
