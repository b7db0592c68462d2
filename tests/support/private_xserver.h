// An Xvfb of the test's own, for tests whose clicks or window positions must
// not meet those of other tests running at the same time on the shared one.
// The server ends with the process that started it, even one killed: make
// it on a thread that outlives it (the test's own), since the kernel tells
// the server when that thread ends.
#ifndef NPORX_PRIVATE_XSERVER_H
#define NPORX_PRIVATE_XSERVER_H

#include <string>
#include <vector>

#include <sys/types.h>

class PrivateXServer {
public:
    // Starts "Xvfb -displayfd" with one screen of the given geometry and
    // waits (at most a few seconds) until it accepts connections. options
    // go to Xvfb as well ("-extension", "X-Resource" turns that one off).
    explicit PrivateXServer(const std::string &screen = "1024x768x24",
                            const std::vector<std::string> &options = {});
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    bool ok() const { return !name_.empty(); }
    // ":N", for DISPLAY.
    const std::string &name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

#endif
