// The connection file's copies: the instance's own file, which the stream
// fills, and the copies that engines are started with. The instance keeps
// its streamed file to itself; every start gets a fresh copy
// of it, which the engine may read, rewrite or remove as it likes. A copy
// goes once its engine is known to have ended; the copy of an engine that
// outlives this process stays (it may still be reading it).
#ifndef NPORX_COPIES_H
#define NPORX_COPIES_H

#include <stddef.h>
#include <stdint.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The instance's own file: a new private file in ~/.ORXClient, else in
   /tmp (close-on-exec), its descriptor in temp_fd and its path in
   temp_path. NPERR_FILE_NOT_FOUND or NPERR_OUT_OF_MEMORY_ERROR with nothing
   left behind. */
NPError instance_file_create(PluginInstance *inst);
/* The folders instance_file_create tries, in order, as the user would
   look for them ("/home/u/.ORXClient, /tmp"), into buffer; cut to size. */
void instance_file_folders(char *buffer, size_t size);
/* Lets go of the instance's file: it is closed and removed (no engine reads
   it: each got a copy of its own) and the path text released. */
void release_stream_file(PluginInstance *inst);

/* Copies the complete file at source into a new private file of the same
   folder (mkstemp, owner only); its path goes to copy, a buffer of
   TEMP_PATH_BUFFER_SIZE bytes. False, with nothing left behind, when the
   copy cannot be made whole. */
bool engine_file_make(const char *source, char *copy);

/* Remembers that the engine pid (pidfd, or without one its start time)
   was started with the copy at path, the bytes of the checksum, so that the
   copy goes when the engine ends. The pidfd is duplicated: the caller keeps
   its own. */
void engine_file_track(int32_t pid, int pidfd, uint64_t start_time, const char *path,
                       uint32_t checksum);

/* The instance's engine just started got the copy at file: it goes once
   that engine ends (engine_file_track), and the instance names it until its
   next start. */
void engine_file_keep(PluginInstance *inst, const char *file);

/* Removes the copies of the engines that have ended since. */
void engine_files_sweep(void);
/* True while a copy waits for the end of an engine that held says nobody
   holds. */
bool engine_files_unheld(bool (*held)(int32_t pid));

/* One of the plug-in's files as a process names it for the next one, should
   it end without removing it: its folder and name, the checksum of its
   bytes, and the engine it was copied for with that engine's start time
   (pid 0: an instance's own file). */
enum { LEFT_FILE_NAME_LENGTH = 6 };
typedef enum { LEFT_FOLDER_HOME = 'h', LEFT_FOLDER_TMP = 't' } LeftFolder;
typedef struct {
    int32_t pid;
    uint32_t checksum;
    uint64_t start_time;
    char folder; /* LeftFolder */
    char name[LEFT_FILE_NAME_LENGTH + 1];
} LeftFile;

/* The file at path as a LeftFile (folder and name only): false for a path
   outside the two folders or not named as the plug-in names its files. */
bool left_file_of(const char *path, LeftFile *file);
/* The copies of engines that still run, up to max into files; their
   number. */
int engine_files_left(LeftFile *files, int max);
/* The files a browser process that has ended left: the copy of an engine
   that still runs goes once that engine ends; every other one goes now. A
   file goes only when it is what the process said: a regular file of this
   user with a single link, holding the bytes of the checksum. Anything else
   of that name stays untouched. */
void left_files_settle(const LeftFile *files, int count);

#ifdef __cplusplus
}
#endif

#endif
