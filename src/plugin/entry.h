// The library's entry points, the plug-in function table and its forwarders,
// module start-up and shut-down, and the identification texts.
#ifndef NPORX_ENTRY_H
#define NPORX_ENTRY_H

#include "npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// NP_Initialize gives the browser a table of Private_ forwarders, which pass their arguments
// unchanged to the NPP_ functions, plus NPP_GetValue itself; NP_Shutdown balances each successful
// start.
extern int STREAMBUFSIZE;
extern const char *version_info;

const char *NP_GetMIMEDescription(void);
NPError NP_GetValue(void *future, NPPVariable variable, void *value);
// The first success copies the browser's table and runs NPP_Initialize; while started, further
// calls only refill plugin_table and raise the count.
NPError NP_Initialize(NPNetscapeFuncs *browser_table, NPPluginFuncs *plugin_table);
// After two successful starts, the first call lowers the count to 1 and the second runs
// NPP_Shutdown.
NPError NP_Shutdown(void);

const char *NPP_GetMIMEDescription(void);
NPError NPP_Initialize(void);
void NPP_Shutdown(void);
// The description sits in one module-wide buffer that the next description query overwrites.
NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value);
void NPP_StreamAsFile(NPP instance, NPStream *stream, const char *fname);
void NPP_Print(NPP instance, NPPrint *platform_print);
void NPP_URLNotify(NPP instance, const char *url, NPReason reason, void *notify_data);

NPError Private_New(const char *plugin_type, NPP instance, uint16_t mode, int16_t argc,
                    char *argn[], char *argv[], NPSavedData *saved);
NPError Private_Destroy(NPP instance, NPSavedData **save);
NPError Private_SetWindow(NPP instance, NPWindow *window);
NPError Private_NewStream(NPP instance, const char *type, NPStream *stream, NPBool seekable,
                          uint16_t *stype);
NPError Private_DestroyStream(NPP instance, NPStream *stream, NPReason reason);
void Private_StreamAsFile(NPP instance, NPStream *stream, const char *fname);
int32_t Private_WriteReady(NPP instance, NPStream *stream);
int32_t Private_Write(NPP instance, NPStream *stream, int32_t offset, int32_t len,
                      void *buffer);
void Private_Print(NPP instance, NPPrint *platform_print);

void CopyVersionInfo(void);

#ifdef __cplusplus
}
#endif

#endif
