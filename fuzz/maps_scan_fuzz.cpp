// The memory-map scan behind find_plugin_dir, given the map in read sizes
// that the input chooses: this program's read stands in for the kernel's
// on the scan's descriptor and hands out at most the next chosen size per
// call. Whatever the sizes, the directory found must be the one the whole
// text gives (the path column of the first line naming "/nporx.so", from
// at most 2048 bytes before the name).
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/locate.h"
#include "support/fuzz_support.h"

namespace {

// The largest read size the input chooses; the scan may ask for less.
const size_t max_piece = 4096;
// Reads of the chosen sizes; the rest of the text is handed out as asked.
const size_t chosen_pieces = 64;

const char filler_line[] =
    "7f1c2a400000-7f1c2a422000 r--p 00000000 08:01 1311 /usr/lib/x86_64-linux-gnu/libc.so.6\n";

// What the scan's descriptor reads: the text, in the chosen sizes.
struct FakeMap {
    int fd = -1;
    const std::string *text = nullptr;
    const std::vector<size_t> *sizes = nullptr;
    size_t offset = 0;
    size_t reads = 0;
} fake_map;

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

} // namespace

// The kernel's read for every other descriptor.
extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    if (fd != fake_map.fd || !fake_map.text)
        return syscall(SYS_read, fd, buffer, count);
    size_t left = fake_map.text->size() - fake_map.offset;
    size_t piece = std::min(count, left);
    if (fake_map.reads < chosen_pieces)
        piece = std::min(piece, (*fake_map.sizes)[fake_map.reads % fake_map.sizes->size()]);
    fake_map.reads++;
    // Through memcpy, so that a buffer smaller than the count asked for is caught.
    memcpy(buffer, fake_map.text->data() + fake_map.offset, piece);
    fake_map.offset += piece;
    return static_cast<ssize_t>(piece);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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

    static int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    fake_map = FakeMap();
    fake_map.fd = fd;
    fake_map.text = &text;
    fake_map.sizes = &sizes;
    static char window[MAPS_WINDOW_SIZE + 1];
    const char *found = scan_maps_for_plugin_dir(fd, window);
    fake_map.text = nullptr;
    std::string found_text = found ? found : "";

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
