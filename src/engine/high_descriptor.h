// Descriptors the plug-in keeps open for long in the browser's table (the
// lock file, an engine's /proc stat file) live at 64 or above. A host may
// have registered an Xt input on a low descriptor and closed that
// descriptor without removing the input; a file opened there would inherit
// it, and a file that always reads as ready would keep the host's event
// loop spinning.
#ifndef NPORX_HIGH_DESCRIPTOR_H
#define NPORX_HIGH_DESCRIPTOR_H

#ifdef __cplusplus
extern "C" {
#endif

enum { HIGH_DESCRIPTOR_LOWEST = 64 };

/* fd moved to HIGH_DESCRIPTOR_LOWEST or above (close-on-exec), the low one
   closed; where no high descriptor is free (or fd is -1) fd itself. */
int moved_high(int fd);

#ifdef __cplusplus
}
#endif

#endif
