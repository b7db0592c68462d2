// The engine's command line (engine/command.h).
#include "engine/command.h"

#include <cstdio>

#include "engine/locate.h"

extern "C" void build_engine_command(EngineCommand *cmd, bool embedded, Window window,
                                     bool full_screen, const char *lock_path)
{
    find_engine_path(cmd->path);

    int argc = 0;
    cmd->argv[argc++] = cmd->path;
    if (embedded) {
        snprintf(cmd->window_id, sizeof cmd->window_id, "0x%x", static_cast<unsigned int>(window));
        cmd->argv[argc++] = const_cast<char *>("-windowID");
        cmd->argv[argc++] = cmd->window_id;
    } else if (full_screen) {
        cmd->argv[argc++] = const_cast<char *>("-PX_is_FS");
    }
    if (lock_path) {
        cmd->argv[argc++] = const_cast<char *>("-browserLock");
        cmd->argv[argc++] = const_cast<char *>(lock_path);
    }
    cmd->argv[argc++] = const_cast<char *>("-file");
    cmd->argv[argc++] = cmd->file;
    cmd->argv[argc] = nullptr;
}
