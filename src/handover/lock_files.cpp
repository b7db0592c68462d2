// The browser lock files (handover/lock_files.h).
#include "handover/lock_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "engine/file_status.h"
#include "engine/high_descriptor.h"
#include "handover/user_folders.h"

// A lock file held beside the own one.
typedef struct {
    int in_use; /* 0: the slot is free */
    char path[LOCK_PATH_SIZE];
    int fd;
} HeldLock;

static HeldLock held_locks[HELD_LOCKS_MAX];

/* The text last written into the own lock file, so that an unchanged text
   is not written again; unknown until the first write after it was made or
   taken (it may hold an earlier owner's text). */
static char written_text[LOCK_TEXT_SIZE];
static size_t written_length;
static bool written_known;

extern "C" {

int lockfile = -1;
char tempfile[LOCK_PATH_SIZE];

static bool lock_whole_file(int fd)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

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

// Reads what the file says from its start; text emptied when that is no
// lock file's text.
static void read_text(int fd, LockText *text)
{
    static char bytes[LOCK_TEXT_SIZE];
    ssize_t n = pread(fd, bytes, sizeof bytes, 0);
    if (n <= 0 || !lock_text_decode(bytes, static_cast<size_t>(n), text))
        memset(text, 0, sizeof *text);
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
    if (text)
        memset(text, 0, sizeof *text);
    if (lock_file_held(path))
        return LOCK_OURS;
    bool own = as_own && lockfile < 0;
    HeldLock *slot = own ? nullptr : free_slot();
    if (!own && !slot)
        return LOCK_REFUSED; /* its engines are watched by nobody here */
    /* High before the lock: moving it afterwards would close a descriptor
       of the locked file, and with it the lock. */
    int fd = moved_high(open_lock(path));
    if (fd < 0)
        return LOCK_REFUSED;
    if (!lock_whole_file(fd)) {
        bool in_use = errno == EAGAIN || errno == EACCES;
        close(fd);
        return in_use ? LOCK_IN_USE : LOCK_REFUSED;
    }
    if (text)
        read_text(fd, text);
    if (own) {
        lockfile = fd;
        memcpy(tempfile, path, strlen(path) + 1);
        forget_written_text();
    } else {
        slot->in_use = 1;
        slot->fd = fd;
        memcpy(slot->path, path, strlen(path) + 1);
    }
    return LOCK_TAKEN;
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
        if (taken == LOCK_TAKEN || taken == LOCK_IN_USE)
            return taken == LOCK_TAKEN;
    }
    int folder = shared_folder_open();
    if (folder < 0)
        return false;
    char shared[FOLDER_PATH_SIZE];
    shared_folder_path(shared);
    char name[sizeof LOCK_NAME_PREFIX + FILE_NAME_RANDOM_LENGTH];
    int fd = private_file_create(folder, LOCK_NAME_PREFIX, name);
    int n = fd >= 0 ? snprintf(tempfile, sizeof tempfile, "%s/%s", shared, name) : -1;
    if (fd >= 0 && (n < 0 || n >= static_cast<int>(sizeof tempfile) || !lock_whole_file(fd))) {
        /* Made here a moment ago: nobody else holds it, and nothing names it. */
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

// Removes the file at path when it is still the one held open at fd; an
// own file that still lists files becomes the list instead.
static void remove_held(const char *path, int fd, const char *files, size_t files_length)
{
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
    *lock = HeldLock{0, "", -1};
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
    forget_written_text();
}

void lock_files_release(bool (*keep)(const char *path, void *data), void *data, const char *files,
                        size_t files_length)
{
    for (HeldLock &lock : held_locks)
        if (lock.in_use)
            let_go(&lock, !keep(lock.path, data));
    if (lockfile >= 0)
        release_own(!keep(tempfile, data), files, files_length);
}

bool lock_files_inherited(void)
{
    if (lockfile >= 0 && locked_by_another(lockfile))
        return true;
    for (const HeldLock &lock : held_locks)
        if (lock.in_use && locked_by_another(lock.fd))
            return true;
    return false;
}

} // extern "C"
