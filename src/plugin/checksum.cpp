// The connection file's checksum. The register is shifted left (no bit
// reflection), each byte enters at the low end and the byte leaving at the
// top selects the table entry; nothing is appended at the end.
#include "plugin/checksum.h"

#include "plugin/plugin.h"

static const uint32_t top_bit = 0x80000000u;

static inline uint32_t step(uint32_t reg, unsigned char byte)
{
    return global_state.checksum_table[reg >> 24] ^ ((reg << 8) | byte);
}

extern "C" {

void CRC32Init(void)
{
    for (uint32_t i = 0; i < CHECKSUM_TABLE_SIZE; i++) {
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; bit++)
            value = (value & top_bit) ? (value << 1) ^ CRC32_POLYNOMIAL : value << 1;
        global_state.checksum_table[i] = value;
    }
}

uint32_t StartCRC32(const unsigned char *block, int32_t length)
{
    uint32_t reg = ~((uint32_t(block[0]) << 24) | (uint32_t(block[1]) << 16) |
                     (uint32_t(block[2]) << 8) | uint32_t(block[3]));
    for (int32_t i = 4; i < length; i++)
        reg = step(reg, block[i]);
    return reg;
}

uint32_t ContinueCRC32(uint32_t reg, const unsigned char *block, int32_t length)
{
    for (int32_t i = 0; i < length; i++)
        reg = step(reg, block[i]);
    return reg;
}

uint32_t FinishCRC32(uint32_t reg) { return ~reg; }

} // extern "C"
