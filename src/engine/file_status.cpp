#include "engine/file_status.h"

#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>

static struct timespec time_of(const struct statx_timestamp &stamp)
{
    struct timespec time;
    time.tv_sec = static_cast<time_t>(stamp.tv_sec);
    time.tv_nsec = static_cast<long>(stamp.tv_nsec);
    return time;
}

static int status_at(int dir, const char *path, int flags, struct stat *status)
{
    struct statx found;
    if (statx(dir, path, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &found) != 0)
        return -1;
    memset(status, 0, sizeof *status);
    status->st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
    status->st_ino = found.stx_ino;
    status->st_mode = found.stx_mode;
    status->st_nlink = found.stx_nlink;
    status->st_uid = found.stx_uid;
    status->st_gid = found.stx_gid;
    status->st_rdev = makedev(found.stx_rdev_major, found.stx_rdev_minor);
    status->st_size = static_cast<off_t>(found.stx_size);
    status->st_blksize = static_cast<blksize_t>(found.stx_blksize);
    status->st_blocks = static_cast<blkcnt_t>(found.stx_blocks);
    status->st_atim = time_of(found.stx_atime);
    status->st_mtim = time_of(found.stx_mtime);
    status->st_ctim = time_of(found.stx_ctime);
    return 0;
}

extern "C" int path_status(const char *path, struct stat *status)
{
    return status_at(AT_FDCWD, path, 0, status);
}

extern "C" int link_status(const char *path, struct stat *status)
{
    return status_at(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, status);
}

extern "C" int descriptor_status(int fd, struct stat *status)
{
    return status_at(fd, "", AT_EMPTY_PATH, status);
}

extern "C" int entry_status(int dir, const char *name, struct stat *status)
{
    return status_at(dir, name, AT_SYMLINK_NOFOLLOW, status);
}
