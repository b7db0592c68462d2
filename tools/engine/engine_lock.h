// The browser lock file while the engine is detached. A browser process
// holds the file named after -browserLock under an fcntl write lock while it
// keeps the plug-in (and, through its registry, the engine's session); a
// browser process that takes the session over later adopts the same file.
// An engine whose window has been moved under the root window watches the
// lock: once no process has held it for the grace period
// (ORXENG_LOCK_GRACE_MS), no browser can claim the engine any more and it
// exits instead of running hidden for ever.
#ifndef ORXENG_LOCK_H
#define ORXENG_LOCK_H

#include <string>

// How often a detached engine looks at the lock.
const long LOCK_POLL_MS = 200;

struct LockWatch {
    std::string path;     // empty: started without -browserLock (never held)
    long grace_ms = 0;
    long free_since = -1; // monotonic ms since which nobody holds it; -1: held
};

// True when some process holds a write lock on the file. A missing file, a
// link or anything that cannot be opened counts as not held.
bool lock_is_held(const std::string &path);

// One look while detached, at monotonic time now: false once the lock has
// been free for the whole grace period. first_free is set when this look is
// the first to find it free.
bool lock_watch_check(LockWatch *watch, long now, bool *first_free);

// The engine is embedded again (or was never detached): the count restarts.
void lock_watch_reset(LockWatch *watch);

#endif
