// Finding the engine executable once per module life, and the directory the
// browser loaded this library from (read from the process's memory map).
#include "engine/locate.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/file_status.h"
#include "instance/records.h"

// The pattern minus one byte: what must be carried from one read to the next
// so that an occurrence split between two reads is still seen whole.
static const size_t pattern_length = sizeof PLUGIN_FILE_PATTERN - 1;
static const size_t pattern_carry = pattern_length - 1;

// Longest path, terminator not counted, that fits a PATH_BUFFER_SIZE buffer.
static const size_t max_path_length = PATH_BUFFER_SIZE - 1;
// The HOME candidate is held to one character less than the others.
static const size_t max_home_path_length = PATH_BUFFER_SIZE - 2;

// The 2048-byte window plus its terminator: holds the memory-map path, then
// the directory text that plugin_dir_cache points into for the module's life.
static char maps_scan_buffer[MAPS_WINDOW_SIZE + 1];

static const char maps_path_format[] = "/proc/%d/maps";
static const char engine_suffix[] = "/" ENGINE_NAME;
static const char home_engine_suffix[] = "/ORXClient/linuxarm/" ENGINE_NAME;

// The directory text of an occurrence: window holds the (at most 2048) bytes
// that precede it in the file. The path column of its line starts at the
// first "/" after the line's start; null when the line has none before the
// occurrence.
static char *directory_before_occurrence(char *window, size_t length)
{
    window[length] = '\0';
    char *line = static_cast<char *>(memrchr(window, '\n', length));
    char *from = line ? line + 1 : window;
    return static_cast<char *>(memchr(from, '/', length - static_cast<size_t>(from - window)));
}

extern "C" {

// One forward pass over the file with plain reads. The bytes held in `seen`
// always include the MAPS_WINDOW_SIZE bytes before any position still to be
// searched, so the text before the first occurrence is at hand without
// seeking back: /proc regenerates the whole map text on every seek, which
// makes seeking per chunk quadratic in the number of mappings.
char *scan_maps_for_plugin_dir(int fd, char *window)
{
    char seen[2 * MAPS_WINDOW_SIZE + pattern_carry];
    size_t held = 0;     // bytes in seen
    size_t searched = 0; // no occurrence starts before this index

    for (;;) {
        if (searched > MAPS_WINDOW_SIZE) {
            size_t drop = searched - MAPS_WINDOW_SIZE;
            memmove(seen, seen + drop, held - drop);
            held -= drop;
            searched -= drop;
        }
        ssize_t got = read(fd, seen + held, sizeof seen - held);
        if (got <= 0)
            return nullptr;
        held += static_cast<size_t>(got);

        char *hit = static_cast<char *>(
            memmem(seen + searched, held - searched, PLUGIN_FILE_PATTERN, pattern_length));
        if (hit) {
            size_t at = static_cast<size_t>(hit - seen);
            size_t start = at > MAPS_WINDOW_SIZE ? at - MAPS_WINDOW_SIZE : 0;
            memcpy(window, seen + start, at - start);
            return directory_before_occurrence(window, at - start);
        }
        if (held > pattern_carry)
            searched = held - pattern_carry;
    }
}

char *find_plugin_dir(void)
{
    if (global_state.plugin_dir_cache)
        return global_state.plugin_dir_cache;

    maps_scan_buffer[MAPS_WINDOW_SIZE] = '\0';
    snprintf(maps_scan_buffer, sizeof maps_scan_buffer, maps_path_format,
             static_cast<int>(getpid()));
    int fd = open(maps_scan_buffer, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    global_state.plugin_dir_cache = scan_maps_for_plugin_dir(fd, maps_scan_buffer);
    close(fd);
    return global_state.plugin_dir_cache;
}

int is_executable_file(const char *path)
{
    struct stat info;
    if (access(path, X_OK) != 0 || path_status(path, &info) != 0)
        return 0;
    return S_ISREG(info.st_mode) ? 1 : 0;
}

void remember_engine_path(const char *path)
{
    free(global_state.engine_path_cache);
    global_state.engine_path_cache = strdup(path);

    // The directory part with exactly one separator, however many the path
    // repeats; a separator run that starts before the third character gives
    // no directory.
    const char *last = strrchr(path, '/');
    size_t run_start = last ? static_cast<size_t>(last - path) : 0;
    while (run_start > 0 && path[run_start - 1] == '/')
        run_start--;
    global_state.engine_dir_prefix_len =
        (last && run_start >= 2) ? static_cast<int>(run_start + 1) : 0;
}

} // extern "C"

// Composes directory + suffix in buffer when it has at most max_length
// characters (never cut short), and remembers it when it names an
// executable regular file.
static bool try_engine_candidate(char *buffer, const char *directory, const char *suffix,
                                 size_t max_length)
{
    size_t dir_length = strlen(directory);
    size_t suffix_length = strlen(suffix);
    if (dir_length + suffix_length > max_length)
        return false;
    memcpy(buffer, directory, dir_length);
    memcpy(buffer + dir_length, suffix, suffix_length + 1);
    if (!is_executable_file(buffer))
        return false;
    remember_engine_path(buffer);
    return true;
}

enum CandidateDirectory { DIR_OF_PLUGIN, DIR_FROM_ENV, DIR_FIXED };

// The places tried, in order, when ORXROOT is not set at all.
struct EngineLocation {
    CandidateDirectory kind;
    const char *name; // environment variable, or the fixed directory
    const char *suffix;
    size_t max_length;
};

static const EngineLocation default_locations[] = {
    {DIR_OF_PLUGIN, nullptr, engine_suffix, max_path_length},
    {DIR_FROM_ENV, "HOME", home_engine_suffix, max_home_path_length},
    {DIR_FIXED, ENGINE_FIXED_DIR, engine_suffix, max_path_length},
};

static_assert(sizeof default_locations / sizeof default_locations[0] <= ENGINE_PLACES_MAX,
              "every default place fits the list of places searched");

static const char *location_directory(const EngineLocation &location)
{
    switch (location.kind) {
    case DIR_OF_PLUGIN:
        return find_plugin_dir();
    case DIR_FROM_ENV:
        return getenv(location.name);
    case DIR_FIXED:
        return location.name;
    }
    return nullptr;
}

static bool search_engine(char *buffer)
{
    // An explicit engine path is taken as it stands, unchecked.
    const char *explicit_path = getenv("ORX_PLUGIN");
    if (explicit_path && strlen(explicit_path) <= max_path_length) {
        memcpy(buffer, explicit_path, strlen(explicit_path) + 1);
        remember_engine_path(buffer);
        return true;
    }

    // A named installation root is the only place looked at when set.
    const char *root = getenv("ORXROOT");
    if (root)
        return try_engine_candidate(buffer, root, engine_suffix, max_path_length);

    for (const EngineLocation &location : default_locations) {
        const char *directory = location_directory(location);
        if (directory &&
            try_engine_candidate(buffer, directory, location.suffix, location.max_length))
            return true;
    }
    return false;
}

extern "C" void find_engine_path(char *buffer)
{
    if (global_state.engine_path_cache) {
        memcpy(buffer, global_state.engine_path_cache, strlen(global_state.engine_path_cache) + 1);
        return;
    }
    global_state.engine_not_found = 0;
    if (search_engine(buffer))
        return;
    // The bare name is cached like a found path: an engine installed later
    // is seen only after the next start-up. It only names what is missing:
    // it is never executed, since it would run whatever file of that name
    // lies in the browser's working directory.
    memcpy(buffer, ENGINE_NAME, sizeof ENGINE_NAME);
    remember_engine_path(buffer);
    global_state.engine_not_found = 1;
}

extern "C" bool engine_installed(void)
{
    char buffer[PATH_BUFFER_SIZE];
    find_engine_path(buffer);
    return !global_state.engine_not_found;
}

// Adds one candidate to the list; one too long for the search's buffer is
// skipped there, and here.
static void add_place(EngineSearchPlaces *places, const char *directory, const char *suffix,
                      size_t max_length)
{
    if (!directory || strlen(directory) + strlen(suffix) > max_length ||
        places->count == ENGINE_PLACES_MAX)
        return;
    snprintf(places->paths[places->count++], PATH_BUFFER_SIZE, "%s%s", directory, suffix);
}

extern "C" void engine_search_places(EngineSearchPlaces *places)
{
    places->count = 0;
    const char *root = getenv("ORXROOT");
    places->rooted = root != nullptr;
    if (root) {
        add_place(places, root, engine_suffix, max_path_length);
        return;
    }
    for (const EngineLocation &location : default_locations)
        add_place(places, location_directory(location), location.suffix, location.max_length);
}
