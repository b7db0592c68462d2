// The browser lock files (engine/lock_file.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/file_status.h"
#include "engine/high_descriptor.h"
#include "engine/lock_file.h"
#include "engine/process.h"

static const char lock_folder[] = "/tmp";
static const char lock_name_prefix[] = "nporx";
static const char lock_path_prefix[] = "/tmp/nporx";

enum {
    /* Lock files held besides the own one: one per browser process whose
       engines this one took over. */
    HELD_LOCKS_MAX = 16
};

// A lock file held beside the own one: locked, or waiting for the process
// that still holds it to let go.
typedef struct {
    int in_use; /* 0: the slot is free */
    char path[LOCK_PATH_SIZE];
    int fd;
    int locked;
} HeldLock;

static HeldLock held_locks[HELD_LOCKS_MAX];

/* The text last written into the own lock file, so that it is written once;
   unknown (the file may hold anything, an earlier owner's text) until the
   first write after it was opened. */
static char written_content[LOCK_CONTENT_SIZE];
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
    lock.l_start = 0;
    lock.l_len = 0;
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

static bool same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Hands take each descriptor of this process opened as lock files are held
// (a regular file, read-write, closed on exec), in increasing order, until
// it returns true.
static void each_lock_like_descriptor(bool (*take)(int fd, const struct stat *held, void *data),
                                      void *data)
{
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return;
    while (struct dirent *entry = readdir(folder)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 0 || fd == dirfd(folder))
            continue;
        int descriptor = static_cast<int>(fd);
        struct stat held;
        if (descriptor_status(descriptor, &held) != 0 || !S_ISREG(held.st_mode))
            continue;
        int status = fcntl(descriptor, F_GETFL);
        int flags = fcntl(descriptor, F_GETFD);
        if (status >= 0 && (status & O_ACCMODE) == O_RDWR && flags >= 0 && (flags & FD_CLOEXEC) &&
            take(descriptor, &held, data))
            break;
    }
    closedir(folder);
}

// A descriptor this process already holds on the file, opened as this
// module opens its lock files; -1 when none. A load of the library before
// this one may have kept it: the lock outlives the unload, and since fcntl
// locks belong to the process, closing any second descriptor of the file
// would drop it.
static int descriptor_already_held(const struct stat *named)
{
    struct Search {
        const struct stat *named;
        int found;
    } search = {named, -1};
    each_lock_like_descriptor(
        [](int fd, const struct stat *held, void *data) {
            Search *s = static_cast<Search *>(data);
            if (!same_file(held, s->named))
                return false;
            s->found = fd;
            return true;
        },
        &search);
    return search.found;
}

// The files this process holds open as lock files, each with its first
// descriptor (at most OPEN_FILES_MAX): looked up once for a whole scan of
// /tmp.
typedef struct {
    dev_t device;
    ino_t inode;
    int fd;
} OpenFile;

enum { OPEN_FILES_MAX = 256 };

typedef struct {
    OpenFile files[OPEN_FILES_MAX];
    int count;
} OpenFiles;

static void open_lock_like_files(OpenFiles *open)
{
    open->count = 0;
    each_lock_like_descriptor(
        [](int fd, const struct stat *held, void *data) {
            OpenFiles *o = static_cast<OpenFiles *>(data);
            o->files[o->count++] = OpenFile{held->st_dev, held->st_ino, fd};
            return o->count == OPEN_FILES_MAX;
        },
        open);
}

// The descriptor of the file among those open; -1 when none.
static int descriptor_among(const OpenFiles *open, const struct stat *file)
{
    for (int i = 0; i < open->count; i++)
        if (open->files[i].device == file->st_dev && open->files[i].inode == file->st_ino)
            return open->files[i].fd;
    return -1;
}

static int descriptor_already_held_at(const char *path)
{
    struct stat named;
    if (link_status(path, &named) != 0 || !S_ISREG(named.st_mode))
        return -1;
    return descriptor_already_held(&named);
}

// The lock file's descriptor is moved high (engine/high_descriptor.h)
// before the lock: closing a descriptor of the file after locking would
// drop the process's lock. Where no high descriptor is free the low one
// stays.

static HeldLock *held_lock_at(const char *path);

void open_browser_lock(void)
{
    /* An adopted path names an existing file; it is never created here. One
       held beside the own file becomes the own one, with its descriptor. */
    HeldLock *beside = tempfile[0] ? held_lock_at(tempfile) : nullptr;
    if (beside) {
        lockfile = beside->fd;
        beside->in_use = 0;
        beside->fd = -1;
        beside->locked = 0;
        beside->path[0] = '\0';
    } else if (tempfile[0]) {
        lockfile = descriptor_already_held_at(tempfile);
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
    written_content[0] = '\0';
    written_known = false;

    if (!lock_whole_file(lockfile)) {
        /* Another browser process holds it (or locking is impossible): the
           file may be that process's lock file, so it stays in place. */
        close(lockfile);
        lockfile = -1;
        tempfile[0] = '\0';
    }
}

// Whether a path still names the file held open: a path removed or
// replaced meanwhile (by a link, a folder, another's file) names nothing of
// ours.
static bool path_names_file(const char *path, int fd)
{
    struct stat held, named;
    return descriptor_status(fd, &held) == 0 && link_status(path, &named) == 0 && same_file(&held, &named);
}

static bool suffix_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool lock_path_well_formed(const char *path)
{
    size_t prefix = sizeof lock_path_prefix - 1;
    if (strlen(path) != prefix + LOCK_SUFFIX_LENGTH || strncmp(path, lock_path_prefix, prefix))
        return false;
    for (const char *c = path + prefix; *c; c++)
        if (!suffix_char(*c))
            return false;
    return true;
}

void lock_path_suffix(const char *path, char *suffix)
{
    suffix[0] = '\0';
    if (lock_path_well_formed(path))
        memcpy(suffix, path + sizeof lock_path_prefix - 1, LOCK_SUFFIX_LENGTH + 1);
}

// One of this user's own lock files, as open_browser_lock makes them: the
// exact name form, a regular file (not a link) owned by this user. Any X
// client can write the property that names it, and it may be unlinked.
static bool adoptable_lock_path(const char *path, struct stat *found)
{
    return lock_path_well_formed(path) && link_status(path, found) == 0 && S_ISREG(found->st_mode) &&
           found->st_uid == getuid();
}

// The file opened must be the one checked: a path swapped for a link in
// between is not taken.
static bool opened_is_checked(int fd, const struct stat *checked)
{
    struct stat opened;
    return descriptor_status(fd, &opened) == 0 && same_file(&opened, checked) && S_ISREG(opened.st_mode) &&
           opened.st_uid == getuid();
}

static HeldLock *held_lock_at(const char *path)
{
    for (HeldLock &lock : held_locks)
        if (lock.in_use && strcmp(lock.path, path) == 0)
            return &lock;
    return nullptr;
}

bool lock_file_held(const char *path)
{
    if (!path[0])
        return false;
    if (lockfile >= 0 && strcmp(path, tempfile) == 0)
        return true;
    const HeldLock *lock = held_lock_at(path);
    return lock && lock->locked;
}

bool lock_file_hold(const char *path)
{
    if (lockfile >= 0 && strcmp(path, tempfile) == 0)
        return true;
    if (HeldLock *lock = held_lock_at(path)) {
        if (!lock->locked)
            lock->locked = lock_whole_file(lock->fd);
        return lock->locked;
    }
    struct stat checked;
    if (!adoptable_lock_path(path, &checked))
        return false;
    HeldLock *slot = nullptr;
    for (HeldLock &lock : held_locks)
        if (!lock.in_use) {
            slot = &lock;
            break;
        }
    if (!slot)
        return false; /* its engines are watched by nobody here */
    int fd = descriptor_already_held(&checked);
    if (fd < 0)
        fd = moved_high(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0)
        return false;
    if (!opened_is_checked(fd, &checked)) {
        close(fd);
        return false;
    }
    memcpy(slot->path, path, strlen(path) + 1);
    slot->in_use = 1;
    slot->fd = fd;
    slot->locked = lock_whole_file(fd);
    return slot->locked;
}

void lock_files_retry(void)
{
    for (HeldLock &lock : held_locks)
        if (lock.in_use && !lock.locked)
            lock.locked = lock_whole_file(lock.fd);
}

bool lock_files_waiting(void)
{
    for (const HeldLock &lock : held_locks)
        if (lock.in_use && !lock.locked)
            return true;
    return false;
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
    if (lockfile >= 0) {
        lock_file_hold(path);
        return;
    }
    memcpy(tempfile, path, sizeof path);
    open_browser_lock();
    if (lockfile < 0 || strcmp(tempfile, path) != 0)
        return; /* not locked, or a fresh file of ours instead */
    if (!opened_is_checked(lockfile, &checked)) {
        close(lockfile);
        lockfile = -1;
        tempfile[0] = '\0';
    }
}

void lock_file_set_content(const char *text)
{
    size_t length = strnlen(text, LOCK_CONTENT_SIZE - 1);
    if (lockfile < 0 ||
        (written_known && strncmp(text, written_content, length) == 0 && !written_content[length]))
        return;
    /* Cut only when the text is shorter than the one before: a file
       truncated costs the file system more than one written over. */
    bool cut = !written_known || length < strlen(written_content);
    if (pwrite(lockfile, text, length, 0) == static_cast<ssize_t>(length) &&
        (!cut || ftruncate(lockfile, static_cast<off_t>(length)) == 0)) {
        memcpy(written_content, text, length);
        written_content[length] = '\0';
        written_known = true;
    }
}

// The first line of a lock file, without its end.
static void read_tag(int fd, char *tag)
{
    ssize_t n = pread(fd, tag, LOCK_TAG_SIZE - 1, 0);
    tag[n > 0 ? n : 0] = '\0';
    tag[strcspn(tag, "\n")] = '\0';
}

// True when the file is one this load holds: the own one, or one beside it.
static bool held_by_this_load(const struct stat *file)
{
    struct stat held;
    if (lockfile >= 0 && descriptor_status(lockfile, &held) == 0 && same_file(&held, file))
        return true;
    for (const HeldLock &lock : held_locks)
        if (lock.in_use && descriptor_status(lock.fd, &held) == 0 && same_file(&held, file))
            return true;
    return false;
}

int lock_files_find_dead(DeadLock *found, int max, const char *tag)
{
    DIR *folder = opendir(lock_folder);
    if (!folder)
        return 0;
    OpenFiles open_files;
    open_lock_like_files(&open_files);
    int count = 0;
    while (count < max) {
        struct dirent *entry = readdir(folder);
        if (!entry)
            break;
        if (strncmp(entry->d_name, lock_name_prefix, sizeof lock_name_prefix - 1) != 0)
            continue;
        DeadLock *dead = &found[count];
        int n = snprintf(dead->path, sizeof dead->path, "%s/%s", lock_folder, entry->d_name);
        if (n < 0 || n >= static_cast<int>(sizeof dead->path))
            continue;
        struct stat file;
        if (!adoptable_lock_path(dead->path, &file) || held_by_this_load(&file))
            continue;
        /* An empty file is an earlier build's, which writes nothing into
           it: not opened at all. */
        if (file.st_size == 0)
            continue;
        /* Held by an earlier load of the library in this process: its fcntl
           lock is this process's, and closing a second descriptor of the
           file would drop it; the tag is read through that one. */
        int held = descriptor_among(&open_files, &file);
        dead->ours = held >= 0;
        int fd = dead->ours ? held : open(dead->path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (!dead->ours && (!opened_is_checked(fd, &file) || locked_by_another(fd))) {
            close(fd);
            continue;
        }
        read_tag(fd, dead->tag);
        dead->taken = 0;
        if (!dead->ours)
            close(fd);
        if (strcmp(dead->tag, tag) == 0 || strcmp(dead->tag, "-") == 0)
            count++;
    }
    closedir(folder);
    return count;
}

bool lock_file_content(const DeadLock *lock, char *text, size_t size)
{
    struct stat file;
    if (size == 0 || !adoptable_lock_path(lock->path, &file))
        return false;
    /* One that an earlier load holds is read through its descriptor: closing
       a second one would drop the lock. */
    int fd = lock->ours ? descriptor_already_held(&file)
                        : open(lock->path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = opened_is_checked(fd, &file) ? pread(fd, text, size - 1, 0) : -1;
    if (!lock->ours)
        close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n >= 0;
}

// Closes a lock file held beside the own one; removes it as well while its
// path still names it and no running engine names it.
static void let_go(HeldLock *lock, bool remove)
{
    if (remove && path_names_file(lock->path, lock->fd) && !engine_names_lock(lock->path))
        unlink(lock->path);
    close(lock->fd);
    lock->in_use = 0;
    lock->fd = -1;
    lock->locked = 0;
    lock->path[0] = '\0';
}

void lock_file_remove(const char *path)
{
    HeldLock *lock = held_lock_at(path);
    if (lock) {
        let_go(lock, lock->locked);
        return;
    }
    struct stat checked;
    if (!adoptable_lock_path(path, &checked))
        return;
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (opened_is_checked(fd, &checked) && lock_whole_file(fd) && !engine_names_lock(path))
        unlink(path);
    close(fd);
}

void lock_file_release(void)
{
    if (lockfile >= 0) {
        bool remove = path_names_file(tempfile, lockfile) && !engine_names_lock(tempfile);
        close(lockfile);
        lockfile = -1;
        if (remove)
            unlink(tempfile);
    }
    tempfile[0] = '\0';
    written_content[0] = '\0';
    written_known = false;
}

void lock_files_release(bool (*keep)(const char *path, void *data), void *data)
{
    for (HeldLock &lock : held_locks)
        if (lock.in_use && !keep(lock.path, data))
            let_go(&lock, lock.locked);
    if (lockfile >= 0 && !keep(tempfile, data))
        lock_file_release();
}

// A browser that quits its plug-in process without NP_Shutdown would leave
// its lock file in /tmp until another browser of the display settles it.
// At the exit it goes when nothing can need it: no engine names it, no
// other process's sessions are held through this one, and its text lists no
// file left. A forked child of the browser that exits sees the lock held by
// its parent and leaves it alone; an unknown text (a file taken over whose
// earlier owner's lines are still there) keeps it too.
__attribute__((destructor)) static void release_lock_at_exit(void)
{
    if (lockfile < 0 || !written_known || locked_by_another(lockfile))
        return;
    const char *first_line_end = strchr(written_content, '\n');
    if (first_line_end && first_line_end[1])
        return;
    for (const HeldLock &lock : held_locks)
        if (lock.in_use)
            return;
    lock_file_release();
}

} // extern "C"
