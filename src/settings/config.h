// The key/value settings file of the engine installation.
#ifndef NPORX_CONFIG_H
#define NPORX_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_STRING 1
#define CONFIG_LINE_SIZE 1024
#define SETTINGS_FILE "config/plugin.ini"
// Counts the ending row too: one setting plus the type 0 row.
#define PLUGIN_PARAM_COUNT 2

typedef struct {
    const char *name;
    int type; /* 0 ends the table */
} ConfigParam;

extern const ConfigParam plugin_params[PLUGIN_PARAM_COUNT];
extern char *plugin_param_values[PLUGIN_PARAM_COUNT];

// Returns 0 only when the file cannot be opened. Slots must start null or hold NPN_MemAlloc
// blocks, because a repeated key frees the earlier value.
int Get_config(const char *path, const ConfigParam *params, char **values);
void Release_config(const ConfigParam *params, char **values);

#ifdef __cplusplus
}
#endif

#endif
