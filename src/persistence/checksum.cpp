// The connection file's checksum. The register is shifted left (no bit
// reflection), each byte enters at the low end and the byte leaving at the
// top selects the table entry; nothing is appended at the end.
//
// The register after a run of bytes is the polynomial of everything taken
// in so far (the first four bytes complemented) modulo 0x04C11DB7. That
// lets a run be taken in several bytes at a time with the same result as
// the byte step:
//   - eight bytes: register * x^64 + bytes, with the register's and the
//     first four bytes' parts reduced through tables of b * x^(32 + 8k);
//   - long runs, braided: the words of the run are dealt in turn to a few
//     lanes, each of which carries its own remainder forward by the words
//     of all lanes at once (x^(32 lanes)) through four shared tables. The
//     lanes do not wait for each other, and the work per byte is a table
//     look-up, the same as zlib's braided crc32. At the end the lanes are
//     put together word by word;
//   - on x86-64 processors with carry-less multiplication, 64 bytes a
//     step: four 128-bit remainders are folded forward by x^512 and, at the
//     end, into one, whose bytes the table method then reduces.
// Short runs and tails take the plain byte step.
#include "persistence/checksum.h"

#include <errno.h>
#include <unistd.h>

#include <string.h>

#include "instance/records.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NPORX_CHECKSUM_CLMUL 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

const uint32_t top_bit = 0x80000000u;

// slice_tables[k][b] = b * x^(32 + 8 (k + 1)) mod P; the byte step's own
// table (k = -1) is global_state.checksum_table.
const int slice_count = 7;
uint32_t slice_tables[slice_count][CHECKSUM_TABLE_SIZE];

inline uint32_t step(uint32_t reg, unsigned char byte)
{
    return global_state.checksum_table[reg >> 24] ^ ((reg << 8) | byte);
}

inline uint32_t big_endian_word(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The same four bytes, first byte lowest: one plain load on a
// little-endian processor, with no byte swap.
inline uint32_t little_endian_word(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint32_t swap_bytes(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xff00u) | ((value << 8) & 0xff0000u) | (value << 24);
}

// value * x^32 mod P: its four bytes reduced through the tables.
inline uint32_t times_x32(uint32_t value)
{
    const uint32_t(*t)[CHECKSUM_TABLE_SIZE] = slice_tables;
    return t[2][value >> 24] ^ t[1][(value >> 16) & 0xff] ^ t[0][(value >> 8) & 0xff] ^
           global_state.checksum_table[value & 0xff];
}

uint32_t take_bytes(uint32_t reg, const unsigned char *p, size_t length)
{
    for (size_t i = 0; i < length; i++)
        reg = step(reg, p[i]);
    return reg;
}

// Eight bytes a step, then the byte step for the rest.
uint32_t take_by_tables(uint32_t reg, const unsigned char *p, size_t length)
{
    const uint32_t *t0 = global_state.checksum_table;
    const uint32_t(*t)[CHECKSUM_TABLE_SIZE] = slice_tables;
    for (; length >= 8; p += 8, length -= 8)
        reg = t[6][reg >> 24] ^ t[5][(reg >> 16) & 0xff] ^ t[4][(reg >> 8) & 0xff] ^ t[3][reg & 0xff] ^
              t[2][p[0]] ^ t[1][p[1]] ^ t[0][p[2]] ^ t0[p[3]] ^ big_endian_word(p + 4);
    return take_bytes(reg, p, length);
}

// x^n mod P.
uint32_t power_of_x(unsigned n)
{
    uint32_t value = 1;
    for (unsigned i = 0; i < n; i++)
        value = (value & top_bit) ? (value << 1) ^ CRC32_POLYNOMIAL : value << 1;
    return value;
}

// a * b mod P.
uint32_t multiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (int bit = 31; bit >= 0; bit--) {
        product = (product & top_bit) ? (product << 1) ^ CRC32_POLYNOMIAL : product << 1;
        if ((b >> bit) & 1)
            product ^= a;
    }
    return product;
}

// --- braided runs ---------------------------------------------------------------
// The braid works on the register without the bytes not yet reduced:
// c = register * x^32 mod P, which takes a word w as c' = (c + w) * x^32.
// A lane that takes every lanes-th word moves its c forward by all the
// words in between: c' = (c + w) * x^(32 lanes), four look-ups of the bytes
// of c + w. Lane values and tables are kept byte-swapped (first byte of the
// data lowest), so that a word of data is one plain load on little-endian
// processors; the tables' entries are swapped alike, and their exclusive or
// is the swapped result.
//
// Five lanes on 64-bit processors. Four on 32-bit ARM, whose fourteen
// registers then hold the lanes, the four table addresses, the data pointer
// and the temporaries (only the end of the loop is read from the stack);
// three on other 32-bit processors, which have fewer registers.
#if defined(__arm__)
const int braid_lanes = 4;
#else
const int braid_lanes = sizeof(void *) >= 8 ? 5 : 3;
#endif
const size_t braid_block = 4 * braid_lanes;
const size_t braid_minimum = 64;

// braid_tables[k][b] = swap(b * x^(8k + 32 lanes) mod P)
uint32_t braid_tables[4][CHECKSUM_TABLE_SIZE];

void make_braid_tables()
{
    for (int k = 0; k < 4; k++) {
        uint32_t factor = power_of_x(8 * static_cast<unsigned>(k) + 32 * braid_lanes);
        uint32_t *table = braid_tables[k];
        table[0] = 0;
        for (uint32_t bit = 1; bit < CHECKSUM_TABLE_SIZE; bit <<= 1)
            table[bit] = multiply(bit, factor);
        // The product is linear in b: the entries of several bits are the
        // exclusive or of the entries of their bits.
        for (uint32_t b = 1; b < CHECKSUM_TABLE_SIZE; b++)
            if (b & (b - 1))
                table[b] = table[b & (b - 1)] ^ table[b & (~b + 1)];
        for (uint32_t b = 1; b < CHECKSUM_TABLE_SIZE; b++)
            table[b] = swap_bytes(table[b]);
    }
}

// On ARM the braid loop is compiled to the 32-bit ARM instruction set even
// in a Thumb build. The compiler picks Thumb-2's short forms of shift, add
// and exclusive or, which also set the condition flags; an emulator such as
// qemu-arm computes and stores the flags at each of them, which under
// qemu-arm made the same loop a quarter slower than zlib's crc32. In the ARM
// set the loop is three and a half instructions a byte and sets the flags
// once a block, at its compare.
#if defined(__arm__) && defined(__thumb__)
#define NPORX_BRAID_TARGET __attribute__((target("arm")))
#else
#define NPORX_BRAID_TARGET
#endif

// A run of at least braid_minimum bytes.
NPORX_BRAID_TARGET uint32_t take_by_braids(uint32_t reg, const unsigned char *p, size_t length)
{
    /* The run's last four bytes at least stay out of the braid: they turn
       its c back into a register. The last whole block is not braided
       either; it puts the lanes together. */
    size_t blocks = (length - 4) / braid_block;
    uint32_t lane[braid_lanes];
    lane[0] = swap_bytes(times_x32(reg));
    for (int j = 1; j < braid_lanes; j++)
        lane[j] = 0;
    const uint32_t *t0 = braid_tables[0], *t1 = braid_tables[1], *t2 = braid_tables[2],
                   *t3 = braid_tables[3];
    const unsigned char *end = p + (blocks - 1) * braid_block;
    for (; p < end; p += braid_block) {
        /* All words of the block first, then the look-ups: the compiler
           then interleaves the lanes' look-ups instead of running them
           lane after lane. Both loops are unrolled, so that the lanes stay
           in registers rather than in an array on the stack. */
        uint32_t x[braid_lanes];
#pragma GCC unroll 8
        for (int j = 0; j < braid_lanes; j++)
            x[j] = lane[j] ^ little_endian_word(p + 4 * j);
#pragma GCC unroll 8
        for (int j = 0; j < braid_lanes; j++)
            lane[j] = t3[x[j] & 0xff] ^ t2[(x[j] >> 8) & 0xff] ^ t1[(x[j] >> 16) & 0xff] ^
                      t0[x[j] >> 24];
    }
    /* Lane j's words precede the block's word j by whole blocks: each
       lane's value joins the last block's word of its place. */
    uint32_t c = 0;
    for (int j = 0; j < braid_lanes; j++)
        c = times_x32(c ^ swap_bytes(lane[j]) ^ big_endian_word(p + 4 * j));
    p += braid_block;
    length -= blocks * braid_block;
    return take_by_tables(c ^ big_endian_word(p), p + 4, length - 4);
}

#ifdef NPORX_CHECKSUM_CLMUL

bool has_clmul;
// Folding constants: low half x^d, high half x^(d + 64), both mod P.
uint64_t fold_128[2];
uint64_t fold_512[2];

bool processor_has_clmul()
{
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_PCLMUL) && (ecx & bit_SSSE3);
}

const size_t clmul_minimum = 128;

#define NPORX_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// Loads put the first byte in the top eight bits: bit i is x^i.
NPORX_CLMUL_TARGET inline __m128i byte_reversal()
{
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

NPORX_CLMUL_TARGET inline __m128i load_block(const unsigned char *at)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), byte_reversal());
}

// value * x^d mod P, within 128 bits: the high half times x^(d + 64), the
// low half times x^d.
NPORX_CLMUL_TARGET inline __m128i fold(__m128i value, __m128i constants)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(value, constants, 0x11),
                         _mm_clmulepi64_si128(value, constants, 0x00));
}

NPORX_CLMUL_TARGET inline __m128i fold_constants(const uint64_t *constants)
{
    return _mm_set_epi64x(static_cast<long long>(constants[1]), static_cast<long long>(constants[0]));
}

// A run of at least clmul_minimum bytes.
NPORX_CLMUL_TARGET uint32_t take_by_folding(uint32_t reg, const unsigned char *p, size_t length)
{
    const __m128i by_128 = fold_constants(fold_128);
    const __m128i by_512 = fold_constants(fold_512);

    // register * x^(8 length) = (register * x^32 mod P) * x^(8 length - 32):
    // the reduced register lines up with the run's first four bytes.
    uint32_t lifted = times_x32(reg);
    __m128i a0 = _mm_xor_si128(load_block(p), _mm_set_epi32(static_cast<int>(lifted), 0, 0, 0));
    __m128i a1 = load_block(p + 16), a2 = load_block(p + 32), a3 = load_block(p + 48);
    p += 64;
    length -= 64;
    for (; length >= 64; p += 64, length -= 64) {
        a0 = _mm_xor_si128(fold(a0, by_512), load_block(p));
        a1 = _mm_xor_si128(fold(a1, by_512), load_block(p + 16));
        a2 = _mm_xor_si128(fold(a2, by_512), load_block(p + 32));
        a3 = _mm_xor_si128(fold(a3, by_512), load_block(p + 48));
    }
    __m128i a = _mm_xor_si128(fold(a0, by_128), a1);
    a = _mm_xor_si128(fold(a, by_128), a2);
    a = _mm_xor_si128(fold(a, by_128), a3);
    for (; length >= 16; p += 16, length -= 16)
        a = _mm_xor_si128(fold(a, by_128), load_block(p));

    // The remainder's sixteen bytes, first byte on top, reduce like data
    // taken in from an empty register: the first four are the register.
    unsigned char remainder[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(remainder), _mm_shuffle_epi8(a, byte_reversal()));
    reg = take_by_tables(big_endian_word(remainder), remainder + 4, 12);
    return take_bytes(reg, p, length);
}
#endif

uint32_t take_run(uint32_t reg, const unsigned char *p, size_t length)
{
#ifdef NPORX_CHECKSUM_CLMUL
    if (has_clmul && length >= clmul_minimum)
        return take_by_folding(reg, p, length);
#endif
    if (length >= braid_minimum)
        return take_by_braids(reg, p, length);
    return take_by_tables(reg, p, length);
}

} // namespace

extern "C" {

void CRC32Init(void)
{
    for (uint32_t i = 0; i < CHECKSUM_TABLE_SIZE; i++) {
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; bit++)
            value = (value & top_bit) ? (value << 1) ^ CRC32_POLYNOMIAL : value << 1;
        global_state.checksum_table[i] = value;
    }
    for (int k = 0; k < slice_count; k++) {
        const uint32_t *previous = k ? slice_tables[k - 1] : global_state.checksum_table;
        for (uint32_t i = 0; i < CHECKSUM_TABLE_SIZE; i++)
            slice_tables[k][i] = (previous[i] << 8) ^ global_state.checksum_table[previous[i] >> 24];
    }
    make_braid_tables();
#ifdef NPORX_CHECKSUM_CLMUL
    fold_128[0] = power_of_x(128);
    fold_128[1] = power_of_x(128 + 64);
    fold_512[0] = power_of_x(512);
    fold_512[1] = power_of_x(512 + 64);
    has_clmul = processor_has_clmul();
#endif
}

uint32_t StartCRC32(const unsigned char *block, int32_t length)
{
    uint32_t reg = ~big_endian_word(block);
    return length > 4 ? take_run(reg, block + 4, static_cast<size_t>(length) - 4) : reg;
}

uint32_t ContinueCRC32(uint32_t reg, const unsigned char *block, int32_t length)
{
    return length > 0 ? take_run(reg, block, static_cast<size_t>(length)) : reg;
}

uint32_t FinishCRC32(uint32_t reg) { return ~reg; }

} // extern "C"

extern "C" bool checksum_of_descriptor(int fd, uint32_t *checksum)
{
    enum { HEAD = 4, BLOCK = 4096 };
    unsigned char block[BLOCK];
    unsigned char head[HEAD] = {0, 0, 0, 0};
    size_t head_length = 0;
    bool started = false;
    uint32_t reg = 0;
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        at += n;
        const unsigned char *bytes = block;
        size_t length = static_cast<size_t>(n);
        if (!started) {
            while (length > 0 && head_length < HEAD) {
                head[head_length++] = *bytes++;
                length--;
            }
            if (head_length < HEAD)
                continue;
            reg = StartCRC32(head, HEAD);
            started = true;
        }
        reg = ContinueCRC32(reg, bytes, static_cast<int32_t>(length));
    }
    if (!started && head_length > 0)
        reg = StartCRC32(head, HEAD);
    *checksum = FinishCRC32(reg);
    return true;
}
