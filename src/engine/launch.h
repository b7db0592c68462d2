// Starting the engine for an instance, and the browser lock file.
#ifndef NPORX_LAUNCH_H
#define NPORX_LAUNCH_H

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int lockfile;
extern char tempfile[LOCK_PATH_SIZE];

#define LOCK_FILE_TEMPLATE "/tmp/nporxXXXXXX"

void open_browser_lock(void);
bool launch_engine(PluginInstance *inst);

#ifdef __cplusplus
}
#endif

#endif
