// The heap a soak run counts: bytes asked of the allocator and not yet given
// back, exactly. glibc's own figure (mallinfo2) counts the allocator's
// chunks, which exceed the size asked for by a few bytes where a free chunk
// was handed out whole instead of split, so that it moves with where blocks
// happened to land; under the sanitizer its allocator's statistics count
// the sizes asked for.
#ifndef NPORX_SOAK_HEAP_H
#define NPORX_SOAK_HEAP_H

#include <stddef.h>

struct HeapFigures {
    bool exact = false;  // false: the count could not keep track (see heap_source)
    size_t bytes = 0;    // asked for and not freed
    size_t blocks = 0;   // blocks not freed; 0 when unknown
    size_t chunks = 0;   // mallinfo2's uordblks + hblkhd; 0 under the sanitizer
};

HeapFigures heap_figures();
// Where the figures come from, for the report.
const char *heap_source();

#endif
