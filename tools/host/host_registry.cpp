// Prints the session registry that the plug-in's browser processes leave on
// the root window between them: the lock-file path and the entries, decoded
// (64-byte path, then 12-byte entries: instance id, engine pid, checksum, in
// host byte order). Reading does not remove the property.
#include <stdint.h>
#include <string.h>

#include <string>

#include <X11/Xatom.h>

#include "host_session.h"

static constexpr long HOST_REGISTRY_READ_LONGS = 0x100000;
static constexpr unsigned long HOST_REGISTRY_PATH_SIZE = 64;
static constexpr unsigned long HOST_REGISTRY_ENTRY_SIZE = 12;

void host_print_registry(HostSession *s)
{
    Atom atom = XInternAtom(s->display, "_TRV_PLUGIN_DATA", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(s->display, DefaultRootWindow(s->display), atom, 0,
                           HOST_REGISTRY_READ_LONGS, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success || type == None) {
        host_say("registry: none");
        if (data)
            XFree(data);
        return;
    }
    unsigned long size = items * static_cast<unsigned long>(format / 8);
    unsigned long entries = size > HOST_REGISTRY_PATH_SIZE
                                ? (size - HOST_REGISTRY_PATH_SIZE) / HOST_REGISTRY_ENTRY_SIZE
                                : 0;
    if (type != XA_CARDINAL || format != 8 || after != 0 || size <= HOST_REGISTRY_PATH_SIZE ||
        size != HOST_REGISTRY_PATH_SIZE + entries * HOST_REGISTRY_ENTRY_SIZE) {
        host_say("registry: malformed type %lu format %d bytes %lu", type, format, size + after);
    } else {
        std::string path(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), HOST_REGISTRY_PATH_SIZE));
        host_say("registry: path \"%s\" entries %lu", path.c_str(), entries);
        for (unsigned long k = 0; k < entries; k++) {
            int32_t words[3];
            memcpy(words, data + HOST_REGISTRY_PATH_SIZE + k * HOST_REGISTRY_ENTRY_SIZE, sizeof words);
            host_say("registry: entry %lu instance %d pid %d checksum 0x%08x", k, words[0], words[1],
                     static_cast<uint32_t>(words[2]));
        }
    }
    if (data)
        XFree(data);
}
