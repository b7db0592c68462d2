// Binding an embedded instance to its window.
#ifndef NPORX_WINDOW_H
#define NPORX_WINDOW_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

NPError NPP_SetWindow(NPP instance, NPWindow *window);

#ifdef __cplusplus
}
#endif

#endif
