// The memory-map scan behind find_plugin_dir, fed through a pipe in read
// sizes that the input chooses: whatever the sizes, the directory found
// must be the one the whole text gives (the path column of the first line
// naming "/nporx.so", from at most 2048 bytes before the name).
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/locate.h"
#include "support/fuzz_support.h"

namespace {

// Longest piece written at once: a pipe write up to PIPE_BUF is atomic, so
// a read sees at most one piece.
const size_t max_piece = 4096;
// Pieces of the chosen sizes; the rest of the text goes in whole pieces, so
// that one-byte reads over a long map do not slow the run down.
const size_t chosen_pieces = 64;

const char filler_line[] =
    "7f1c2a400000-7f1c2a422000 r--p 00000000 08:01 1311 /usr/lib/x86_64-linux-gnu/libc.so.6\n";

// What the scan must find in the whole text, as a text; null for nothing.
const char *expected_directory(const std::string &text, std::string &holder)
{
    static const char pattern[] = PLUGIN_FILE_PATTERN;
    size_t at = text.find(pattern, 0, sizeof pattern - 1);
    if (at == std::string::npos)
        return nullptr;
    size_t start = at > MAPS_WINDOW_SIZE ? at - MAPS_WINDOW_SIZE : 0;
    std::string before = text.substr(start, at - start);
    size_t newline = before.rfind('\n');
    size_t line = newline == std::string::npos ? 0 : newline + 1;
    size_t slash = before.find('/', line);
    if (slash == std::string::npos)
        return nullptr;
    holder = before.substr(slash);
    return holder.c_str(); // a NUL in the line ends the text there, as in the scan's result
}

// Writes each piece once the reader has taken everything before it.
void feed(int fd, const std::string &text, const std::vector<size_t> &sizes,
          const std::atomic<bool> &stop)
{
    size_t offset = 0;
    for (size_t i = 0; offset < text.size() && !stop; i++) {
        size_t wanted = i < chosen_pieces ? sizes[i % sizes.size()] : max_piece;
        size_t piece = std::min(wanted, text.size() - offset);
        if (write(fd, text.data() + offset, piece) != static_cast<ssize_t>(piece))
            break; // the reader has finished
        offset += piece;
        int pending = 1;
        while (!stop && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0)
            std::this_thread::yield();
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)once;

    FuzzBytes in{data, size};
    // The read sizes, used in turn: 1 to 16 of them, each 1 to 4096 bytes.
    std::vector<size_t> sizes(in.below(16) + 1);
    for (size_t &piece : sizes)
        piece = in.below(max_piece) + 1;
    // Filler lines before the text, so that the name can lie far into the map.
    size_t filler = in.below(200);
    std::string text;
    for (size_t i = 0; i < filler; i++)
        text += filler_line;
    text += in.rest();

    int pipe_fds[2];
    FUZZ_CHECK(pipe2(pipe_fds, O_CLOEXEC) == 0, "no pipe");
    std::atomic<bool> stop{false};
    std::thread writer(feed, pipe_fds[1], std::cref(text), std::cref(sizes), std::cref(stop));

    static char window[MAPS_WINDOW_SIZE + 1];
    const char *found = scan_maps_for_plugin_dir(pipe_fds[0], window);
    std::string found_text = found ? found : "";
    stop = true;
    close(pipe_fds[0]);
    writer.join();

    std::string holder;
    const char *expected = expected_directory(text, holder);
    FUZZ_CHECK(!found == !expected, "found %s, expected %s", found ? found_text.c_str() : "nothing",
               expected ? expected : "nothing");
    if (found) {
        FUZZ_CHECK(found >= window && found < window + sizeof window, "result outside the window");
        FUZZ_CHECK(found_text == expected, "found \"%s\", expected \"%s\"", found_text.c_str(),
                   expected);
    }
    return 0;
}
