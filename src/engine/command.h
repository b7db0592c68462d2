// The engine's command line, made in the browser process: until execv the
// child may only make async-signal-safe calls.
#ifndef NPORX_COMMAND_H
#define NPORX_COMMAND_H

#include <stddef.h>

#include <X11/Xlib.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ENGINE_ARGV_MAX = 8, /* seven entries and the closing null */
    WINDOW_ID_TEXT_SIZE = 32
};

typedef struct EngineCommand {
    char path[PATH_BUFFER_SIZE];
    char file[TEMP_PATH_BUFFER_SIZE]; /* the engine's own copy of the file */
    char window_id[WINDOW_ID_TEXT_SIZE];
    char *argv[ENGINE_ARGV_MAX];
} EngineCommand;

/* Fills in the engine's path and argv: embedded, the window it embeds
   into ("-windowID"); else "-PX_is_FS" when full_screen; "-browserLock"
   with lock_path unless that is null; "-file" with cmd->file, which the
   caller fills in. */
void build_engine_command(EngineCommand *cmd, bool embedded, Window window, bool full_screen,
                          const char *lock_path);

#ifdef __cplusplus
}
#endif

#endif
