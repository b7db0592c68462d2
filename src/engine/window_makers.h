// Which process made a window, as the X server tells it through the
// X-Resource extension (version 1.2, QueryClientIds). The questions go out
// with other requests of the caller and are read with their answers, so
// they cost no round trip of their own.
#ifndef NPORX_WINDOW_MAKERS_H
#define NPORX_WINDOW_MAKERS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MakerCheck {
    MAKERS_UNASKED,   /* the extension's answers have not come yet */
    MAKERS_CHECKED,   /* the server names the processes of its clients */
    MAKERS_UNTOLD,    /* it cannot: no extension, before 1.2, or its process
                         ids are not this machine's */
    MAKERS_FAILED,    /* a question failed: no answer can be trusted */
} MakerCheck;

/* A client of the server, named by the id bits its resources carry, and the
   process the server named for it (0: none). */
typedef struct WindowClient {
    uint32_t base;
    uint32_t pid;
} WindowClient;

/* What one search has learnt; zero-filled to begin with. */
typedef struct WindowMakers {
    MakerCheck state;
    uint32_t id_mask; /* the resource id bits of an XID; the rest name the client */
    uint32_t own_base;
    WindowClient *clients; /* the clients asked about, sorted by base */
    size_t count;
    size_t capacity;
    /* sent with the requests being read */
    bool version_sent;
    unsigned version_sequence;
    bool ids_sent;
    unsigned ids_sequence;
} WindowMakers;

/* Asks whether the server has the extension, without waiting. Its answer
   is read by the first makers_ask, which must come after an answer to a
   later request has been read (it is there by then). */
void makers_prefetch(xcb_connection_t *connection);
/* Sends the questions about the clients whose windows are given and that
   have not been asked about yet; the first time also about this
   connection's own client and the searched window's, with the extension's
   version. Send the requests they go along with next, then makers_read. */
void makers_ask(xcb_connection_t *connection, WindowMakers *makers, xcb_window_t searched,
                const xcb_window_t *windows, size_t count);
/* Reads the answers of makers_ask. */
void makers_read(xcb_connection_t *connection, WindowMakers *makers);
/* The process that made the window, as far as the answers tell; 0 when
   they do not. */
uint32_t makers_pid(const WindowMakers *makers, xcb_window_t window);
void makers_release(WindowMakers *makers);

#ifdef __cplusplus
}
#endif

#endif
