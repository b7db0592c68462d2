// The interface-configuration walk of GetIfInfo, fed the bytes of a
// kernel's answers: this program's ioctl stands in for the kernel's
// while GetIfInfo runs and answers SIOCGIFCONF from an interface table the
// input makes (names of any 16 bytes, aliases, flags, addresses, requests
// that fail, lengths that change between calls, EINVAL before the first
// answer), and SIOCGIFFLAGS, SIOCGIFADDR and SIOCGIFBRDADDR from the same
// table by name. The list built must be the one the walk's rules give for
// the last answer, and the two address functions must agree with it.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "persistence/interfaces.h"
#include "instance/records.h"
#include "support/fuzz_support.h"

namespace {

// One row of the made-up interface table. The name is raw and may fill all its bytes without a
// closing zero, so code that reads it must stay within IFNAMSIZ.
struct FakeInterface {
    char name[IFNAMSIZ];
    int16_t flags;
    bool flags_fail, address_fail, broadcast_fail;
    unsigned char address[4];
    unsigned char broadcast[4];
};

struct FakeKernel {
    bool active = false;
    std::vector<FakeInterface> table;
    size_t einval_left = 0;                // SIOCGIFCONF answers EINVAL this often first
    std::vector<int> odd_lengths;          // then these lengths (bounded by the buffer)
    size_t odd_used = 0;
    bool conf_fails = false;               // then every SIOCGIFCONF fails (not EINVAL)
    std::string last_answer;               // the records of the last answer given
} kernel;

// The first of several entries with one name wins. The fake answers and the expected list both
// look names up here, so duplicates cannot make them disagree.
const FakeInterface *find_interface(const char *name)
{
    for (const FakeInterface &entry : kernel.table)
        if (strncmp(entry.name, name, IFNAMSIZ) == 0)
            return &entry;
    return nullptr;
}

// Fills the whole sockaddr, with port and padding zero, because the checks later compare entire
// address structures with memcmp. The four bytes are already in network order.
void put_address(struct sockaddr *to, const unsigned char *bytes)
{
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    memcpy(&in.sin_addr.s_addr, bytes, 4);
    memcpy(to, &in, sizeof in);
}

int fake_ioctl(unsigned long request, void *arg)
{
    if (request == SIOCGIFCONF) {
        struct ifconf *conf = static_cast<struct ifconf *>(arg);
        // The EINVAL countdown comes before the permanent failure, so an input can have both: some
        // EINVAL answers, then EFAULT for good.
        if (kernel.einval_left > 0) {
            kernel.einval_left--;
            errno = EINVAL;
            return -1;
        }
        if (kernel.conf_fails) {
            errno = EFAULT;
            return -1;
        }
        std::string answer;
        for (const FakeInterface &entry : kernel.table) {
            struct ifreq record;
            memset(&record, 0, sizeof record);
            memcpy(record.ifr_name, entry.name, IFNAMSIZ);
            put_address(&record.ifr_addr, entry.address);
            answer.append(reinterpret_cast<const char *>(&record), sizeof record);
        }
        size_t room = static_cast<size_t>(conf->ifc_len);
        // Only whole records that fit are given. With 40-byte records, three interfaces and a
        // buffer of 100 bytes, min(120, 80) gives 80, which is two records.
        size_t length = std::min(answer.size(), room / sizeof(struct ifreq) * sizeof(struct ifreq));
        // An odd length replaces the honest one and may end inside a record or run past the table.
        // Once the odd lengths are used up, answers are whole records again.
        if (kernel.odd_used < kernel.odd_lengths.size())
            length = std::min(room, static_cast<size_t>(kernel.odd_lengths[kernel.odd_used++]));
        // Grows the answer with zero bytes when an odd length exceeds the table, since the copy
        // below reads length bytes. One 40-byte record with length 100 yields a second record with
        // an empty name and 20 bytes over.
        answer.resize(std::max(answer.size(), length));
        memcpy(conf->ifc_buf, answer.data(), length);
        conf->ifc_len = static_cast<int>(length);
        // Each answer overwrites the one before, so after a retry with another buffer only the
        // final answer counts for the expected list.
        kernel.last_answer.assign(answer.data(), length);
        return 0;
    }
    struct ifreq *query = static_cast<struct ifreq *>(arg);
    const FakeInterface *entry = find_interface(query->ifr_name);
    if (!entry) {
        errno = ENODEV;
        return -1;
    }
    switch (request) {
    case SIOCGIFFLAGS:
        if (entry->flags_fail)
            break;
        query->ifr_flags = entry->flags;
        return 0;
    case SIOCGIFADDR:
        if (entry->address_fail)
            break;
        put_address(&query->ifr_addr, entry->address);
        return 0;
    case SIOCGIFBRDADDR:
        if (entry->broadcast_fail)
            break;
        put_address(&query->ifr_broadaddr, entry->broadcast);
        return 0;
    }
    // Reached by the breaks above, when the entry exists but this request is set to fail for it.
    errno = EADDRNOTAVAIL;
    return -1;
}

// The list the walk's rules give for the last answer.
std::vector<IfInfo> expected_list()
{
    std::vector<IfInfo> list;
    char previous[IF_NAME_SIZE] = {0};
    // The division drops a record cut off at the end: 100 bytes of 40-byte records count as two.
    size_t records = kernel.last_answer.size() / sizeof(struct ifreq);
    for (size_t i = 0; i < records; i++) {
        char name[IF_NAME_SIZE];
        memcpy(name, kernel.last_answer.data() + i * sizeof(struct ifreq), IF_NAME_SIZE);
        name[IF_NAME_SIZE - 1] = '\0';
        if (char *colon = strchr(name, ':'))
            *colon = '\0';
        // Only neighbours are merged: "eth0", "eth0:1" gives one entry, but "eth0", "eth1",
        // "eth0:1" tries eth0 twice. As previous starts empty, a leading record without a name is
        // skipped too.
        if (strncmp(name, previous, IF_NAME_SIZE) == 0)
            continue;
        memcpy(previous, name, IF_NAME_SIZE);
        // The lookup uses the name without its alias suffix, so a lone "eth0:1" in the table finds
        // nothing and is left out.
        const FakeInterface *entry = find_interface(name);
        if (!entry || entry->flags_fail)
            continue;
        int32_t flags = entry->flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || entry->address_fail)
            continue;
        IfInfo record;
        memset(&record, 0, sizeof record);
        memcpy(record.name, name, IF_NAME_SIZE);
        put_address(&record.address, entry->address);
        // A broadcast address that cannot be had clears the flag as well, and the field keeps the
        // zeros from memset.
        if ((flags & IFF_BROADCAST) && !entry->broadcast_fail)
            put_address(&record.broadcast, entry->broadcast);
        else
            flags &= ~IFF_BROADCAST;
        record.flags = flags;
        list.push_back(record);
    }
    return list;
}

// Frees the cached list and clears its head, so that neither the next input nor a later call sees
// freed records.
void forget_list()
{
    for (IfInfo *record = global_state.interface_list; record;) {
        IfInfo *next = record->next;
        free(record);
        record = next;
    }
    global_state.interface_list = nullptr;
}

} // namespace

// The kernel's ioctl for everything else, also while the walk runs.
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    // Other requests, and these four while active is false, go on to the real kernel.
    bool interface_request = request == SIOCGIFCONF || request == SIOCGIFFLAGS ||
                             request == SIOCGIFADDR || request == SIOCGIFBRDADDR;
    if (kernel.active && interface_request)
        return fake_ioctl(request, arg);
    // Goes through syscall because calling ioctl here would enter this same function again.
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzBytes in{data, size};
    kernel = FakeKernel();
    kernel.einval_left = in.below(8);
    kernel.odd_lengths.resize(in.below(4));
    for (int &length : kernel.odd_lengths)
        length = static_cast<int>(in.below(2048));
    kernel.conf_fails = in.byte() == 0xFF;
    size_t interfaces = in.below(48);
    for (size_t i = 0; i < interfaces && !in.empty(); i++) {
        FakeInterface entry;
        memset(&entry, 0, sizeof entry);
        std::string name = in.take(in.below(IFNAMSIZ + 1));
        memcpy(entry.name, name.data(), name.size());
        entry.flags = static_cast<int16_t>(in.byte() | in.byte() << 8);
        uint8_t failures = in.byte();
        // One byte holds three independent failures: 5, for example, fails the flags and broadcast
        // requests but not the address.
        entry.flags_fail = failures & 1;
        entry.address_fail = failures & 2;
        entry.broadcast_fail = failures & 4;
        for (unsigned char &byte : entry.address)
            byte = in.byte();
        for (unsigned char &byte : entry.broadcast)
            byte = in.byte();
        kernel.table.push_back(entry);
    }
    int capacity = static_cast<int>(in.below(20));

    // Global state outlives a run, so it is reset first; otherwise the result would depend on
    // earlier inputs.
    forget_list();
    global_state.local_address[0] = 0;
    kernel.active = true;
    IfInfo *list = GetIfInfo();
    kernel.active = false;

    // Must follow GetIfInfo, whose requests record the last answer, and precede the address
    // functions, which may ask again and overwrite it.
    std::vector<IfInfo> expected = expected_list(); // empty when no answer was given
    size_t count = 0;
    for (const IfInfo *record = list; record; record = record->next, count++) {
        // Guards the index below against a list that is too long; the count check after the loop
        // catches one that is too short.
        FUZZ_CHECK(count < expected.size(), "more than the %zu interfaces expected", expected.size());
        const IfInfo &want = expected[count];
        FUZZ_CHECK(memcmp(record->name, want.name, IF_NAME_SIZE) == 0, "interface %zu named \"%.16s\"",
                   count, record->name);
        FUZZ_CHECK(record->flags == want.flags, "interface %zu: flags %#x, expected %#x", count,
                   static_cast<unsigned>(record->flags), static_cast<unsigned>(want.flags));
        FUZZ_CHECK(memcmp(&record->address, &want.address, sizeof want.address) == 0 &&
                       memcmp(&record->broadcast, &want.broadcast, sizeof want.broadcast) == 0,
                   "interface %zu: addresses differ", count);
    }
    FUZZ_CHECK(count == expected.size(), "%zu interfaces, %zu expected", count, expected.size());

    // The address functions answer from the cached list; without one they
    // ask the same kernel again.
    kernel.active = true;
    unsigned char address[4];
    int length = 0;
    int got = GetLocalIPAddress(address, &length);
    // Read again because an empty first result lets this call query anew, and with the EINVAL
    // answers or odd lengths used up it may now succeed.
    list = global_state.interface_list;
    FUZZ_CHECK(got == (list ? 1 : 0), "GetLocalIPAddress gave %d", got);
    if (list)
        FUZZ_CHECK(length == 4 &&
                       memcmp(address, &reinterpret_cast<sockaddr_in *>(&list->address)->sin_addr, 4) == 0,
                   "GetLocalIPAddress gave another address than the first interface's");
    // The extra byte keeps buffer[0] valid at capacity 0, and the 'x' filling shows whether a call
    // that reports too little room wrote anything.
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, 'x');
    int buffer_size = capacity;
    // Capacity 0 passes a null buffer, which asks for the size alone. buffer_size carries the
    // capacity in and the needed size out.
    int result = Os_getLocalIPAddress(capacity ? buffer.data() : nullptr, &buffer_size);
    kernel.active = false;
    FUZZ_CHECK(!list || list == global_state.interface_list, "a list found was replaced");
    list = global_state.interface_list; // a failed query is tried again
    // Refreshes the address, since the list may have been built only by the second function.
    if (list)
        memcpy(address, &reinterpret_cast<sockaddr_in *>(&list->address)->sin_addr, 4);
    if (!list) {
        FUZZ_CHECK(result == 1 && buffer_size == capacity, "no address: %d, size %d", result, buffer_size);
    } else {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, address, text, sizeof text);
        int needed = static_cast<int>(strlen(text)) + 1;
        FUZZ_CHECK(buffer_size == needed, "size %d, %d needed", buffer_size, needed);
        if (capacity && capacity >= needed)
            FUZZ_CHECK(result == 0 && strcmp(buffer.data(), text) == 0, "copied: %d \"%s\"", result,
                       buffer.data());
        else
            FUZZ_CHECK(result == 4 && buffer[0] == 'x', "too small: %d", result);
    }
    forget_list();
    return 0;
}
