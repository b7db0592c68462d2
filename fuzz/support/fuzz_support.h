// What every fuzz target shares: a browser behind the plug-in's call
// wrappers whose memory blocks are counted, a private folder for the files
// a reader is given, and a cursor over the fuzzer's bytes.
#ifndef NPORX_FUZZ_SUPPORT_H
#define NPORX_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "npapi/npapi.h"

// Installs the fuzz browser's table as the module's browser table (as
// NP_Initialize would copy it), once; later calls do nothing.
void fuzz_install_browser();

// Blocks handed out by the browser's NPN_MemAlloc and not yet freed.
long fuzz_live_blocks();
// The browser's table as fuzz_install_browser installs it (memory
// functions only); targets add entries of their own to the module's copy.
NPNetscapeFuncs fuzz_browser_table();
// From the given number of further allocations on, NPN_MemAlloc fails; a
// negative number: it never fails.
void fuzz_fail_allocations_after(long count);

// Ends the run with a message when cond is false, so that libFuzzer keeps
// the input as a crash.
#define FUZZ_CHECK(cond, ...) ((cond) ? (void)0 : fuzz_fail(__FILE__, __LINE__, #cond, __VA_ARGS__))
[[noreturn]] void fuzz_fail(const char *file, int line, const char *cond, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A private folder of this process, removed with its files at exit.
const std::string &fuzz_dir();
// Writes the bytes to the file of that name in the private folder (its
// parent folders made) and returns its path.
std::string fuzz_write_file(const std::string &name, const uint8_t *data, size_t size);

// Takes the fuzzer's bytes from the front: small numbers for choices, the
// rest as data.
struct FuzzBytes {
    const uint8_t *data;
    size_t size;

    bool empty() const { return size == 0; }
    // The next byte, or 0 when none is left.
    uint8_t byte();
    // A number from 0 to limit - 1 (limit > 0), from up to two bytes.
    size_t below(size_t limit);
    // Up to count bytes, fewer at the end.
    std::string take(size_t count);
    // Bytes up to the next separator (dropped) or the end.
    std::string until(uint8_t separator);
    std::string rest();
};

#endif
