// Outside the sanitizer this program defines the allocator's entry points
// itself: each forwards to glibc's allocator and notes the block and the
// size asked for in a table of its own, which lives in pages of its own
// (mmap), so that counting allocates nothing on the heap it counts. Every
// library of the process, the plug-in and Xlib included, allocates through
// these. Under the sanitizer its allocator's statistics are used instead.
#include "soak_heap.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

// GCC defines __SANITIZE_ADDRESS__; clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define SOAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_SANITIZER_HEAP 1
#endif
#endif

#ifdef SOAK_SANITIZER_HEAP

// The sanitizer runtime's statistics; declared here because GCC ships no
// <sanitizer/allocator_interface.h>.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);

HeapFigures heap_figures()
{
    HeapFigures figures;
    figures.exact = true;
    figures.bytes = __sanitizer_get_current_allocated_bytes();
    return figures;
}

const char *heap_source() { return "__sanitizer_get_current_allocated_bytes"; }

#else

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *block);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

// Open addressing with linear probing; a block leaves by backward shift, so
// that no tombstones pile up over millions of blocks.
constexpr size_t TABLE_SLOTS = size_t(1) << 20; // a power of two
constexpr size_t TABLE_MOST = TABLE_SLOTS / 4 * 3;

struct Slot {
    uintptr_t block;
    size_t size;
};

Slot *table = nullptr;
bool table_failed = false; // no table, or it filled up: the count is off
size_t live_blocks = 0;
size_t live_bytes = 0;
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;

struct Locked {
    Locked()
    {
        while (table_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Locked() { table_lock.clear(std::memory_order_release); }
};

size_t home_of(uintptr_t block)
{
    uint64_t h = static_cast<uint64_t>(block >> 3) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 40) & (TABLE_SLOTS - 1);
}

bool have_table()
{
    if (table || table_failed)
        return table != nullptr;
    void *pages = mmap(nullptr, TABLE_SLOTS * sizeof(Slot), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED)
        table_failed = true;
    else
        table = static_cast<Slot *>(pages);
    return table != nullptr;
}

void note(void *block, size_t size)
{
    if (!block)
        return;
    Locked locked;
    if (!have_table() || live_blocks >= TABLE_MOST) {
        table_failed = true;
        return;
    }
    uintptr_t key = reinterpret_cast<uintptr_t>(block);
    size_t i = home_of(key);
    while (table[i].block != 0 && table[i].block != key)
        i = (i + 1) & (TABLE_SLOTS - 1);
    if (table[i].block == key) { // cannot happen: the allocator gave it twice
        live_bytes -= table[i].size;
        live_blocks--;
    }
    table[i] = Slot{key, size};
    live_blocks++;
    live_bytes += size;
}

void forget(void *block)
{
    if (!block)
        return;
    Locked locked;
    if (!table)
        return;
    uintptr_t key = reinterpret_cast<uintptr_t>(block);
    size_t i = home_of(key);
    while (table[i].block != key) {
        if (table[i].block == 0)
            return; // not ours: allocated before the table or beside it
        i = (i + 1) & (TABLE_SLOTS - 1);
    }
    live_bytes -= table[i].size;
    live_blocks--;
    // Backward shift: later members of the run move up into the hole when
    // their home lies at or before it.
    size_t hole = i;
    for (size_t j = (hole + 1) & (TABLE_SLOTS - 1); table[j].block != 0;
         j = (j + 1) & (TABLE_SLOTS - 1)) {
        size_t home = home_of(table[j].block);
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays)
            continue;
        table[hole] = table[j];
        hole = j;
    }
    table[hole] = Slot{0, 0};
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    void *block = __libc_malloc(size);
    note(block, size);
    return block;
}

void free(void *block)
{
    forget(block);
    __libc_free(block);
}

void *calloc(size_t count, size_t size)
{
    void *block = __libc_calloc(count, size);
    note(block, count * size); // a product that overflows gives no block
    return block;
}

void *realloc(void *block, size_t size)
{
    if (!block)
        return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void *moved = __libc_realloc(block, size);
    if (moved) {
        forget(block);
        note(moved, size);
    }
    return moved;
}

void *reallocarray(void *block, size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, count * size);
}

void *memalign(size_t alignment, size_t size)
{
    void *block = __libc_memalign(alignment, size);
    note(block, size);
    return block;
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **result, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *result = block;
    return 0;
}

void *valloc(size_t size)
{
    void *block = __libc_valloc(size);
    note(block, size);
    return block;
}

void *pvalloc(size_t size)
{
    void *block = __libc_pvalloc(size);
    note(block, size);
    return block;
}

} // extern "C"

HeapFigures heap_figures()
{
    HeapFigures figures;
    {
        Locked locked;
        figures.exact = table != nullptr && !table_failed;
        figures.bytes = live_bytes;
        figures.blocks = live_blocks;
    }
    struct mallinfo2 info = mallinfo2();
    figures.chunks = info.uordblks + info.hblkhd;
    return figures;
}

const char *heap_source()
{
    return table_failed ? "NOT EXACT: the program's own count lost track"
                        : "asked of the allocator and not freed, counted by this program";
}

#endif
