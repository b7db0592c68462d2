// Finding the engine executable and the plug-in library's own directory.
#ifndef NPORX_LOCATE_H
#define NPORX_LOCATE_H

#include <stddef.h>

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
/* The paths the search tries, in its order, as it would try them now,
   joined by ", " into buffer (cut to size). */
void engine_search_places(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
