// The delaying X relay: one thread, one poll loop over the listening
// sockets and every forwarded connection.
#include "x_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <deque>
#include <list>
#include <vector>

namespace {

const char x_socket_dir[] = "/tmp/.X11-unix";
// Display numbers the relay tries for a display of its own; far above
// those Xvfb -displayfd and desktop sessions pick.
const int first_display = 640;
const int last_display = 999;
const size_t read_size = 64 * 1024;

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A sockaddr_un for a path, or for an abstract name when abstract is set
// (the path then follows a leading zero byte). False when it does not fit.
bool unix_address(const std::string &path, bool abstract, sockaddr_un *address, socklen_t *length)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    if (path.size() + offset + 1 > sizeof address->sun_path)
        return false;
    memcpy(address->sun_path + offset, path.data(), path.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return true;
}

int connect_unix(const std::string &path, bool abstract)
{
    sockaddr_un address;
    socklen_t length;
    if (!unix_address(path, abstract, &address, &length))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_unix(const std::string &path, bool abstract)
{
    sockaddr_un address;
    socklen_t length;
    if (!unix_address(path, abstract, &address, &length))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

// A display lock file whose process has ended.
bool lock_is_stale(const std::string &lock)
{
    char text[32] = {0};
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return false;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    if (pid <= 0 || end == text)
        return false;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

struct Chunk {
    double due;
    std::string bytes;
    size_t sent;
};

// Bytes read from one socket, waiting for their time to be written to the
// other.
struct Direction {
    int from;
    int to;
    std::deque<Chunk> queue;
    bool ended;
};

struct Link {
    Direction up;   // client to server
    Direction down; // server to client
    bool client_spoke;
    bool broken;
};

// Reads what is there; false at the end of the stream or on an error.
bool read_into(Direction &direction, double due, uint64_t *bytes)
{
    char buffer[read_size];
    ssize_t got = read(direction.from, buffer, sizeof buffer);
    if (got > 0) {
        direction.queue.push_back(Chunk{due, std::string(buffer, static_cast<size_t>(got)), 0});
        *bytes += static_cast<uint64_t>(got);
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    direction.ended = true;
    return false;
}

// Writes every chunk whose time has come; false when the peer is gone.
bool write_due(Direction &direction, double now)
{
    while (!direction.queue.empty() && direction.queue.front().due <= now) {
        Chunk &chunk = direction.queue.front();
        ssize_t put = send(direction.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent,
                           MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            return false;
        }
        chunk.sent += static_cast<size_t>(put);
        if (chunk.sent < chunk.bytes.size())
            return true;
        direction.queue.pop_front();
    }
    return true;
}

bool write_blocked(const Direction &direction, double now)
{
    return !direction.queue.empty() && direction.queue.front().due <= now;
}

} // namespace

XRelay::~XRelay() { stop(); }

bool XRelay::listen_at(const std::string &path)
{
    listen_fds_[0] = listen_unix(path, false);
    if (listen_fds_[0] < 0) {
        error_ = "cannot listen at " + path + ": " + strerror(errno);
        return false;
    }
    listen_path_ = path;
    return true;
}

// Takes the first free display number: its abstract name (taken atomically
// by bind), its lock file (created exclusively) and its socket path.
bool XRelay::listen_as_display()
{
    mkdir(x_socket_dir, 01777);
    for (int number = first_display; number <= last_display; number++) {
        std::string path = std::string(x_socket_dir) + "/X" + std::to_string(number);
        std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        int abstract_fd = listen_unix(path, true);
        if (abstract_fd < 0)
            continue;
        int lock_fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (lock_fd < 0 && errno == EEXIST && lock_is_stale(lock)) {
            // Left by a relay or server that died: its abstract name was
            // free, and the process that wrote the lock is gone.
            unlink(lock.c_str());
            unlink(path.c_str());
            lock_fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        }
        if (lock_fd < 0) {
            close(abstract_fd);
            continue;
        }
        char pid_text[16];
        int length = snprintf(pid_text, sizeof pid_text, "%10d\n", static_cast<int>(getpid()));
        if (write(lock_fd, pid_text, static_cast<size_t>(length)) != length) {
            // A lock without its pid still keeps servers away; nothing to do.
        }
        close(lock_fd);
        int path_fd = listen_unix(path, false);
        if (path_fd < 0) {
            unlink(lock.c_str());
            close(abstract_fd);
            continue;
        }
        listen_fds_[0] = path_fd;
        listen_fds_[1] = abstract_fd;
        listen_path_ = path;
        lock_path_ = lock;
        display_name_ = ":" + std::to_string(number);
        return true;
    }
    error_ = "no free display number for the relay";
    return false;
}

bool XRelay::start(const std::string &server, double delay_ms, const std::string &listen_path)
{
    if (thread_.joinable()) {
        error_ = "relay already running";
        return false;
    }
    delay_ms_ = delay_ms;
    if (!server.empty() && server[0] == ':') {
        std::string number = server.substr(1, server.find('.') == std::string::npos ? std::string::npos
                                                                                     : server.find('.') - 1);
        server_path_ = std::string(x_socket_dir) + "/X" + number;
        // Prefer the abstract name, as Xlib does, when the server has one.
        int probe = connect_unix(server_path_, true);
        server_abstract_ = probe >= 0;
        if (probe >= 0)
            close(probe);
    } else {
        server_path_ = server;
        server_abstract_ = false;
    }
    int probe = connect_unix(server_path_, server_abstract_);
    if (probe < 0) {
        error_ = "cannot reach the X server at " + server_path_ + ": " + strerror(errno);
        return false;
    }
    close(probe);

    if (!(listen_path.empty() ? listen_as_display() : listen_at(listen_path)))
        return false;
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        stop();
        return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void XRelay::stop()
{
    if (thread_.joinable()) {
        stopping_ = true;
        char byte = 0;
        if (write(wake_pipe_[1], &byte, 1) != 1) {
            // The pipe is full, so the thread wakes anyway.
        }
        thread_.join();
    }
    for (int &fd : listen_fds_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    for (int &fd : wake_pipe_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (!listen_path_.empty())
        unlink(listen_path_.c_str());
    if (!lock_path_.empty())
        unlink(lock_path_.c_str());
    listen_path_.clear();
    lock_path_.clear();
    display_name_.clear();
}

XRelayCounts XRelay::counts() const
{
    XRelayCounts counts;
    counts.exchanges = exchanges_.load();
    counts.bytes_to_server = bytes_to_server_.load();
    counts.bytes_to_client = bytes_to_client_.load();
    counts.connections = connections_.load();
    return counts;
}

void XRelay::run()
{
    const double delay = delay_ms_ / 1000.0;
    std::list<Link> links;
    std::vector<pollfd> fds;
    std::vector<Link *> owners; // the link of each pollfd past the fixed ones

    while (!stopping_) {
        double now = now_seconds();
        double next_due = -1;
        fds.clear();
        owners.clear();
        fds.push_back(pollfd{wake_pipe_[0], POLLIN, 0});
        for (int fd : listen_fds_)
            fds.push_back(pollfd{fd, static_cast<short>(fd >= 0 ? POLLIN : 0), 0});
        const size_t fixed = fds.size();
        for (Link &link : links) {
            for (Direction *direction : {&link.up, &link.down}) {
                // An ended side stays out of the poll: it would report its
                // hang-up again and again.
                fds.push_back(pollfd{direction->ended ? -1 : direction->from, POLLIN, 0});
                owners.push_back(&link);
                if (write_blocked(*direction, now)) {
                    fds.push_back(pollfd{direction->to, POLLOUT, 0});
                    owners.push_back(&link);
                } else if (!direction->queue.empty()) {
                    double due = direction->queue.front().due;
                    if (next_due < 0 || due < next_due)
                        next_due = due;
                }
            }
        }

        struct timespec timeout;
        struct timespec *timeout_pointer = nullptr;
        if (next_due >= 0) {
            double wait = next_due - now;
            if (wait < 0)
                wait = 0;
            timeout.tv_sec = static_cast<time_t>(wait);
            timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
            timeout_pointer = &timeout;
        }
        if (ppoll(fds.data(), fds.size(), timeout_pointer, nullptr) < 0 && errno != EINTR)
            break;
        if (stopping_)
            break;

        now = now_seconds();
        for (size_t i = 1; i < fixed; i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0)
                continue;
            int server = connect_unix(server_path_, server_abstract_);
            if (server < 0) {
                close(client);
                continue;
            }
            set_nonblocking(server);
            links.push_back(Link{Direction{client, server, {}, false}, Direction{server, client, {}, false}, false,
                                 false});
            connections_++;
        }

        for (size_t i = fixed; i < fds.size(); i++) {
            Link &link = *owners[i - fixed];
            if (link.broken || fds[i].fd < 0 || fds[i].events != POLLIN ||
                !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            uint64_t bytes = 0;
            if (fds[i].fd == link.up.from && !link.up.ended) {
                read_into(link.up, now + delay, &bytes);
                bytes_to_server_ += bytes;
                if (bytes)
                    link.client_spoke = true;
            } else if (fds[i].fd == link.down.from && !link.down.ended) {
                read_into(link.down, now + delay, &bytes);
                bytes_to_client_ += bytes;
                if (bytes && link.client_spoke) {
                    exchanges_++;
                    link.client_spoke = false;
                }
            }
        }

        now = now_seconds();
        for (auto it = links.begin(); it != links.end();) {
            Link &link = *it;
            if (!write_due(link.up, now) || !write_due(link.down, now))
                link.broken = true;
            // A side that has ended and whose last bytes are delivered ends
            // the connection; X has no half-closed connections.
            bool finished = (link.up.ended && link.up.queue.empty()) || (link.down.ended && link.down.queue.empty());
            if (link.broken || finished) {
                close(link.up.from);
                close(link.down.from);
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }

    for (Link &link : links) {
        close(link.up.from);
        close(link.down.from);
    }
}
