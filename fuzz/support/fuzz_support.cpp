/*
 * Backs the browser's memory functions with malloc and a count of live blocks, and turns the
 * fuzzer's bytes into files and choices. Once the table is installed, NPN_MemAlloc and NPN_MemFree
 * run through that count. The counters, the installed table and the private folder last for the
 * whole process, so they carry over from one input to the next.
 */
#include "fuzz_support.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ftw.h>
#include <sys/stat.h>

#include "instance/records.h"

namespace {

long live_blocks = 0;
long allocations_left = -1;

void *fuzz_memalloc(uint32_t size)
{
    // The count stays at 0 once it gets there, so later calls fail too until a new count is set.
    // After a count of 2, two calls reach malloc and the third returns null.
    if (allocations_left == 0)
        return nullptr;
    if (allocations_left > 0)
        allocations_left--;
    // malloc(0) may return null, which a caller would take for a failed allocation.
    void *block = malloc(size ? size : 1);
    if (block)
        live_blocks++;
    return block;
}

void fuzz_memfree(void *block)
{
    if (block)
        live_blocks--;
    free(block);
}

} // namespace

NPNetscapeFuncs fuzz_browser_table()
{
    NPNetscapeFuncs table;
    memset(&table, 0, sizeof table);
    // The wrappers ignore entries beyond this size; those within it left at zero give their
    // neutral value.
    table.size = NP_BROWSER_FUNCS_COPY_SIZE;
    table.version = 27;
    table.memalloc = fuzz_memalloc;
    table.memfree = fuzz_memfree;
    return table;
}

void fuzz_fail_allocations_after(long count) { allocations_left = count; }

namespace {

std::string private_dir;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void remove_private_dir()
{
    // FTW_DEPTH visits a folder's contents before the folder, since remove deletes only empty
    // ones; FTW_PHYS keeps the walk from following symbolic links out of it.
    if (!private_dir.empty())
        nftw(private_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_parents(const std::string &path)
{
    // The search starts behind the private folder's own slash, so "config/plugin.ini" makes just
    // "config". A folder left by an earlier input makes mkdir fail harmlessly.
    for (size_t slash = path.find('/', private_dir.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

} // namespace

void fuzz_install_browser()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    browser_state.browser_funcs = fuzz_browser_table();
}

long fuzz_live_blocks() { return live_blocks; }

void fuzz_fail(const char *file, int line, const char *cond, const char *format, ...)
{
    fprintf(stderr, "%s:%d: check failed: %s: ", file, line, cond);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    abort();
}

const std::string &fuzz_dir()
{
    if (private_dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nporx-fuzz-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so private_dir takes the pattern
        // only afterwards.
        if (!mkdtemp(&pattern[0])) {
            perror("mkdtemp");
            abort();
        }
        private_dir = pattern;
        atexit(remove_private_dir);
    }
    return private_dir;
}

std::string fuzz_write_file(const std::string &name, const uint8_t *data, size_t size)
{
    std::string path = fuzz_dir() + "/" + name;
    make_parents(path);
    FILE *file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file, "cannot write %s: %s", path.c_str(), strerror(errno));
    FUZZ_CHECK(size == 0 || fwrite(data, 1, size, file) == size, "short write to %s", path.c_str());
    FUZZ_CHECK(fclose(file) == 0, "cannot close %s", path.c_str());
    return path;
}

uint8_t FuzzBytes::byte()
{
    if (size == 0)
        return 0;
    size--;
    return *data++;
}

size_t FuzzBytes::below(size_t limit)
{
    size_t value = byte();
    // With limit 1000, the bytes 4 and 210 make 1234, which gives 234.
    if (limit > 256)
        value = value << 8 | byte();
    return value % limit;
}

std::string FuzzBytes::take(size_t count)
{
    if (count > size)
        count = size;
    std::string taken(reinterpret_cast<const char *>(data), count);
    data += count;
    size -= count;
    return taken;
}

std::string FuzzBytes::until(uint8_t separator)
{
    const void *at = memchr(data, separator, size);
    if (!at)
        return rest();
    size_t count = static_cast<size_t>(static_cast<const uint8_t *>(at) - data);
    std::string taken = take(count);
    // Drops the separator, so the next read starts behind it.
    byte();
    return taken;
}

std::string FuzzBytes::rest() { return take(size); }

// libX11 compares quark names with memcmp over the length of the name looked
// up, which may run past a shorter stored name that differs before its end;
// memcmp stops at the first difference, so only the whole-range check of
// strict_memcmp reports it. The environment's ASAN_OPTIONS still override.
extern "C" const char *__asan_default_options() { return "strict_memcmp=0"; }
