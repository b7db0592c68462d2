// The re-embedding command: asks a running engine, named by this host's
// IPv4 address and its process id, to move its window into another window.
#ifndef NPORX_ICC_H
#define NPORX_ICC_H

#include <X11/Xlib.h>

#include "persistence/atoms.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ICC_COMMAND_SIZE = 15,
    ICC_REEMBED_CODE = 10
};

/* Writes the command for pid and window into the property on root (no
   flush). 0 when nothing was sent (no local address, no atom); otherwise
   XChangeProperty's result. */
int xicc_client_reparent(Display *display, Window root, int pid, Window window);

/* Takes this module's command for pid off the root window once it has done
   its work (the engine's window has turned up in the area, or the area is
   gone). Nothing is sent unless that command is pending; a command another
   process wrote since stays. */
void xicc_withdraw(int pid);
/* The same for the pending command whatever its pid, at shut-down. */
void xicc_withdraw_pending(void);

#ifdef __cplusplus
}
#endif

#endif
