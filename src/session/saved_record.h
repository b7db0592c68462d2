// The saved record that carries an instance's engine from one page to the
// next (SavedSession in an NPSavedData of the browser's memory).
#ifndef NPORX_SAVED_RECORD_H
#define NPORX_SAVED_RECORD_H

#include "display/xtrap.h"
#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Only a record of exactly one SavedSession is ours; anything else the
   browser hands back (shorter, longer, without a buffer) is read as none and
   released, since nobody else would release it. */
NPSavedData *saved_record_take(NPSavedData *saved);
/* Releases a record as the browser would: buffer, then record. */
void saved_record_release(NPSavedData *saved);
/* A new, zeroed record for the instance; false when out of memory. */
bool saved_record_create(PluginInstance *inst);
/* At a binding with a record: counts the reuse and takes over the engine
   it names, or forgets it everywhere when it is gone. */
void saved_record_check(PluginInstance *inst);
/* Once the area is bound: a known engine window moves into it (its parent
   asked in *engine_parent, or now). */
void saved_record_attach(PluginInstance *inst, ParentQuestion *engine_parent);
/* The known engine window, unmapped, goes under the root window: it then
   outlives the area it sat in. */
void saved_record_park_window(PluginInstance *inst);
/* NPP_Destroy: the engine goes under the root window and into the record,
   unless it has ended. */
void saved_record_hand_off(PluginInstance *inst);
/* The record goes to the browser through save, or is released without. */
void saved_record_give_back(PluginInstance *inst, NPSavedData **save);

#ifdef __cplusplus
}
#endif

#endif
