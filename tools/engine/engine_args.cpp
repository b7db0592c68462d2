#include "engine_args.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

const char ENGINE_USAGE[] =
    "usage: orxeng [-windowID <window id> | -PX_is_FS] [-browserLock <path>] -file <path>";

namespace {

const char kWindowOption[] = "-windowID";
const char kFullScreenOption[] = "-PX_is_FS";
const char kLockOption[] = "-browserLock";
const char kFileOption[] = "-file";
// X resource ids are 32-bit values on the wire.
const unsigned long kLargestWindowId = 0xFFFFFFFFul;

// A window id as strtoul reads it with base 0 (0x1234, 4660, 011064), the
// whole text, non-zero. A leading sign or blank is refused: strtoul would
// turn "-1" into a huge id instead of failing.
bool parse_window_id(const char *text, unsigned long *id)
{
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || value == 0 || value > kLargestWindowId)
        return false;
    *id = value;
    return true;
}

}

bool parse_engine_args(int argc, char **argv, EngineArgs *args, std::string *error)
{
    *args = EngineArgs();
    int i = 1;
    auto is = [&](const char *option) { return i < argc && strcmp(argv[i], option) == 0; };
    // The value after the option at i, when there is one and it is not empty.
    auto value = [&](const char *option, std::string *out) {
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            *error = std::string(option) + " needs a value";
            return false;
        }
        *out = argv[i + 1];
        i += 2;
        return true;
    };

    if (is(kWindowOption)) {
        std::string id;
        if (!value(kWindowOption, &id))
            return false;
        if (!parse_window_id(id.c_str(), &args->window_id)) {
            *error = "bad window id '" + id + "'";
            return false;
        }
    } else if (is(kFullScreenOption)) {
        args->full_screen = true;
        i++;
    }
    if (is(kLockOption) && !value(kLockOption, &args->lock_path))
        return false;
    if (i >= argc) {
        *error = "missing -file <path>";
        return false;
    }
    if (!is(kFileOption)) {
        *error = std::string("unexpected argument '") + argv[i] + "'";
        return false;
    }
    if (!value(kFileOption, &args->file_path))
        return false;
    if (i < argc) {
        *error = std::string("unexpected argument '") + argv[i] + "' after the file";
        return false;
    }
    return true;
}

std::string join_engine_args(int argc, char **argv)
{
    std::string joined;
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            joined += ' ';
        joined += argv[i];
    }
    return joined;
}
