// stat, lstat and fstat through statx. glibc 2.33 made the stat family
// symbols of their own, so a library that calls them does not load with an
// older glibc; statx is in glibc since 2.28 (which emulates it with fstatat
// on kernels before Linux 4.11), and
// these fill the same struct stat, so the plug-in runs on systems as old as
// glibc 2.28.
#ifndef NPORX_FILE_STATUS_H
#define NPORX_FILE_STATUS_H

#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As stat(path, status): 0, or -1 with errno set. */
int path_status(const char *path, struct stat *status);
/* As lstat(path, status): a symbolic link itself, not what it names. */
int link_status(const char *path, struct stat *status);
/* As fstat(fd, status). */
int descriptor_status(int fd, struct stat *status);
/* As fstatat(dir, name, status, AT_SYMLINK_NOFOLLOW): a name in the folder
   open at dir, a symbolic link itself. */
int entry_status(int dir, const char *name, struct stat *status);

#ifdef __cplusplus
}
#endif

#endif
