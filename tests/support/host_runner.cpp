#include "support/host_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <unistd.h>

#include <sstream>

#include "support/test_env.h"

// After SIGTERM on a timeout, how long the host gets before SIGKILL.
static constexpr int HOST_KILL_GRACE_MS = 2000;
// The longest a poll sleeps, so also about how late a silent host's end or a passed deadline is
// noticed.
static constexpr int HOST_POLL_MS = 50;

extern char **environ;

std::vector<std::string> HostResult::starting(const std::string &prefix) const
{
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

// A negative start counts as 0 and one past the end gives -1. To go on to the next match, pass the
// last result plus one.
int HostResult::find(const std::string &line, int from) const
{
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < lines.size(); i++)
        if (lines[i] == line)
            return static_cast<int>(i);
    return -1;
}

int HostResult::find_prefix(const std::string &prefix, int from) const
{
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < lines.size(); i++)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

std::string HostResult::transcript() const
{
    std::ostringstream text;
    text << "exit " << exit_code << " signal " << term_signal << (timed_out ? " (timed out)" : "")
         << "\n--- stdout\n" << out << "--- stderr\n" << err;
    return text.str();
}

std::vector<std::string> host_command()
{
    std::vector<std::string> command = nporx_host_emulator();
    command.push_back(nporx_host_path());
    return command;
}

std::vector<std::pair<std::string, std::string>> host_engine_env()
{
    std::string engine = nporx_engine_path();
    std::string::size_type slash = engine.rfind('/');
    // "/opt/x/orxeng" gives "/opt/x"; a bare file name gives the current folder.
    return {{"ORXROOT", slash == std::string::npos ? "." : engine.substr(0, slash)}};
}

HostRun plugin_host_run(std::vector<std::string> args, const std::string &display,
                        const std::string &home, const std::string &engine_log)
{
    HostRun run;
    run.args = std::move(args);
    run.args.push_back(nporx_so_path());
    run.env = host_engine_env();
    run.env.push_back({"DISPLAY", display});
    run.env.push_back({"HOME", home});
    run.env.push_back({"ORXENG_LOG", engine_log});
    return run;
}

static int64_t now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Takes what the pipe holds now and returns when it is empty (EAGAIN) or at its end. The
// descriptor must be non-blocking: an engine left running can hold the write end open, and a
// blocking read would then wait for it.
static void drain(int fd, std::string *into)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            into->append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

// Why a program cannot be started as the host runs it: empty when it is
// an executable file (a bare name is looked for along PATH, as posix_spawnp
// does).
static std::string cannot_run(const std::string &program)
{
    if (program.empty())
        return "no program named (this build has no host)";
    std::vector<std::string> candidates;
    const char *path = getenv("PATH");
    if (program.find('/') != std::string::npos || !path) {
        candidates.push_back(program);
    } else {
        std::istringstream folders(path);
        for (std::string folder; std::getline(folders, folder, ':');)
            candidates.push_back((folder.empty() ? "." : folder) + "/" + program);
    }
    for (const std::string &candidate : candidates)
        if (access(candidate.c_str(), X_OK) == 0)
            return "";
    return program + ": " + strerror(access(candidates[0].c_str(), F_OK) == 0 ? EACCES : ENOENT);
}

RunningHost::RunningHost(const HostRun &run)
{
    std::vector<std::string> words = host_command();
    for (const std::string &program : {words.front(), nporx_host_path()})
        if (std::string why = cannot_run(program); !why.empty()) {
            result_.err = "cannot start the host (" + why + ")\n";
            return;
        }
    command_ = words;
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // posix_spawn rather than fork: under qemu-arm with the cross
    // toolchain's C library a forked child crashes before it can exec.
    std::vector<std::string> env_text;
    for (char **entry = environ; *entry; entry++) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto &change : run.env)
            replaced = replaced || change.first == name;
        for (const std::string &gone : run.unset_env)
            replaced = replaced || gone == name;
        if (!replaced)
            env_text.push_back(text);
    }
    for (const auto &change : run.env)
        env_text.push_back(change.first + "=" + change.second);
    std::vector<char *> envp;
    for (std::string &text : env_text)
        envp.push_back(const_cast<char *>(text.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (failed) {
        close(out[0]);
        close(err[0]);
        pid_ = -1;
        result_.err = std::string("cannot start ") + argv[0] + ": " + strerror(failed);
        return;
    }
    result_.started = true;
    ended_ = false;
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
    deadline_ = now_ms() + run.timeout_ms;
}

RunningHost::~RunningHost()
{
    if (!ended_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

// Engines the host leaves running inherit its output, so the end of the
// host, not the end of the pipes, ends the reading.
void RunningHost::pump(int wait_ms)
{
    if (ended_)
        return;
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    poll(fds, 2, wait_ms);
    drain(out_, &result_.out);
    drain(err_, &result_.err);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        drain(out_, &result_.out);
        drain(err_, &result_.err);
        if (WIFEXITED(status))
            result_.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result_.term_signal = WTERMSIG(status);
        note_failed_exec();
    } else {
        int64_t now = now_ms();
        if (!result_.timed_out && now >= deadline_) {
            result_.timed_out = true;
            kill(pid_, SIGTERM);
            kill_at_ = now + HOST_KILL_GRACE_MS;
        } else if (kill_at_ >= 0 && now >= kill_at_) {
            kill(pid_, SIGKILL);
            kill_at_ = -1;
        }
    }
    split_lines();
}

// posix_spawn's child ends with 127 when its exec fails, and under an
// emulator the parent is not told: a host that ends so without a word was
// never run. (The host itself exits with 0, 1 or 2.)
void RunningHost::note_failed_exec()
{
    if (result_.exit_code != 127 || !result_.out.empty() || !result_.err.empty())
        return;
    std::string command;
    for (const std::string &word : command_)
        command += (command.empty() ? "" : " ") + word;
    result_.err = "the host was not run: \"" + command +
                  "\" ended with status 127 before it wrote anything, as a program that cannot be "
                  "executed here does (a program of another architecture needs "
                  "NPORX_HOST_EMULATOR)\n";
}

void RunningHost::split_lines()
{
    std::string::size_type newline;
    while ((newline = result_.out.find('\n', split_)) != std::string::npos) {
        result_.lines.push_back(result_.out.substr(split_, newline - split_));
        split_ = newline + 1;
    }
    // The last line of a host that has ended may lack its newline.
    if (ended_ && split_ < result_.out.size()) {
        result_.lines.push_back(result_.out.substr(split_));
        split_ = result_.out.size();
    }
}

const std::vector<std::string> &RunningHost::lines()
{
    pump(0);
    return result_.lines;
}

std::string RunningHost::wait_for_line(const std::string &prefix, int timeout_ms, size_t from)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        for (size_t i = from; i < result_.lines.size(); i++)
            if (result_.lines[i].compare(0, prefix.size(), prefix) == 0)
                return result_.lines[i];
        if (ended_ || now_ms() >= deadline)
            return "";
        pump(HOST_POLL_MS);
    }
}

void RunningHost::ask_to_end()
{
    if (!ended_ && pid_ > 0)
        kill(pid_, SIGUSR1);
}

HostResult RunningHost::wait()
{
    while (!ended_)
        pump(HOST_POLL_MS);
    split_lines();
    return result_;
}

HostResult run_host(const HostRun &run)
{
    RunningHost host(run);
    return host.wait();
}

// --- PNG ----------------------------------------------------------------------

uint32_t RgbImage::at(unsigned x, unsigned y) const
{
    // Rows lie back to back, three bytes a pixel: with width 4, pixel (1, 2) starts at (2 * 4 + 1)
    // * 3 = 27. x and y must lie inside the image, as nothing checks them here.
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return static_cast<uint32_t>(rgb[i]) << 16 | static_cast<uint32_t>(rgb[i + 1]) << 8 | rgb[i + 2];
}

static uint32_t crc32_of(const uint8_t *data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        // One bit at a time: 0u - (crc & 1) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is mixed in without a branch.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

static uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Width and height are stored as soon as the header is read, so after a false return the image may
// be half filled and must not be used.
bool read_host_png(const std::string &path, RgbImage *image, std::string *error)
{
    std::string file = read_file(path);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(file.data());
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || std::string(file, 0, 8) != std::string(reinterpret_cast<const char *>(signature), 8)) {
        *error = "no PNG signature";
        return false;
    }
    std::string idat;
    bool header = false, end = false;
    for (size_t pos = 8; !end;) {
        // A chunk has 12 bytes besides its data: length, type and CRC, four each.
        if (pos + 12 > file.size()) {
            *error = "truncated chunk";
            return false;
        }
        uint32_t length = be32(data + pos);
        std::string type(file, pos + 4, 4);
        if (pos + 12 + length > file.size()) {
            *error = "truncated " + type;
            return false;
        }
        // The CRC covers the type and the data but not the length field, hence the start at pos +
        // 4 and the four extra bytes.
        if (crc32_of(data + pos + 4, length + 4) != be32(data + pos + 8 + length)) {
            *error = "bad CRC in " + type;
            return false;
        }
        const uint8_t *body = data + pos + 8;
        if (type == "IHDR") {
            // The length is tested first, so the body bytes looked at next belong to this chunk.
            if (length != 13 || body[8] != 8 || body[9] != 2 || body[12] != 0) {
                *error = "not 8-bit RGB without interlace";
                return false;
            }
            image->width = be32(body);
            image->height = be32(body + 4);
            header = true;
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so the parts are joined
            // before any of it is parsed.
            idat.append(reinterpret_cast<const char *>(body), length);
        } else if (type == "IEND") {
            end = true;
        }
        pos += 12 + length;
    }
    if (!header || idat.size() < 6) {
        *error = "no header or no data";
        return false;
    }
    // zlib: two header bytes, stored blocks only, Adler-32 at the end.
    const uint8_t *z = reinterpret_cast<const uint8_t *>(idat.data());
    // The low four bits name the method, 8 for deflate, and both bytes read as one number must
    // divide by 31: 0x7801 is 30721 = 31 * 991.
    if ((z[0] & 0x0f) != 8 || ((z[0] << 8) | z[1]) % 31 != 0) {
        *error = "bad zlib header";
        return false;
    }
    std::vector<uint8_t> raw;
    size_t pos = 2;
    for (bool last = false; !last;) {
        // A stored block opens with five bytes: a flag byte (bit 0 marks the last block, bits 1
        // and 2 the type, 0 for stored), then the length and its complement.
        if (pos + 5 > idat.size() || (z[pos] & 0x06) != 0) {
            *error = "not a stored deflate block";
            return false;
        }
        last = z[pos] & 1;
        unsigned n = z[pos + 1] | z[pos + 2] << 8;
        unsigned check = z[pos + 3] | z[pos + 4] << 8;
        // The low byte comes first in both numbers; a length of 3 goes with a check of 0xfffc.
        if ((n ^ 0xffff) != check || pos + 5 + n > idat.size()) {
            *error = "bad stored block length";
            return false;
        }
        raw.insert(raw.end(), z + pos + 5, z + pos + 5 + n);
        pos += 5 + n;
    }
    if (pos + 4 != idat.size()) {
        *error = "no Adler-32 after the data";
        return false;
    }
    // For a single byte 1 both sums become 2, giving 0x00020002.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    if (((b << 16) | a) != be32(z + pos)) {
        *error = "bad Adler-32";
        return false;
    }
    size_t row = static_cast<size_t>(image->width) * 3;
    // Each row carries one filter byte before its pixels: 2 by 2 pixels need (6 + 1) * 2 = 14
    // bytes.
    if (raw.size() != (row + 1) * image->height) {
        *error = "data size does not match the header";
        return false;
    }
    image->rgb.clear();
    for (unsigned y = 0; y < image->height; y++) {
        if (raw[y * (row + 1)] != 0) {
            *error = "a row with a filter";
            return false;
        }
        // The filter byte is left behind, which is the packed layout at() counts on.
        image->rgb.insert(image->rgb.end(), raw.begin() + static_cast<long>(y * (row + 1) + 1),
                          raw.begin() + static_cast<long>((y + 1) * (row + 1)));
    }
    return true;
}

std::string area_shows_text(const HostResult &result, const std::string &png, Display *display,
                            const std::string &text)
{
    std::vector<std::string> areas = result.starting("area: 0 at ");
    unsigned x = 0, y = 0, w = 0, h = 0;
    if (areas.size() != 1 ||
        std::sscanf(areas[0].c_str(), "area: 0 at %u,%u size %ux%u", &x, &y, &w, &h) != 4)
        return "no area line";
    RgbImage image;
    std::string error;
    if (!read_host_png(png, &image, &error))
        return error;
    if (x + w > image.width || y + h > image.height || w < 8 || h < 8)
        return "the area lies outside the screenshot";
    uint32_t background = image.at(x + 1, y + 1);
    InkGrid grid;
    grid.width = int(w);
    grid.height = int(h);
    size_t ink = 0, near_frame = 0;
    for (unsigned row = 0; row < h; row++)
        for (unsigned col = 0; col < w; col++) {
            bool inked = image.at(x + col, y + row) != background;
            grid.ink.push_back(inked);
            if (!inked || col == 0 || row == 0 || col + 1 == w || row + 1 == h)
                continue;
            ink++;
            near_frame += col < 3 || col + 3 >= w || row < 3 || row + 3 >= h;
        }
    if (text.empty())
        return ink == 0 ? "" : "the area shows ink";
    if (ink == 0)
        return "the area shows no text";
    if (near_frame > 0)
        return "the text runs into the frame: it is cut";
    return read_text(display, grid, text);
}
