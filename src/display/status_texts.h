// The texts the plug-in shows in an embedded area and on the browser's
// status line: the resource file's, or built-in ones equal to the default
// resource file's when it has none, so that the user is always told.
#ifndef NPORX_STATUS_TEXTS_H
#define NPORX_STATUS_TEXTS_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KEY_EMBEDDED_NO_ENGINE "R_EMBEDDED_NO_ENGINE"
#define KEY_EMBEDDED_FAILED "R_EMBEDDED_FAILED"
#define KEY_EMBEDDED_EMPTY_FILE "R_EMBEDDED_EMPTY_FILE"
#define KEY_EMBEDDED_NOT_SAVED "R_EMBEDDED_NOT_SAVED"
#define KEY_NO_HANDOVER "R_EMBEDDED_NO_HANDOVER"

/* The built-in text of a key; null for keys without one. */
const char *builtin_status_text(const char *key);
/* The resource's text, else the built-in one: a copy from NPN_MemAlloc that
   the caller releases, or null. A display may be null (no resources). */
char *get_status_text(Display *display, const char *key);

#ifdef __cplusplus
}
#endif

#endif
