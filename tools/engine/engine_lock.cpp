/*
 * Turns a lock query on a file into a countdown that restarts whenever the lock is seen held.
 */
#include "engine_lock.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

bool lock_is_held(const std::string &path)
{
    if (path.empty())
        return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe;
    memset(&probe, 0, sizeof probe);
    // F_GETLK only asks and takes no lock; length 0 covers the whole file.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    // This process holds no lock on the file, so closing loses none.
    close(fd);
    return held;
}

bool lock_watch_check(LockWatch *watch, long now, bool *first_free)
{
    *first_free = false;
    if (lock_is_held(watch->path)) {
        watch->free_since = -1;
        return true;
    }
    if (watch->free_since < 0) {
        watch->free_since = now;
        *first_free = true;
    }
    // With grace 30000 and free_since 1000, true at 30999 and false at 31000.
    return now - watch->free_since < watch->grace_ms;
}

void lock_watch_reset(LockWatch *watch) { watch->free_since = -1; }
