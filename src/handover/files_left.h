// The files a browser process made that outlive their instance: the copies
// of the connection file that engines were started with, kept for the
// module's life so that each goes once its engine has ended, and those a
// process that has ended named in its lock file, which this one takes over.
// The copy of an engine that outlives this process stays with it (the
// engine may still read it), named in the lock file for the process that
// removes it once that engine has ended.
#ifndef NPORX_FILES_LEFT_H
#define NPORX_FILES_LEFT_H

#include <stdint.h>

#include "handover/lock_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Remembers that the engine pid (pidfd, or without one its start time) was
   started with the copy at path, the bytes of the checksum, so that the
   copy goes when the engine ends. The pidfd is duplicated: the caller keeps
   its own. */
void engine_file_track(int32_t pid, int pidfd, uint64_t start_time, const char *path,
                       uint32_t checksum);
/* Removes the copies of the engines that have ended since. */
void engine_files_sweep(void);
/* True while a copy waits for the end of an engine that held says nobody
   holds. */
bool engine_files_unheld(bool (*held)(int32_t pid));
/* The copies of engines that still run, up to max into files; their
   number. */
int engine_files_left(LeftFile *files, int max);

/* The file at path as a LeftFile (folder and name only): false for a path
   outside the two folders or not named as the plug-in names its files. */
bool left_file_of(const char *path, LeftFile *file);
/* True while the engine of a listed file still runs. */
bool left_file_engine_runs(const LeftFile *file);
/* The files a browser process that has ended named: each one whose engine
   still runs is taken into this process's list (it goes once that engine
   ends); every other one goes now. A file goes only when it is what the
   process said: a regular file of this user with a single link and no
   group or other bits, holding the bytes of the checksum when that is
   known; anything else of that name stays untouched. */
void left_files_settle(const LeftFile *files, int count);
/* At the library's unload: the list's memory and descriptors go; the
   copies stay. */
void engine_files_let_go(void);

#ifdef __cplusplus
}
#endif

#endif
