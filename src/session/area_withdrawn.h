// An embedded instance whose area the browser takes away with a null window
// (NPP_SetWindow without a window): the session leaves the area as when the
// page goes, while the instance stays, and comes back at the next binding.
#ifndef NPORX_AREA_WITHDRAWN_H
#define NPORX_AREA_WITHDRAWN_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The area is about to go, perhaps with no destroy callback to tell (its
   windows destroyed first): the engine's window leaves it for the root
   window and the saved record, the engine's registry entry is detached and
   the instance lets go of the engine. Makes no call that reaches the
   browser. */
void area_withdrawn_leave(PluginInstance *inst);

/* At the next complete binding, once the engine the record held has been
   taken back (or found gone): the instance has its registry entry again. */
void area_withdrawn_rebind(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
