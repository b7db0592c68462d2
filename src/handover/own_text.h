// What this process's own lock file says (handover/lock_text.h), written
// whenever it changes so that a crash at any moment leaves the next
// browser process everything it needs: the display of its sessions, its
// sessions (the registry's entries with an engine) and its files (the
// engines' copies, each instance's own file, a file still arriving too).
#ifndef NPORX_OWN_TEXT_H
#define NPORX_OWN_TEXT_H

#include <stddef.h>

#include "handover/lock_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* This process's record as its lock file says it now. */
void own_text_gather(LockText *text);
/* Writes it into the own lock file when it changed (no lock file: nothing). */
void own_text_publish(void);
/* The text of a lock file held beside the own one: this display, the
   table's sessions whose engines watch it, and the files of the files text
   given (own_files_text; null for none); its length, 0 when it does not
   fit. */
size_t held_lock_text(const char *path, const char *files, size_t files_length, char *out, size_t size);
/* The text of a list of the files alone ("-", then the files) for a lock
   file that goes while files remain, into out; its length, 0 when no file
   remains. Taken from what the own lock file was last given, so that it
   reads only the module's memory (at the library's exit the browser's
   records may be gone). */
size_t own_files_text(char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
