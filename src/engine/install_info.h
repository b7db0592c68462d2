// Facts about the installed engine package, read from the version file
// "pkginf/Ver.core." of the engine's folder: its version, its language and
// the kind of package it came from.
#ifndef NPORX_INSTALL_INFO_H
#define NPORX_INSTALL_INFO_H

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_FILE "pkginf/Ver.core."
/* Every answer buffer handed to the readers below holds at least this many
   bytes; a line is read in pieces of at most one byte less. */
#define INSTALL_ANSWER_SIZE 2048
#define VERSION_PATH_SIZE 2304

/* Puts the value of the first line that begins with key (which includes its
   "=") into answer, without the line's newline. False, with answer empty,
   when there is no engine folder, no readable file or no such line. */
bool read_version_file(char *answer, const char *key);

/* The installed engine's version, or the plug-in's own when the file gives
   none that is acceptable. */
void get_client_version(char *answer);
/* A two-character language, "*", or the empty text. */
void get_client_language(char *answer);
/* "rpm", "deb", "tgz" or the empty text. */
void get_client_package_type(char *answer);

#ifdef __cplusplus
}
#endif

#endif
