// The record a browser process keeps of its sessions on the X server, in a
// root-window property of its own named after its lock file
// ("_NPORX_BROWSER_" and the lock file's six letters or digits). It is
// written whole, in one request, whenever the sessions change, so that
// after a crash the next browser process on the display finds everything
// it needs to take the sessions back: which engines run for which file
// (the checksum) and since when (the start time, the engine's identity
// beside its pid). A process that holds the lock file owns the record; once
// nobody holds it, the first process that takes the record off the server
// (read and delete in one request) owns what it names. (The files a
// process leaves are named in its lock file: they outlive the X server.)
//
// Layout (little-endian, whatever the writer's byte order):
//   0  8   "NPORXB1" and a zero byte
//   8  8   the lock file's six letters or digits, two zero bytes
//   16 2   number of sessions S (at most 50)
//   18 6   zero
//   24     S sessions of 24 bytes: instance id (int32), engine pid (int32),
//          checksum (uint32), zero (4), start time (uint64)
// A property of any other size or form is read as no record.
#ifndef NPORX_PROCESS_RECORD_H
#define NPORX_PROCESS_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROCESS_RECORD_PREFIX "_NPORX_BROWSER_"

enum {
    RECORD_SESSIONS_MAX = 50,
    RECORD_NAME_LENGTH = 6,
    RECORD_HEADER_SIZE = 24,
    RECORD_SESSION_SIZE = 24,
    RECORD_SIZE_MAX = RECORD_HEADER_SIZE + RECORD_SESSIONS_MAX * RECORD_SESSION_SIZE,
    /* "_NPORX_BROWSER_" and six letters or digits, terminated */
    RECORD_ATOM_NAME_SIZE = sizeof PROCESS_RECORD_PREFIX + RECORD_NAME_LENGTH
};

typedef struct {
    int32_t instance_id; /* 0: detached */
    int32_t pid;         /* the engine's */
    uint32_t checksum;
    uint64_t start_time; /* 0: unknown */
} RecordSession;

typedef struct {
    char lock[RECORD_NAME_LENGTH + 1]; /* the owner's lock file's letters */
    int32_t session_count;
    RecordSession sessions[RECORD_SESSIONS_MAX];
} ProcessRecord;

/* True for six letters or digits. */
bool record_name_valid(const char *name);
/* The property name of the record of the lock file's letters, into name
   (RECORD_ATOM_NAME_SIZE bytes); false for letters that are not valid. */
bool process_record_property(const char *lock, char *name);
/* The bytes of a record, into out (RECORD_SIZE_MAX bytes); their number. */
size_t process_record_encode(const ProcessRecord *record, unsigned char *out);
/* Reads a record from the bytes of a property; false (record emptied) for
   anything but a well-formed one. */
bool process_record_decode(const unsigned char *bytes, size_t size, ProcessRecord *record);

#ifdef __cplusplus
}
#endif

#endif
