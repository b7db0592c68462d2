// Creation and destruction of an NPAPI instance.
#ifndef NPORX_INSTANCE_H
#define NPORX_INSTANCE_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// NPP_New keeps its record in instance->pdata; NPP_Destroy clears that pointer first, so later
// browser calls find none.
NPError NPP_New(const char *plugin_type, NPP instance, uint16_t mode, int16_t argc,
                char *argn[], char *argv[], NPSavedData *saved);
NPError NPP_Destroy(NPP instance, NPSavedData **save);

#ifdef __cplusplus
}
#endif

#endif
