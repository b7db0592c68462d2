// The X resource file "Nporx" of the engine installation and lookups in the
// display's resource database.
#ifndef NPORX_RESOURCES_H
#define NPORX_RESOURCES_H

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RESOURCE_NAME "Nporx"
#define RESOURCE_PATH_SIZE 4096
#define RESOURCE_KEY_SIZE 256
/* The most components Xlib's resource lookup holds (its database depth). */
#define RESOURCE_MAX_COMPONENTS 100

#define KEY_EMBEDDED_START "R_EMBEDDED_START"
#define KEY_EMBEDDED_INITIALIZE "R_EMBEDDED_INITIALIZE"
#define KEY_EMBEDDED_LAUNCHED "R_EMBEDDED_LAUNCHED"
#define KEY_EMBEDDED_STATUS "R_EMBEDDED_STATUS"
#define KEY_AUTO_START "Options.Auto-start"

/* Merges "Nporx" into the display's database (override True): from the
   folder ORXROOT names, else from the one plugin_dir answers (asked only
   then), when readable; else from fixed_dir, without a test. */
void load_resource_file(Display *display, char *(*plugin_dir)(void), const char *fixed_dir);
/* A copy from NPN_MemAlloc that the caller releases, or null. */
char *get_resource_string(Display *display, const char *key);
/* The same lookup in a given database, without a display: the name
   "Nporx*<key>" cut to fit its buffer, the value copied as above. */
char *lookup_resource_string(XrmDatabase database, const char *key);

#ifdef __cplusplus
}
#endif

#endif
