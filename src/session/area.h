// What the area of an embedded instance and the status line say in each
// state of its session.
#ifndef NPORX_AREA_H
#define NPORX_AREA_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The key of the text an area shows for the instance now. */
const char *area_text_key(const PluginInstance *inst);
/* The key of the message of a start failure; null for none. */
const char *start_failure_key(int32_t failure);
/* The text that tells a start failure: its resource (or built-in) text,
   and for a file that could not be saved the folders tried after it. A
   copy from NPN_MemAlloc; null for none. */
char *start_failure_text(const PluginInstance *inst, int32_t failure);
/* A start that did not happen: the failure is kept (the area shows it
   until the next start) and told on the status line and in the area. */
void show_start_failure(PluginInstance *inst, int32_t failure);
/* The connection that made the area: its widget's, else the window
   info's. */
Display *area_connection(const PluginInstance *inst);
/* Paints the area with the text of its state. */
void paint_status(PluginInstance *inst);
/* The first time: the GC, font, font set and the plug-in's atoms in one
   series of questions; then paints the area. */
void area_prepare_and_paint(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
