// Finding the engine executable and the plug-in library's own directory.
#ifndef NPORX_LOCATE_H
#define NPORX_LOCATE_H

#include <stddef.h>

#include "instance/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENGINE_NAME "orxeng"
#define ENGINE_FIXED_DIR "/usr/lib/ORXClient"
#define PLUGIN_FILE_PATTERN "/nporx.so"
#define MAPS_WINDOW_SIZE 2048

/* Directory of the loaded plug-in library, without a trailing separator;
   cached after the first success, null when the memory map does not name it. */
char *find_plugin_dir(void);

/* The directory scan over an open memory-map file: finds the first
   occurrence of "/nporx.so" and returns the path column of its line up to it,
   taken from the 2048 bytes before the occurrence. Reads the file forward
   once. The result points into window, which must hold
   MAPS_WINDOW_SIZE + 1 bytes; null when there is no such directory. */
char *scan_maps_for_plugin_dir(int fd, char *window);

int is_executable_file(const char *path);
void remember_engine_path(const char *path);
/* Writes the engine path into buffer (at least 2048 bytes); searches and
   caches on the first call. */
void find_engine_path(char *buffer);
/* False when the search found no engine and the path is only the bare
   name; nothing is started or read relative to the working directory. */
bool engine_installed(void);
enum { ENGINE_PLACES_MAX = 3 };
/* The paths the search tries when no engine path is given outright, in its
   order, as it would try them now. */
typedef struct {
    char paths[ENGINE_PLACES_MAX][PATH_BUFFER_SIZE];
    size_t count;
    bool rooted; /* ORXROOT is set: its folder is the one place looked at */
} EngineSearchPlaces;
void engine_search_places(EngineSearchPlaces *places);

#ifdef __cplusplus
}
#endif

#endif
