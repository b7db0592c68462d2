// The browser lock files (handover/lock_files.h).
//
// How a lock file is held, in fcntl record locks (engines and other
// browser processes ask F_GETLK over the whole file, so any of these shows
// it held):
//   - the whole file: a process that keeps the sessions its engines are;
//   - its first byte only: a process that has shut down and hands them on
//     (its text says "handed-on"), until it exits or takes them back;
//   - its second byte: a process that took them from such a one, until the
//     first lets go and the whole file can be locked. The second byte is
//     locked by one process only: two that take at once cannot both win.
#include "handover/lock_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "engine/file_status.h"
#include "engine/high_descriptor.h"
#include "handover/user_folders.h"

enum { HANDED_ON_BYTE = 0, TAKER_BYTE = 1 };
/* New lock files made in a row while other processes' stream ends settle
   each before it is locked. */
enum { LOCK_MAKE_ATTEMPTS = 4 };

// A lock file held beside the own one.
typedef struct {
    int in_use; /* 0: the slot is free */
    char path[LOCK_PATH_SIZE];
    int fd;
    int waiting;   /* its second byte only: the process that handed it on still holds the first */
    int handed_on; /* this process handed it on: its first byte only */
} HeldLock;

static HeldLock held_locks[HELD_LOCKS_MAX];
/* The own lock file handed on at the shut-down: its first byte only. */
static bool own_handed_on;

/* The text last written into the own lock file, so that an unchanged text
   is not written again; unknown until the first write after it was made or
   taken (it may hold an earlier owner's text). */
static char written_text[LOCK_TEXT_SIZE];
static size_t written_length;
static bool written_known;

extern "C" {

int lockfile = -1;
char tempfile[LOCK_PATH_SIZE];

// F_SETLK of type over length bytes from start (0: to the file's end and
// beyond).
static bool set_lock(int fd, short type, off_t start, off_t length)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

static bool lock_whole_file(int fd) { return set_lock(fd, F_WRLCK, 0, 0); }

// True when another process holds a lock on the open file. A lock of this
// process's own never conflicts and is not reported.
static bool locked_by_another(int fd)
{
    struct flock probe;
    memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

static bool suffix_valid(const char *suffix) { return left_name_valid(suffix); }

// The folder part and the name of a lock path, when it has one of the two
// forms; the folder is then opened (and, for the shared one, checked).
static int open_lock_folder(const char *path, const char **name)
{
    char shared[FOLDER_PATH_SIZE];
    shared_folder_path(shared);
    size_t shared_length = strlen(shared);
    static const char prefix[] = LOCK_NAME_PREFIX;
    if (strncmp(path, shared, shared_length) == 0 && path[shared_length] == '/' &&
        strncmp(path + shared_length + 1, prefix, sizeof prefix - 1) == 0 &&
        suffix_valid(path + shared_length + sizeof prefix)) {
        *name = path + shared_length + 1;
        return shared_folder_open();
    }
    static const char legacy[] = LEGACY_LOCK_PREFIX;
    if (strncmp(path, legacy, sizeof legacy - 1) == 0 && suffix_valid(path + sizeof legacy - 1)) {
        *name = path + sizeof "/tmp";
        return tmp_folder_open();
    }
    return -1;
}

bool lock_path_well_formed(const char *path)
{
    const char *name;
    int folder = open_lock_folder(path, &name);
    if (folder < 0)
        return false;
    close(folder);
    return true;
}

static HeldLock *held_lock_at(const char *path)
{
    for (HeldLock &lock : held_locks)
        if (lock.in_use && strcmp(lock.path, path) == 0)
            return &lock;
    return nullptr;
}

static bool same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// True when one of the descriptors held is on the file: closing another
// descriptor of it would drop this process's lock, so it is never opened
// a second time.
static bool file_held(const struct stat *file)
{
    struct stat held;
    if (lockfile >= 0 && descriptor_status(lockfile, &held) == 0 && same_file(&held, file))
        return true;
    for (const HeldLock &lock : held_locks)
        if (lock.in_use && descriptor_status(lock.fd, &held) == 0 && same_file(&held, file))
            return true;
    return false;
}

bool lock_file_held(const char *path)
{
    if (!path[0])
        return false;
    return (lockfile >= 0 && strcmp(path, tempfile) == 0) || held_lock_at(path);
}

// Reads what the file says from its start; text emptied (and false) when
// that is no lock file's text.
static bool read_text(int fd, LockText *text)
{
    static char bytes[LOCK_TEXT_SIZE];
    ssize_t n = pread(fd, bytes, sizeof bytes, 0);
    if (n > 0 && lock_text_decode(bytes, static_cast<size_t>(n), text))
        return true;
    memset(text, 0, sizeof *text);
    return false;
}

// Opens a lock file of this user's that no descriptor of this process is
// on; -1 otherwise.
static int open_lock(const char *path)
{
    const char *name;
    int folder = open_lock_folder(path, &name);
    if (folder < 0)
        return -1;
    struct stat seen;
    int fd = private_file_open(folder, name, O_RDWR, &seen);
    close(folder);
    if (fd >= 0 && file_held(&seen)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool lock_file_peek(const char *path, LockText *text, bool *in_use)
{
    if (lock_file_held(path))
        return false;
    int fd = open_lock(path);
    if (fd < 0)
        return false;
    *in_use = locked_by_another(fd);
    read_text(fd, text);
    close(fd);
    return true;
}

bool lock_file_read_held(const char *path, LockText *text)
{
    HeldLock *lock = held_lock_at(path);
    int fd = lock ? lock->fd : lockfile >= 0 && strcmp(path, tempfile) == 0 ? lockfile : -1;
    if (fd < 0)
        return false;
    return read_text(fd, text);
}

static HeldLock *free_slot(void)
{
    for (HeldLock &lock : held_locks)
        if (!lock.in_use)
            return &lock;
    return nullptr;
}

static void forget_written_text(void)
{
    written_length = 0;
    written_known = false;
}

LockTake lock_file_take(const char *path, bool as_own, LockText *text)
{
    static LockText unused;
    LockText *said = text ? text : &unused;
    memset(said, 0, sizeof *said);
    if (lock_file_held(path))
        return LOCK_OURS;
    HeldLock *slot = free_slot();
    bool own = as_own && lockfile < 0;
    if (!own && !slot)
        return LOCK_REFUSED; /* its engines are watched by nobody here */
    /* High before the lock: moving it afterwards would close a descriptor
       of the locked file, and with it the lock. */
    int fd = moved_high(open_lock(path));
    if (fd < 0)
        return LOCK_REFUSED;
    bool waiting = false;
    if (!lock_whole_file(fd)) {
        bool in_use = errno == EAGAIN || errno == EACCES;
        /* One that a process that has shut down hands on is taken while that
           process still holds its first byte; of several takers only the one
           that locks the second byte has it. */
        if (in_use)
            read_text(fd, said);
        waiting = in_use && said->handed_on && slot && set_lock(fd, F_WRLCK, TAKER_BYTE, 1);
        if (!waiting) {
            close(fd);
            return in_use ? LOCK_IN_USE : LOCK_REFUSED;
        }
    } else {
        read_text(fd, said);
    }
    if (own && !waiting) {
        lockfile = fd;
        memcpy(tempfile, path, strlen(path) + 1);
        forget_written_text();
    } else {
        *slot = HeldLock{1, "", fd, waiting, 0};
        memcpy(slot->path, path, strlen(path) + 1);
    }
    return LOCK_TAKEN;
}

void lock_files_retry(void)
{
    for (HeldLock &lock : held_locks)
        if (lock.in_use && lock.waiting && lock_whole_file(lock.fd))
            lock.waiting = 0;
}

bool lock_files_waiting(void)
{
    for (const HeldLock &lock : held_locks)
        if (lock.in_use && lock.waiting)
            return true;
    return false;
}

// True while the name in the folder leads to the file open at fd.
static bool still_named(int folder, const char *name, int fd)
{
    struct stat held, named;
    return descriptor_status(fd, &held) == 0 && entry_status(folder, name, &named) == 0 &&
           same_file(&held, &named);
}

// A new lock file in the shared folder, locked; its name into name, -1 when
// none could be had. Between its making and its locking it is an empty
// file that nobody holds, as the lock file of a process that ended without
// a word is: another browser process's stream end may settle it (lock it,
// remove it) in that moment. It counts once it is locked and its name still
// leads to it; else another is made.
static int new_lock_file(int folder, char *name)
{
    for (int attempt = 0; attempt < LOCK_MAKE_ATTEMPTS; attempt++) {
        int fd = private_file_create(folder, LOCK_NAME_PREFIX, name);
        if (fd < 0)
            return -1;
        bool locked = lock_whole_file(fd);
        if (locked && still_named(folder, name, fd))
            return fd;
        /* One another process holds goes with it; one that cannot be
           locked at all goes now. */
        if (!locked)
            private_file_remove(folder, name, fd);
        close(fd);
    }
    name[0] = '\0';
    return -1;
}

bool open_browser_lock(void)
{
    if (lockfile >= 0)
        return true;
    /* A path named beforehand is taken when it is one of the user's lock
       files that nobody holds; one that another process holds is left to
       it, and this start goes without. Anything else gets a new file. */
    if (tempfile[0]) {
        char named[LOCK_PATH_SIZE];
        memcpy(named, tempfile, sizeof named);
        named[LOCK_PATH_SIZE - 1] = '\0';
        tempfile[0] = '\0';
        LockTake taken = lock_file_take(named, true, nullptr);
        if (taken == LOCK_IN_USE)
            return false;
        if (taken == LOCK_TAKEN && lockfile >= 0)
            return true;
    }
    int folder = shared_folder_open();
    if (folder < 0)
        return false;
    char shared[FOLDER_PATH_SIZE];
    shared_folder_path(shared);
    char name[sizeof LOCK_NAME_PREFIX + FILE_NAME_RANDOM_LENGTH];
    int fd = new_lock_file(folder, name);
    int n = fd >= 0 ? snprintf(tempfile, sizeof tempfile, "%s/%s", shared, name) : -1;
    if (fd >= 0 && (n < 0 || n >= static_cast<int>(sizeof tempfile))) {
        /* Made here a moment ago: nothing names it. */
        private_file_remove(folder, name, fd);
        close(fd);
        fd = -1;
    }
    close(folder);
    if (fd < 0) {
        tempfile[0] = '\0';
        return false;
    }
    lockfile = fd;
    /* A new file says nothing yet. */
    written_length = 0;
    written_known = true;
    return true;
}

static bool write_whole(int fd, const char *text, size_t length, bool cut)
{
    return pwrite(fd, text, length, 0) == static_cast<ssize_t>(length) &&
           (!cut || ftruncate(fd, static_cast<off_t>(length)) == 0);
}

void lock_file_set_text(const char *text, size_t length)
{
    if (lockfile < 0 || length > sizeof written_text ||
        (written_known && length == written_length && memcmp(text, written_text, length) == 0))
        return;
    /* Cut only when the text is shorter than the one before: a file
       truncated costs the file system more than one written over. */
    bool cut = !written_known || length < written_length;
    if (write_whole(lockfile, text, length, cut)) {
        memcpy(written_text, text, length);
        written_length = length;
        written_known = true;
    } else {
        forget_written_text();
    }
}

size_t lock_file_written_text(const char **text)
{
    *text = written_text;
    return lockfile >= 0 && written_known ? written_length : 0;
}

void lock_file_rewrite(const char *path, const char *text, size_t length)
{
    HeldLock *lock = held_lock_at(path);
    if (lock)
        write_whole(lock->fd, text, length, true);
}

int lock_files_held(char paths[][LOCK_PATH_SIZE], int max)
{
    int count = 0;
    if (lockfile >= 0 && count < max)
        memcpy(paths[count++], tempfile, LOCK_PATH_SIZE);
    for (const HeldLock &lock : held_locks)
        if (lock.in_use && count < max)
            memcpy(paths[count++], lock.path, LOCK_PATH_SIZE);
    return count;
}

// Removes the file at path when it is still the one held open at fd and no
// other process holds it (one that took its sessions over does); an own
// file that still lists files becomes the list instead.
static void remove_held(const char *path, int fd, const char *files, size_t files_length)
{
    if (locked_by_another(fd))
        return;
    const char *name;
    int folder = open_lock_folder(path, &name);
    if (folder < 0)
        return;
    if (files_length == 0) {
        private_file_remove(folder, name, fd);
    } else if (write_whole(fd, files, files_length, true)) {
        char list[sizeof FILES_LIST_PREFIX + FILE_NAME_RANDOM_LENGTH];
        snprintf(list, sizeof list, "%s%s", FILES_LIST_PREFIX, name + sizeof LOCK_NAME_PREFIX - 1);
        struct stat held, named;
        /* Renamed only while the name is still the file held; a list of the
           same name (an earlier process's with these letters) is not
           replaced. */
        if (descriptor_status(fd, &held) == 0 && entry_status(folder, name, &named) == 0 &&
            same_file(&held, &named) && entry_status(folder, list, &named) != 0)
            renameat(folder, name, folder, list);
    }
    close(folder);
}

static void let_go(HeldLock *lock, bool remove)
{
    if (remove)
        remove_held(lock->path, lock->fd, nullptr, 0);
    close(lock->fd);
    *lock = HeldLock{0, "", -1, 0, 0};
}

void lock_files_let_go(const char *path, bool remove)
{
    HeldLock *lock = held_lock_at(path);
    if (lock)
        let_go(lock, remove);
}

static void release_own(bool remove, const char *files, size_t files_length)
{
    if (lockfile < 0)
        return;
    if (remove)
        remove_held(tempfile, lockfile, files, files_length);
    close(lockfile);
    lockfile = -1;
    tempfile[0] = '\0';
    own_handed_on = false;
    forget_written_text();
}

// The text of the file open at fd with its "handed-on" line set or taken
// away; the sessions and files it names stay.
static void mark_handed_on(int fd, const char *text, size_t length, bool handed_on)
{
    static LockText said;
    static char bytes[LOCK_TEXT_SIZE];
    if (!text) {
        ssize_t n = pread(fd, bytes, sizeof bytes, 0);
        length = n > 0 ? static_cast<size_t>(n) : 0;
        text = bytes;
    }
    if (!length || !lock_text_decode(text, length, &said))
        return;
    said.handed_on = handed_on;
    static char marked[LOCK_TEXT_SIZE];
    size_t marked_length = lock_text_encode(&said, marked, sizeof marked);
    if (marked_length)
        write_whole(fd, marked, marked_length, true);
}

// Handed on: the text says so and only the first byte stays locked, so
// that another process can take the sessions while this one lives on.
static void hand_on_lock(int fd, const char *text, size_t length, bool waiting)
{
    mark_handed_on(fd, text, length, true);
    if (!waiting)
        set_lock(fd, F_UNLCK, HANDED_ON_BYTE + 1, 0);
}

void lock_files_release(bool (*keep)(const char *path, void *data), void *data, const char *files,
                        size_t files_length)
{
    /* What the shut-down handed on stays for the process that takes it. */
    for (HeldLock &lock : held_locks)
        if (lock.in_use)
            let_go(&lock, !lock.handed_on && !keep(lock.path, data));
    if (lockfile >= 0)
        release_own(!own_handed_on && !keep(tempfile, data), files, files_length);
}

void lock_files_hand_on(bool (*keep)(const char *path, void *data), void *data, const char *files,
                        size_t files_length)
{
    for (HeldLock &lock : held_locks) {
        if (!lock.in_use || lock.handed_on)
            continue;
        if (!keep(lock.path, data)) {
            let_go(&lock, true);
            continue;
        }
        hand_on_lock(lock.fd, nullptr, 0, lock.waiting);
        lock.handed_on = 1;
    }
    if (lockfile < 0 || own_handed_on)
        return;
    if (!keep(tempfile, data)) {
        release_own(true, files, files_length);
        return;
    }
    hand_on_lock(lockfile, written_known ? written_text : nullptr, written_length, false);
    own_handed_on = true;
    forget_written_text();
}

void lock_files_take_back(void)
{
    for (HeldLock &lock : held_locks) {
        if (!lock.in_use || !lock.handed_on)
            continue;
        /* Another process took its sessions meanwhile: they are its own. */
        if (!lock.waiting && !lock_whole_file(lock.fd)) {
            let_go(&lock, false);
            continue;
        }
        mark_handed_on(lock.fd, nullptr, 0, false);
        lock.handed_on = 0;
    }
    if (lockfile < 0 || !own_handed_on)
        return;
    own_handed_on = false;
    if (!lock_whole_file(lockfile)) {
        release_own(false, nullptr, 0);
        return;
    }
    mark_handed_on(lockfile, nullptr, 0, false);
}

bool lock_files_inherited(void)
{
    if (lockfile >= 0 && locked_by_another(lockfile) && !own_handed_on)
        return true;
    for (const HeldLock &lock : held_locks)
        if (lock.in_use && !lock.waiting && !lock.handed_on && locked_by_another(lock.fd))
            return true;
    return false;
}

} // extern "C"
