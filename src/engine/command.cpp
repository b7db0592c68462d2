// The engine's command line (engine/command.h).
#include "engine/command.h"

#include <cstdio>

#include "engine/locate.h"

// Fills the caller's EngineCommand with text and an argv whose pointers lead into that same struct
// and to lock_path. A copied struct would still point into the old one, and lock_path must stay
// valid until execv.
static const char exec_failure_format[] = "execv %s failed\n";

extern "C" void build_engine_command(EngineCommand *cmd, bool embedded, Window window,
                                     bool full_screen, const char *lock_path)
{
    find_engine_path(cmd->path);
    int n = snprintf(cmd->failure, sizeof cmd->failure, exec_failure_format, cmd->path);
    // snprintf returns the untruncated length, so it is capped at what the buffer holds;
    // "/a/orxeng" gives 6 + 9 + 8 = 23.
    cmd->failure_length = n < 0 ? 0 : static_cast<size_t>(n) < sizeof cmd->failure
                                          ? static_cast<size_t>(n)
                                          : sizeof cmd->failure - 1;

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
    // Embedded with a lock, entries fill indexes 0 to 6 and this null takes 7, the last slot.
    cmd->argv[argc] = nullptr;
}
