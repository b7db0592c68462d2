// Reader of the engine package's version file and the three facts page
// scripts can ask for. The file belongs to the installation, but its bytes
// are taken as they come: any length, no newline, zero bytes, a folder in
// its place. Nothing is cached; every question reads the file again.
#include "engine/install_info.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "browser/identity.h"
#include "engine/locate.h"
#include "instance/records.h"

namespace {

// One piece of a line: at most capacity - 1 bytes, through the newline when
// it comes first. Zero bytes in the file are kept, so the count, not the
// text's length, tells where the piece ends.
struct LinePiece {
    size_t length;
    bool ends_line; // the piece ends with the line's newline
    bool read_error;
};

LinePiece read_piece(FILE *file, char *buffer, size_t capacity)
{
    LinePiece piece = {0, false, false};
    while (piece.length + 1 < capacity) {
        int c = getc(file);
        if (c == EOF) {
            piece.read_error = ferror(file) != 0;
            break;
        }
        buffer[piece.length++] = static_cast<char>(c);
        if (c == '\n') {
            piece.ends_line = true;
            break;
        }
    }
    buffer[piece.length] = '\0';
    return piece;
}

// The version file's path from the cached engine path's folder; false when
// there is no folder or the path does not fit.
bool compose_version_path(char *path)
{
    if (!global_state.engine_path_cache)
        find_engine_path(path);
    const char *engine = global_state.engine_path_cache;
    if (!engine)
        return false;
    int prefix = global_state.engine_dir_prefix_len;
    if (prefix <= 0 || static_cast<size_t>(prefix) > strlen(engine))
        return false;
    int n = snprintf(path, VERSION_PATH_SIZE, "%.*s%s", prefix, engine, VERSION_FILE);
    return n > 0 && n < VERSION_PATH_SIZE;
}

// A decimal integer as "%d" reads it (leading blanks, an optional sign);
// a number outside int's range is not taken.
bool parse_int(const char *text, const char **end, int *value)
{
    char *stop = nullptr;
    errno = 0;
    long n = strtol(text, &stop, 10);
    if (stop == text || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return false;
    *value = static_cast<int>(n);
    *end = stop;
    return true;
}

// major.minor.build with nothing after it, a major above 5, a minor not
// negative and a build of at least 900.
bool is_accepted_version(const char *text)
{
    int major = 0, minor = 0, build = 0;
    const char *p = text;
    if (!parse_int(p, &p, &major) || *p++ != '.')
        return false;
    if (!parse_int(p, &p, &minor) || *p++ != '.')
        return false;
    if (!parse_int(p, &p, &build) || *p != '\0')
        return false;
    return major > 5 && minor >= 0 && build >= 900;
}

struct PackageKind {
    const char *prefix;
    const char *answer;
};

const PackageKind package_kinds[] = {
    {"RPM", "rpm"},
    {"Debian", "deb"},
    {"/", "tgz"},
};

} // namespace

extern "C" {

bool read_version_file(char *answer, const char *key)
{
    answer[0] = '\0';
    char path[VERSION_PATH_SIZE];
    if (!compose_version_path(path))
        return false;
    FILE *file = fopen(path, "r");
    if (!file)
        return false;

    size_t key_length = strlen(key);
    // Only a piece that starts a line is a line: the rest of a line longer
    // than the buffer is skipped, so that no key is taken from its middle.
    bool at_line_start = true;
    for (;;) {
        LinePiece piece = read_piece(file, answer, INSTALL_ANSWER_SIZE);
        if (piece.length == 0 || piece.read_error)
            break;
        bool starts_line = at_line_start;
        at_line_start = piece.ends_line;
        if (!starts_line || piece.length < key_length || memcmp(answer, key, key_length) != 0)
            continue;
        size_t value_length = piece.length - key_length;
        memmove(answer, answer + key_length, value_length);
        answer[value_length] = '\0';
        if (value_length > 0 && answer[value_length - 1] == '\n')
            answer[value_length - 1] = '\0';
        fclose(file);
        return true;
    }
    fclose(file);
    answer[0] = '\0';
    return false;
}

void get_client_version(char *answer)
{
    if (read_version_file(answer, "ID_VERSION=") && is_accepted_version(answer))
        return;
    memcpy(answer, plugin_version, strlen(plugin_version) + 1);
}

void get_client_language(char *answer)
{
    if (!read_version_file(answer, "LANGUAGE="))
        return;
    size_t length = strlen(answer);
    if (!(length == 2 || (length == 1 && answer[0] == '*')))
        answer[0] = '\0';
}

void get_client_package_type(char *answer)
{
    if (!read_version_file(answer, "INFO_FILE="))
        return;
    const char *kind = "";
    for (const PackageKind &row : package_kinds)
        if (strncmp(answer, row.prefix, strlen(row.prefix)) == 0) {
            kind = row.answer;
            break;
        }
    memcpy(answer, kind, strlen(kind) + 1);
}

} // extern "C"
