// What a lock file says, for the browser process that finds it once its
// holder has gone (or has handed its sessions on). It lives in the user's
// own shared folder, so only the user's processes write it; engines look
// at the file's lock, never at its bytes. One line each:
//   <display>                                   first: where its sessions are
//                                               shown (":0"), "-" for nowhere
//   handed-on                                   its holder has shut down and hands
//                                               its sessions on: another process
//                                               may take them while the holder
//                                               still holds the file (its first
//                                               byte only)
//   s <pid> <start time> <checksum>             a session: an embedded engine
//                                               the holder kept for a page
//   <h|t> <name> <checksum|-> <pid> <start time>
//                                               a file the holder made: in the
//                                               home folder (h) or /tmp (t),
//                                               the checksum of its bytes ("-"
//                                               while unknown: still arriving)
//                                               and the engine it was copied
//                                               for (pid 0: an instance's own)
// Lines of other forms are skipped; a text with more sessions or files
// than a process keeps is no text.
#ifndef NPORX_LOCK_TEXT_H
#define NPORX_LOCK_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LOCK_TAG_SIZE = 64,          /* the first line, terminated */
    LOCK_TEXT_SESSIONS_MAX = 50, /* as many as the registry's table holds */
    LOCK_TEXT_FILES_MAX = 128,
    LOCK_TEXT_SIZE = 16384,      /* room for all of them */
    LEFT_FILE_NAME_LENGTH = 6
};

typedef struct {
    int32_t pid;
    uint64_t start_time;
    uint32_t checksum;
} LockSession;

typedef enum { LEFT_FOLDER_HOME = 'h', LEFT_FOLDER_TMP = 't' } LeftFolder;

/* A file the plug-in made, as a lock file names it. */
typedef struct {
    int32_t pid;         /* the engine it was copied for; 0: an instance's own */
    uint64_t start_time; /* that engine's */
    uint32_t checksum;   /* of its bytes, when checksum_known */
    int checksum_known;
    char folder;         /* LeftFolder */
    char name[LEFT_FILE_NAME_LENGTH + 1];
} LeftFile;

typedef struct {
    char display[LOCK_TAG_SIZE]; /* "" for none */
    int32_t handed_on;           /* the "handed-on" line */
    int32_t session_count;
    LockSession sessions[LOCK_TEXT_SESSIONS_MAX];
    int32_t file_count;
    LeftFile files[LOCK_TEXT_FILES_MAX];
} LockText;

/* The text of the record into out (size bytes, terminated); its length, 0
   when it does not fit. */
size_t lock_text_encode(const LockText *text, char *out, size_t size);
/* Reads a text of length bytes; false (record emptied) when it has no
   first line or holds more sessions or files than a record keeps. */
bool lock_text_decode(const char *bytes, size_t length, LockText *text);
/* True for six letters or digits. */
bool left_name_valid(const char *name);

#ifdef __cplusplus
}
#endif

#endif
