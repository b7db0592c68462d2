// The engine's command line, exactly as the plug-in builds it:
//   [-windowID <id> | -PX_is_FS] [-browserLock <path>] -file <path>
#ifndef ORXENG_ARGS_H
#define ORXENG_ARGS_H

#include <string>

struct EngineArgs {
    unsigned long window_id = 0; // parent window; 0 without -windowID
    bool full_screen = false;    // -PX_is_FS
    std::string lock_path;       // empty without -browserLock
    std::string file_path;
};

extern const char ENGINE_USAGE[];

// True when argv (argv[0] is the program) is a complete command line; false
// with a one-line reason in *error otherwise.
bool parse_engine_args(int argc, char **argv, EngineArgs *args, std::string *error);

// The arguments after argv[0] joined by single blanks, for the start line.
std::string join_engine_args(int argc, char **argv);

#endif
