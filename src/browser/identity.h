// Identification texts of the plug-in.
#ifndef NPORX_IDENTITY_H
#define NPORX_IDENTITY_H

#include "nporx_version.h"

#define MIME_DESCRIPTION "application/x-orx:orx:Handles ORX connections"
#define DISPLAY_NAME "Tarvik Portway for LinuxArm"
#define DESCRIPTION_PREFIX "ORX Plugin (LinuxArm) Version " NPORX_VERSION
/* Follows the engine name in the description when no engine was found. */
#define NO_ENGINE_NOTE "not installed"
#define BUILD_STAMP "@(#)" NPORX_BUILD_TIME " GMT"

/* Version of the plug-in table the plug-in fills in. */
#define PLUGIN_TABLE_VERSION 19

#ifdef __cplusplus
extern "C" {
#endif

/* The name and version, as the browser and the engine's windows see them
   (plugin/entry.cpp). */
extern const char display_name[];
extern const char plugin_version[];

#ifdef __cplusplus
}
#endif

#endif
