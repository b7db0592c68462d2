// The folders of the user's own that the plug-in writes into, and the files
// in them, each checked on a held descriptor so that no other local user
// can turn a name the plug-in uses against the user:
//   - the shared folder: what the plug-in's browser processes of this user
//     leave each other (lock files, the lists of files to remove), either
//     $XDG_RUNTIME_DIR/nporx or /tmp/nporx-<uid>, mode 0700;
//   - the home folder $HOME/.ORXClient, which takes the connection files
//     and their copies when it is the user's.
// A folder counts only as a directory (not a link) of this user's with no
// group or other bits (the home folder: no group or other write bit);
// every file in it is made, opened and removed relative to the descriptor.
#ifndef NPORX_USER_FOLDERS_H
#define NPORX_USER_FOLDERS_H

#include <stddef.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* Letters or digits after a file name's prefix, as mkstemp makes them. */
    FILE_NAME_RANDOM_LENGTH = 6,
    /* Room for a folder path with the name of a lock file after it. */
    FOLDER_PATH_SIZE = 4096
};

/* The shared folder's path (FOLDER_PATH_SIZE bytes): $XDG_RUNTIME_DIR/nporx
   when XDG_RUNTIME_DIR names a folder of this user's own and a lock file's
   path in it fits a 64-byte field, else /tmp/nporx-<uid>. */
void shared_folder_path(char *path);
/* The shared folder, opened (made, mode 0700, when missing) and checked; -1
   when it cannot be had or is not the user's own, told once on stderr. */
int shared_folder_open(void);

/* The home folder ($HOME/.ORXClient) into path (FOLDER_PATH_SIZE bytes),
   opened and checked; -1 when HOME is unset, the folder missing, or not the
   user's own (that told once on stderr). */
int home_folder_open(char *path);
/* The fallback folder of the connection files, /tmp, opened (no check: it
   is everybody's, and files in it are made exclusively and owner-only). */
int tmp_folder_open(void);

/* A new file in the folder named prefix and six random letters or digits
   (into name, strlen(prefix) + 7 bytes), made exclusively with mode 0600,
   read-write and close-on-exec; -1 when none could be made. */
int private_file_create(int folder, const char *prefix, char *name);
/* A file of the folder that this process did not just make, opened with
   flags (and O_NOFOLLOW, close-on-exec) and checked on the descriptor: a
   regular file of this user's with one link and no group or other bits,
   the one the name showed before the open. *seen (when given) gets its
   status. -1 when it is anything else. */
int private_file_open(int folder, const char *name, int flags, struct stat *seen);
/* True for a descriptor that passes private_file_open's checks. */
bool private_file_checked(int fd, const struct stat *seen);
/* Removes the name when it still names the file open at fd. */
bool private_file_remove(int folder, const char *name, int fd);

#ifdef __cplusplus
}
#endif

#endif
