// Long-lived descriptors above the low numbers (engine/high_descriptor.h).
#include "engine/high_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" int moved_high(int fd)
{
    if (fd < 0 || fd >= HIGH_DESCRIPTOR_LOWEST)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_DESCRIPTOR_LOWEST);
    if (high < 0)
        return fd;
    close(fd);
    return high;
}
