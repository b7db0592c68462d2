// The interfaces of this host as SIOCGIFCONF lists them, filtered to those
// that are up and not loopback. Only interface data is read; nothing is sent.
#include "persistence/interfaces.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "instance/records.h"

enum {
    IFCONF_FIRST_SIZE = 1024,
    IFCONF_GROWTH = 256,
    /* A system that answers EINVAL for ever must not keep the browser
       allocating: far beyond any real interface list. */
    IFCONF_LARGEST_SIZE = 1 << 20,
    DOTTED_SIZE = 16,
    IPV4_SIZE = 4,
    /* Os_getLocalIPAddress results */
    OS_ADDRESS_COPIED = 0,
    OS_NO_ADDRESS = 1,
    OS_BUFFER_TOO_SMALL = 4
};

// Asks for the interface configuration until two answers in a row report
// the same length (a buffer that was too small is filled to its end, so
// only a repeated length proves that everything fitted). The answer's
// buffer goes to *answer; false when the query failed.
static bool read_interface_config(int sock, char **answer, int *length)
{
    char *kept = nullptr;
    int last_length = 0;
    bool have_length = false;
    for (int size = IFCONF_FIRST_SIZE; size <= IFCONF_LARGEST_SIZE; size += IFCONF_GROWTH) {
        char *fresh = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
        if (!fresh)
            break;
        struct ifconf conf;
        memset(&conf, 0, sizeof conf);
        conf.ifc_len = size;
        conf.ifc_buf = fresh;
        if (ioctl(sock, SIOCGIFCONF, &conf) < 0) {
            free(fresh);
            if (errno == EINVAL && !have_length)
                continue;
            break;
        }
        free(kept);
        kept = fresh;
        if (conf.ifc_len == last_length) {
            *answer = kept;
            *length = conf.ifc_len;
            return true;
        }
        have_length = true;
        last_length = conf.ifc_len;
    }
    free(kept);
    return false;
}

static void append_interface(IfInfo *record)
{
    IfInfo **tail = &global_state.interface_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = record;
}

// One record of the answer; kept in the list when the interface is usable.
static void add_interface(int sock, const char *name)
{
    struct ifreq request;
    memset(&request, 0, sizeof request);
    memcpy(request.ifr_name, name, IF_NAME_SIZE);
    if (ioctl(sock, SIOCGIFFLAGS, &request) < 0)
        return;
    int32_t flags = static_cast<int16_t>(request.ifr_flags);
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK))
        return;
    if (ioctl(sock, SIOCGIFADDR, &request) < 0)
        return;
    IfInfo *record = static_cast<IfInfo *>(calloc(1, sizeof(IfInfo)));
    if (!record)
        return;
    memcpy(record->name, name, IF_NAME_SIZE);
    record->flags = flags;
    memcpy(&record->address, &request.ifr_addr, sizeof record->address);
    append_interface(record);
    if (flags & IFF_BROADCAST) {
        if (ioctl(sock, SIOCGIFBRDADDR, &request) == 0)
            memcpy(&record->broadcast, &request.ifr_broadaddr, sizeof record->broadcast);
        else
            record->flags &= ~IFF_BROADCAST;
    }
}

extern "C" IfInfo *GetIfInfo(void)
{
    if (global_state.interface_list)
        return global_state.interface_list;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("socket");
        return nullptr;
    }
    char *answer = nullptr;
    int length = 0;
    if (!read_interface_config(sock, &answer, &length)) {
        close(sock);
        return nullptr;
    }
    /* Aliases (eth0:1) follow their interface under its own name: each
       interface is taken once, from its first record. */
    char previous[IF_NAME_SIZE] = {0};
    size_t records = static_cast<size_t>(length) / sizeof(struct ifreq);
    const struct ifreq *list = reinterpret_cast<const struct ifreq *>(answer);
    for (size_t i = 0; i < records; i++) {
        char name[IF_NAME_SIZE];
        memcpy(name, list[i].ifr_name, IF_NAME_SIZE);
        name[IF_NAME_SIZE - 1] = '\0';
        if (char *colon = strchr(name, ':'))
            *colon = '\0';
        if (strncmp(name, previous, IF_NAME_SIZE) == 0)
            continue;
        memcpy(previous, name, IF_NAME_SIZE);
        add_interface(sock, name);
    }
    free(answer);
    close(sock);
    return global_state.interface_list;
}

extern "C" int GetLocalIPAddress(void *address, int *length)
{
    const IfInfo *first = GetIfInfo();
    if (!first)
        return 0;
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&first->address);
    memcpy(address, &in->sin_addr.s_addr, IPV4_SIZE);
    *length = IPV4_SIZE;
    return 1;
}

extern "C" int Os_getLocalIPAddress(char *buffer, int *size)
{
    struct in_addr address;
    int length = 0;
    if (!GetLocalIPAddress(&address, &length))
        return OS_NO_ADDRESS;
    char text[DOTTED_SIZE];
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        return OS_NO_ADDRESS;
    int needed = static_cast<int>(strlen(text)) + 1;
    if (!buffer || *size < needed) {
        *size = needed;
        return OS_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, text, static_cast<size_t>(needed));
    *size = needed;
    return OS_ADDRESS_COPIED;
}

// The list is kept for the module's life, which ends when the browser
// unloads the library: it goes then, so that no load leaves it behind.
__attribute__((destructor)) static void release_interfaces_at_unload(void)
{
    IfInfo *record = global_state.interface_list;
    global_state.interface_list = nullptr;
    while (record) {
        IfInfo *next = record->next;
        free(record);
        record = next;
    }
}
