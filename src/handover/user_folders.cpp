// The folders of the user's own (handover/user_folders.h).
#include "handover/user_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "engine/file_status.h"
#include "engine/high_descriptor.h"
#include "instance/records.h"

static const char shared_folder_name[] = "nporx";
static const char tmp_shared_format[] = "/tmp/nporx-%u";
static const char home_folder_format[] = "%s/.ORXClient";
static const char tmp_folder[] = "/tmp";
/* The longest name the shared folder holds: a lock file's. */
static const char longest_shared_name[] = "/nporxXXXXXX";

enum {
    SHARED_FOLDER_MODE = 0700,
    PRIVATE_FILE_MODE = 0600,
    /* Bits a folder of the user's own may not have. */
    SHARED_FOREIGN_BITS = 077,
    HOME_FOREIGN_BITS = 022,
    CREATE_ATTEMPTS = 100
};

static bool shared_folder_told;
static bool home_folder_told;

static bool folder_is_users(const struct stat *folder, mode_t foreign_bits)
{
    return S_ISDIR(folder->st_mode) && folder->st_uid == geteuid() &&
           (folder->st_mode & foreign_bits) == 0;
}

// An absolute XDG_RUNTIME_DIR of the user's own whose lock paths fit the
// 64-byte field that names them on the X server.
static bool runtime_folder(char *path)
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return false;
    int n = snprintf(path, FOLDER_PATH_SIZE, "%s/%s", runtime, shared_folder_name);
    if (n < 0 || static_cast<size_t>(n) + sizeof longest_shared_name > LOCK_PATH_SIZE)
        return false;
    struct stat folder;
    return link_status(runtime, &folder) == 0 && folder_is_users(&folder, SHARED_FOREIGN_BITS);
}

extern "C" void shared_folder_path(char *path)
{
    if (!runtime_folder(path))
        snprintf(path, FOLDER_PATH_SIZE, tmp_shared_format, static_cast<unsigned>(geteuid()));
}

static int open_folder(const char *path)
{
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folder and checks it; on a failure *why says what was wrong.
static int open_checked(const char *path, mode_t foreign_bits, struct stat *found, int *why)
{
    int fd = open_folder(path);
    *why = fd < 0 ? errno : 0;
    if (fd < 0)
        return -1;
    if (descriptor_status(fd, found) != 0 || !folder_is_users(found, foreign_bits)) {
        close(fd);
        return -1;
    }
    return fd;
}

extern "C" int shared_folder_open(void)
{
    char path[FOLDER_PATH_SIZE];
    shared_folder_path(path);
    struct stat found;
    int why = 0;
    int fd = open_checked(path, SHARED_FOREIGN_BITS, &found, &why);
    if (fd < 0 && why == ENOENT) {
        /* Made owner-only; an umask cannot widen it. Another user's folder
           of that name makes mkdir fail, and the check below refuses it. */
        if (mkdir(path, SHARED_FOLDER_MODE) != 0 && errno != EEXIST)
            why = errno;
        fd = open_checked(path, SHARED_FOREIGN_BITS, &found, &why);
    }
    if (fd >= 0)
        return fd;
    if (!shared_folder_told) {
        shared_folder_told = true;
        if (why)
            fprintf(stderr,
                    "nporx: the folder %s cannot be used (%s); sessions end with this browser\n",
                    path, strerror(why));
        else
            fprintf(stderr,
                    "nporx: the folder %s is not this user's own (owner %u, mode %04o); "
                    "sessions end with this browser\n",
                    path, static_cast<unsigned>(found.st_uid),
                    static_cast<unsigned>(found.st_mode & 07777));
    }
    return -1;
}

extern "C" int home_folder_open(char *path)
{
    const char *home = getenv("HOME");
    if (!home)
        return -1;
    int n = snprintf(path, FOLDER_PATH_SIZE, home_folder_format, home);
    if (n < 0 || n >= FOLDER_PATH_SIZE)
        return -1;
    struct stat found;
    int why = 0;
    int fd = open_checked(path, HOME_FOREIGN_BITS, &found, &why);
    /* A missing folder is the plain fallback; one of another user's, or
       one that others may fill, is told. */
    if (fd < 0 && why != ENOENT && !home_folder_told) {
        home_folder_told = true;
        if (why)
            fprintf(stderr, "nporx: the folder %s cannot be used (%s); the connection files go to %s\n",
                    path, strerror(why), tmp_folder);
        else
            fprintf(stderr,
                    "nporx: the folder %s is not this user's own (owner %u, mode %04o); "
                    "the connection files go to %s\n",
                    path, static_cast<unsigned>(found.st_uid),
                    static_cast<unsigned>(found.st_mode & 07777), tmp_folder);
    }
    return fd;
}

extern "C" int tmp_folder_open(void) { return open_folder(tmp_folder); }

// Six letters or digits, from the system's random source, else from the
// clock and a counter: the exclusive create, not the name, keeps the file
// safe; the name only has to be hard to hit.
static void random_suffix(char *out)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter;
    unsigned char bytes[FILE_NAME_RANDOM_LENGTH];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(getpid()) << 16) ^ ++counter * 2654435761u;
        for (unsigned char &b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ul + 1442695040888963407ul;
            mix ^= mix >> 29;
        }
    }
    for (int i = 0; i < FILE_NAME_RANDOM_LENGTH; i++)
        out[i] = letters[bytes[i] % (sizeof letters - 1)];
    out[FILE_NAME_RANDOM_LENGTH] = '\0';
}

extern "C" int private_file_create(int folder, const char *prefix, char *name)
{
    size_t prefix_length = strlen(prefix);
    memcpy(name, prefix, prefix_length);
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; attempt++) {
        random_suffix(name + prefix_length);
        int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        PRIVATE_FILE_MODE);
        if (fd >= 0)
            return moved_high(fd);
        if (errno != EEXIST)
            break;
    }
    name[0] = '\0';
    return -1;
}

static bool same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

extern "C" bool private_file_checked(int fd, const struct stat *seen)
{
    struct stat opened;
    return descriptor_status(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
           opened.st_uid == geteuid() && opened.st_nlink == 1 &&
           (opened.st_mode & SHARED_FOREIGN_BITS) == 0 && (!seen || same_file(&opened, seen));
}

extern "C" int private_file_open(int folder, const char *name, int flags, struct stat *seen)
{
    struct stat named;
    if (entry_status(folder, name, &named) != 0 || !S_ISREG(named.st_mode))
        return -1;
    /* Non-blocking: a name swapped for a fifo in between must not stop the
       open; the check below refuses whatever is not the file seen. */
    int fd = openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (!private_file_checked(fd, &named)) {
        close(fd);
        return -1;
    }
    if (seen)
        *seen = named;
    return fd;
}

extern "C" bool private_file_remove(int folder, const char *name, int fd)
{
    struct stat held, named;
    if (descriptor_status(fd, &held) != 0 || entry_status(folder, name, &named) != 0 ||
        !same_file(&held, &named))
        return false;
    return unlinkat(folder, name, 0) == 0;
}
