// The network-interface query behind the local IPv4 address that the
// re-embedding command carries.
#ifndef NPORX_INTERFACES_H
#define NPORX_INTERFACES_H

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IF_NAME_SIZE 16

/* One usable interface (up, not loopback), zero-filled when made. */
typedef struct IfInfo {
    char name[IF_NAME_SIZE]; /* without an alias suffix such as ":1" */
    int32_t flags;           /* SIOCGIFFLAGS; IFF_BROADCAST cleared when its address failed */
    struct sockaddr address;
    struct sockaddr broadcast; /* zero unless IFF_BROADCAST */
    struct IfInfo *next;
} IfInfo;

/* The module's cached list, in the order the system reports the
   interfaces; null when none is usable or the query failed (tried again on
   the next call). Callers must not free it. */
IfInfo *GetIfInfo(void);

/* The first usable interface's IPv4 address, 4 bytes in network order:
   1 with *length set to 4; 0 (nothing written) when there is none. */
int GetLocalIPAddress(void *address, int *length);

/* The local address as dotted text. *size holds the buffer's capacity on
   entry and the text's length plus its NUL on return. 0: copied; 1: no
   local address (*size unchanged); 4: buffer null or too small. */
int Os_getLocalIPAddress(char *buffer, int *size);

#ifdef __cplusplus
}
#endif

#endif
