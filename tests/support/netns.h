// Network namespaces of a test's own, for the interface query: a child
// process unshares its network namespace (which holds only a loopback
// interface, down), builds interfaces there with iproute2 and runs a body
// whose text result comes back to the test. Nothing sends a packet.
#ifndef NPORX_NETNS_H
#define NPORX_NETNS_H

#include <functional>
#include <string>
#include <vector>

struct NetnsResult {
    bool ran = false;        // the body ran in a namespace of its own
    std::string skip_reason; // why not, when namespaces cannot be made here
    std::string failure;     // a setup command that failed
    std::string output;      // what the body returned
};

// Runs `ip ARGS...` in the current namespace; true on success. A link of
// type dummy falls back to a bridge (also an Ethernet-like interface with
// broadcast) where the kernel has no dummy driver.
bool netns_ip(const std::vector<std::string> &args);

// In a child process: a new network namespace, then each setup command
// (arguments of `ip`), then the body. The body runs only there and may call
// netns_ip itself.
NetnsResult run_in_netns(const std::vector<std::vector<std::string>> &setup,
                         const std::function<std::string()> &body);

#endif
