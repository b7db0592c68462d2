// The re-embedding command: a 15-byte value of the root-window property
// "_TRV_ICC_COMMAND" (CARDINAL, format 8) that asks one engine, named by host
// address and process id, to move its window into another window.
#ifndef ORXENG_ICC_H
#define ORXENG_ICC_H

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include <X11/Xlib.h>

extern const char ICC_PROPERTY_NAME[];

const int ICC_COMMAND_LENGTH = 15;
const int ICC_ADDRESS_OFFSET = 0; // 4 bytes, network order
const int ICC_PID_OFFSET = 6;     // 4 bytes, least significant first
const int ICC_CODE_OFFSET = 10;
const int ICC_WINDOW_OFFSET = 11; // 4 bytes, least significant first
const unsigned char ICC_REEMBED_CODE = 10;

using Ipv4Address = std::array<unsigned char, 4>;

// The IPv4 addresses of the interfaces that are up and not loopback, in
// getifaddrs order; empty when there is none.
std::vector<Ipv4Address> local_ipv4_addresses();

// Reads the property's current value from root without deleting it (other
// engines watch the same property). False with a reason when it is missing or
// not CARDINAL/8.
bool icc_read(Display *display, Window root, Atom property, std::vector<unsigned char> *value,
              std::string *reason);

// True when value is a re-embedding command for the process self on this
// host; the window to move into goes to *target. An empty address list skips
// the address check (the engine cannot tell its own address). False with a
// reason for the log otherwise.
bool icc_accept(const std::vector<unsigned char> &value, pid_t self,
                const std::vector<Ipv4Address> &addresses, Window *target, std::string *reason);

#endif
