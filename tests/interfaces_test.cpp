// The interface query behind the local address, on real interfaces: each
// case builds a network namespace of its own (loopback, dummy interfaces
// named eth0 and eth1, an alias eth0:1) and asks a fresh copy of the
// plug-in there. The query only reads interface data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "npbrowser.h"
#include "persistence/interfaces.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

using Commands = std::vector<std::vector<std::string>>;
using GetIfInfoFn = IfInfo *(*)();
using GetLocalFn = int (*)(void *, int *);
using OsGetLocalFn = int (*)(char *, int *);

// The exported functions of a fresh copy, loaded in the namespace's child.
struct Query {
    LoadedPlugin plugin;
    GetIfInfoFn get_if_info = nullptr;
    GetLocalFn get_local = nullptr;
    OsGetLocalFn os_get_local = nullptr;
    std::string error;

    Query()
    {
        // On a failed load the constructor stops here with error set and the three pointers still
        // null, so a caller has to look at error before it calls through them.
        if (!plugin_load_copy(&plugin, nporx_so_path(), &error))
            return;
        get_if_info = reinterpret_cast<GetIfInfoFn>(plugin_symbol(&plugin, "GetIfInfo"));
        get_local = reinterpret_cast<GetLocalFn>(plugin_symbol(&plugin, "GetLocalIPAddress"));
        os_get_local = reinterpret_cast<OsGetLocalFn>(plugin_symbol(&plugin, "Os_getLocalIPAddress"));
        // One missing export is enough to set error, so an empty error means that all three
        // pointers can be called.
        if (!get_if_info || !get_local || !os_get_local)
            error = "a query function is not exported";
    }
    // The library stays loaded for as long as the Query lives. The lists it returns are turned
    // into strings before that, so nothing that leaves the child points into it.
    ~Query() { plugin_unload(&plugin); }
};

std::string dotted(const struct sockaddr &address)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr, text, sizeof text);
    return text;
}

// "eth0 10.1.2.3 brd 10.1.2.255, eth1 10.9.9.9" or "none".
std::string describe(const IfInfo *list)
{
    if (!list)
        return "none";
    std::string text;
    for (const IfInfo *it = list; it; it = it->next) {
        text += text.empty() ? "" : ", ";
        text += std::string(it->name) + " " + dotted(it->address);
        // Interfaces that are down or loopback should not be listed at all. The mark goes into the
        // text so that the comparison with the expected string fails and shows which entry was
        // wrong.
        if (!(it->flags & IFF_UP) || (it->flags & IFF_LOOPBACK))
            text += " bad-flags";
        if (it->flags & IFF_BROADCAST)
            text += " brd " + dotted(it->broadcast);
    }
    return text;
}

// A load error takes the place of the list, so it turns up in the test's comparison as an
// unexpected text instead of a call through a null pointer.
std::string list_in_namespace(Query &q) { return q.error.empty() ? describe(q.get_if_info()) : q.error; }

void expect_ran(const NetnsResult &r)
{
    EXPECT_TRUE(r.failure.empty()) << r.failure;
}

// This has to be a macro: GTEST_SKIP returns from the function it is written in, which must be the
// test itself. Inside a loop over cases it therefore ends the whole test, not just one case.
#define SKIP_WITHOUT_NAMESPACES(result)                                                             \
    do {                                                                                           \
        if (!(result).skip_reason.empty())                                                         \
            GTEST_SKIP() << (result).skip_reason;                                                  \
    } while (0)

// Gives the argument lists in the order they must run: the link has to exist before it can get an
// address. A new link is down, so with up = false the final command is simply left out.
Commands up_interface(const std::string &name, const std::string &address, bool up = true)
{
    Commands c = {{"link", "add", name, "type", "dummy"}, {"addr", "add", address, "dev", name}};
    if (up)
        c.push_back({"link", "set", name, "up"});
    return c;
}

// Keeps the order of the parts, which matters because an alias can only be added after the part
// that creates its device.
Commands join(std::initializer_list<Commands> parts)
{
    Commands all;
    for (const Commands &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Loopback starts out down in a new network namespace, so a test that wants it up has to say so.
const std::vector<std::string> kLoopbackUp = {"link", "set", "lo", "up"};

} // namespace

TEST(InterfaceQuery, ListsTheUsableInterfacesOnceEachInTheSystemsOrder)
{
    // The label makes this a second address on eth0 under the name eth0:1, not a device of its
    // own. The expected lists show eth0 once and leave the alias out.
    const std::vector<std::string> alias = {"addr", "add", "10.1.2.4/24", "dev", "eth0", "label",
                                            "eth0:1"};
    struct Case {
        const char *what;
        Commands setup;
        std::string expected;
    } cases[] = {
        {"only loopback, up", {kLoopbackUp}, "none"},
        {"eth0, its alias eth0:1 and eth1, all up",
         join({up_interface("eth0", "10.1.2.3/24"), {alias},
               up_interface("eth1", "10.9.9.9/16"), {kLoopbackUp}}),
         "eth0 10.1.2.3 brd 0.0.0.0, eth1 10.9.9.9 brd 0.0.0.0"},
        {"a down eth0 with its alias, then eth1 up",
         join({up_interface("eth0", "10.1.2.3/24", false), {alias},
               up_interface("eth1", "10.9.9.9/16")}),
         "eth1 10.9.9.9 brd 0.0.0.0"},
        {"a down eth0 with its alias alone",
         join({up_interface("eth0", "10.1.2.3/24", false), {alias}}), "none"},
        {"a broadcast address",
         {{"link", "add", "eth0", "type", "dummy"},
          {"addr", "add", "10.1.2.3/24", "broadcast", "10.1.2.255", "dev", "eth0"},
          {"link", "set", "eth0", "up"}},
         "eth0 10.1.2.3 brd 10.1.2.255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new namespace and loads the plug-in there, so a list cached in one case
        // cannot answer the next.
        NetnsResult r = run_in_netns(c.setup, [] {
            Query q;
            return list_in_namespace(q);
        });
        SKIP_WITHOUT_NAMESPACES(r);
        expect_ran(r);
        EXPECT_EQ(r.output, c.expected);
    }
}

// A list once found is kept: interfaces added later are not seen. A query
// that found nothing is asked again.
TEST(InterfaceQuery, AFoundListIsCachedAnEmptyOneAskedAgain)
{
    NetnsResult r = run_in_netns({kLoopbackUp}, [] {
        Query q;
        if (!q.error.empty())
            return q.error;
        // This query has to come before any interface is added: it produces the empty result that
        // must not be cached.
        std::string text = describe(q.get_if_info());
        for (const Commands &step : {up_interface("eth0", "10.1.2.3/24"),
                                     up_interface("eth1", "10.9.9.9/16")}) {
            for (const std::vector<std::string> &command : step)
                if (!netns_ip(command))
                    return std::string("setup failed");
            // Comparing the pointers of two calls tells a kept list from one rebuilt with the same
            // contents. In the second round eth1 is up too, yet the text must still name eth0
            // alone.
            IfInfo *first = q.get_if_info();
            text += " | " + describe(first) + (first == q.get_if_info() ? " same" : " moved");
        }
        return text;
    });
    SKIP_WITHOUT_NAMESPACES(r);
    expect_ran(r);
    EXPECT_EQ(r.output, "none | eth0 10.1.2.3 brd 0.0.0.0 same | eth0 10.1.2.3 brd 0.0.0.0 same");
}

TEST(InterfaceQuery, LocalAddressInBytesAndAsDottedText)
{
    NetnsResult r = run_in_netns(up_interface("eth0", "192.168.100.200/24"), [] {
        Query q;
        if (!q.error.empty())
            return q.error;
        std::string text;
        unsigned char address[8];
        // The filling shows where writing stops: bytes 0 to 3 become the address, and byte 4 must
        // still print as ee.
        memset(address, 0xEE, sizeof address);
        int length = 0;
        int found = q.get_local(address, &length);
        char bytes[64];
        snprintf(bytes, sizeof bytes, "get %d len %d %u.%u.%u.%u %02x", found, length, address[0],
                 address[1], address[2], address[3], address[4]);
        text += bytes;

        struct {
            int capacity;
            bool null_buffer;
        } calls[] = {{16, false}, {15, false}, {64, true}};
        for (const auto &call : calls) {
            char buffer[32];
            memset(buffer, 'x', sizeof buffer);
            int size = call.capacity;
            int result = q.os_get_local(call.null_buffer ? nullptr : buffer, &size);
            // A dotted address cannot begin with 'x', so an 'x' still in front means that the
            // buffer was not written.
            std::string shown = buffer[0] == 'x' ? "untouched" : std::string(buffer);
            text += " | os " + std::to_string(call.capacity) + (call.null_buffer ? " null" : "") +
                    " -> " + std::to_string(result) + " size " + std::to_string(size) + " " + shown;
        }
        return text;
    });
    SKIP_WITHOUT_NAMESPACES(r);
    expect_ran(r);
    EXPECT_EQ(r.output, "get 1 len 4 192.168.100.200 ee"
                        " | os 16 -> 0 size 16 192.168.100.200"
                        " | os 15 -> 4 size 16 untouched"
                        " | os 64 null -> 4 size 16 untouched");
}

TEST(InterfaceQuery, WithoutAUsableInterfaceThereIsNoAddress)
{
    NetnsResult r = run_in_netns({kLoopbackUp}, [] {
        Query q;
        if (!q.error.empty())
            return q.error;
        // The address, the length and the buffer start with recognisable values, because a query
        // that finds nothing must leave all of them as they were.
        unsigned char address[4] = {1, 2, 3, 4};
        int length = -7;
        int found = q.get_local(address, &length);
        char buffer[32] = "untouched";
        int size = 32;
        int result = q.os_get_local(buffer, &size);
        char text[128];
        snprintf(text, sizeof text, "get %d len %d %u.%u.%u.%u | os %d size %d %s", found, length,
                 address[0], address[1], address[2], address[3], result, size, buffer);
        return std::string(text);
    });
    SKIP_WITHOUT_NAMESPACES(r);
    expect_ran(r);
    EXPECT_EQ(r.output, "get 0 len -7 1.2.3.4 | os 1 size 32 untouched");
}
