// What the plug-in knows of the browser that loaded it: its private copy of
// the browser's function table (with the size and version it declared), the
// user agent, and whether that names Konqueror 3, whose X resources the
// plug-in must not free.
#ifndef NPORX_BROWSER_TABLE_H
#define NPORX_BROWSER_TABLE_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    NPNetscapeFuncs browser_funcs; /* filled by NP_Initialize */
    char *ua_copy;                 /* NPN_MemAlloc copy, taken at start-up */
    int konqueror3;
} BrowserState;

/* One per loaded copy of the library, zero at load. */
extern BrowserState browser_state;

#ifdef __cplusplus
}
#endif

#endif
