// A relay between X clients and an X server with a fixed delay in each
// direction, as a display across a network would add. Benchmarks point
// their clients at the relay and read from it how many request-reply
// exchanges a piece of code cost.
//
// The relay listens on a display of its own (":N", with the socket
// /tmp/.X11-unix/XN and its abstract twin, and the lock file /tmp/.XN-lock
// that keeps X servers off that number) or on a socket path the caller
// names, and forwards every connection made there to the server's Unix
// socket. Each chunk read from one side is held for the delay, then
// written to the other, in order. It runs on a thread of its own until
// stopped or destroyed.
#ifndef NPORX_BENCH_X_RELAY_H
#define NPORX_BENCH_X_RELAY_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct XRelayCounts {
    // Turns from client to server traffic: each time server bytes arrive
    // after client bytes, the client has (at least) sent something and got
    // an answer. On a connection that selects no events this is the number
    // of round trips, the connection set-up included.
    uint64_t exchanges = 0;
    uint64_t bytes_to_server = 0;
    uint64_t bytes_to_client = 0;
    uint64_t connections = 0;
};

class XRelay {
public:
    XRelay() = default;
    ~XRelay();
    XRelay(const XRelay &) = delete;
    XRelay &operator=(const XRelay &) = delete;

    // server: the X server's display name (":5") or the path of its Unix
    // socket. listen_path: where to listen; empty for a new display number.
    // Xlib reaches only display numbers; a path serves clients that connect
    // the socket themselves (xcb_connect_to_fd).
    // Returns false (with the reason in error()) when it cannot listen or
    // the server cannot be reached.
    bool start(const std::string &server, double delay_ms, const std::string &listen_path = "");
    void stop();

    // ":N" when listening as a display of its own, else empty.
    const std::string &display_name() const { return display_name_; }
    // The socket path clients connect to.
    const std::string &listen_path() const { return listen_path_; }
    const std::string &error() const { return error_; }
    double delay_ms() const { return delay_ms_; }
    // Totals over all connections so far.
    XRelayCounts counts() const;

private:
    void run();
    bool listen_as_display();
    bool listen_at(const std::string &path);

    std::string server_path_;
    bool server_abstract_ = false;
    std::string display_name_;
    std::string listen_path_;
    std::string lock_path_;
    std::string error_;
    double delay_ms_ = 0;
    int listen_fds_[2] = {-1, -1};
    int wake_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> exchanges_{0};
    std::atomic<uint64_t> bytes_to_server_{0};
    std::atomic<uint64_t> bytes_to_client_{0};
    std::atomic<uint64_t> connections_{0};
};

#endif
