// Evaluating a page expression for the full-screen test.
#ifndef NPORX_PAGE_EVAL_H
#define NPORX_PAGE_EVAL_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

bool PX_is_fullscreen(NPP npp, const char *script);

#ifdef __cplusplus
}
#endif

#endif
