/*
 * Fetches a re-embedding command from a root-window property and decides whether it is meant for
 * this process. icc_read checks only the property's type and format and hands over the raw bytes;
 * icc_accept then tests length, code, process id, host address and window, in that order. The
 * addresses it compares with can come from local_ipv4_addresses. No state is kept between calls,
 * and a refusal is a false return with a short reason text.
 */
#include "engine_icc.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <X11/Xatom.h>

const char ICC_PROPERTY_NAME[] = "_TRV_ICC_COMMAND";

namespace {

// Long enough to see that a value is longer than a command.
const long kReadLongs = (ICC_COMMAND_LENGTH + 3) / 4 + 1;

// The caller must have checked that offset + 3 lies inside value. Bytes 34 12 00 00 (hex) give
// 0x1234. Each byte is widened before its shift, so a high top byte cannot overflow an int.
unsigned long little_endian_at(const std::vector<unsigned char> &value, int offset)
{
    return static_cast<unsigned long>(value[offset]) |
           static_cast<unsigned long>(value[offset + 1]) << 8 |
           static_cast<unsigned long>(value[offset + 2]) << 16 |
           static_cast<unsigned long>(value[offset + 3]) << 24;
}

std::string dotted(const unsigned char *address)
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return text;
}

}

std::vector<Ipv4Address> local_ipv4_addresses()
{
    std::vector<Ipv4Address> addresses;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (struct ifaddrs *it = list; it; it = it->ifa_next) {
        // getifaddrs also lists interfaces without an address, with a null ifa_addr.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK))
            continue;
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(it->ifa_addr);
        Ipv4Address address;
        // s_addr is already in network order, so its bytes match the command's without swapping.
        memcpy(address.data(), &in->sin_addr.s_addr, address.size());
        addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

bool icc_read(Display *display, Window root, Atom property, std::vector<unsigned char> *value,
              std::string *reason)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    int status = XGetWindowProperty(display, root, property, 0, kReadLongs, False, AnyPropertyType,
                                    &type, &format, &count, &after, &data);
    if (status != Success) {
        *reason = "unreadable";
        return false;
    }
    bool ok = false;
    if (type == None) {
        *reason = "empty";
    } else if (type != XA_CARDINAL || format != 8) {
        *reason = "type " + std::to_string(type) + " format " + std::to_string(format);
    } else {
        // In format 8, count and after are both bytes: a 30-byte value arrives as 20 read and 10
        // left, and icc_accept refuses it as "length 30".
        value->assign(data, data + count);
        // Bytes beyond what was read still count towards the length.
        if (after > 0)
            value->resize(count + after, 0);
        ok = true;
    }
    if (data)
        XFree(data);
    return ok;
}

bool icc_accept(const std::vector<unsigned char> &value, pid_t self,
                const std::vector<Ipv4Address> &addresses, Window *target, std::string *reason)
{
    // This must come first: the fixed offsets below reach up to index 14.
    if (value.size() != static_cast<size_t>(ICC_COMMAND_LENGTH)) {
        *reason = "length " + std::to_string(value.size());
        return false;
    }
    if (value[ICC_CODE_OFFSET] != ICC_REEMBED_CODE) {
        *reason = "code " + std::to_string(value[ICC_CODE_OFFSET]);
        return false;
    }
    unsigned long pid = little_endian_at(value, ICC_PID_OFFSET);
    if (pid != static_cast<unsigned long>(self)) {
        *reason = "pid " + std::to_string(pid);
        return false;
    }
    const unsigned char *address = &value[ICC_ADDRESS_OFFSET];
    bool ours = addresses.empty();
    for (const Ipv4Address &a : addresses)
        ours = ours || memcmp(a.data(), address, a.size()) == 0;
    if (!ours) {
        *reason = "address " + dotted(address);
        return false;
    }
    unsigned long window = little_endian_at(value, ICC_WINDOW_OFFSET);
    // *target is written only after this last test, so a refusal leaves it untouched.
    if (window == 0) {
        *reason = "window 0";
        return false;
    }
    *target = window;
    return true;
}
