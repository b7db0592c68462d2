// The connection file's checksum: its table, the worked values every
// browser process must agree on, and independence from how the stream is cut.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "persistence/checksum.h"
#include "instance/records.h"

namespace {

class ChecksumTest : public ::testing::Test {
protected:
    void SetUp() override { CRC32Init(); }
};

const unsigned char *bytes(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

uint32_t checksum_whole(const std::string &data)
{
    return FinishCRC32(StartCRC32(bytes(data), static_cast<int32_t>(data.size())));
}

// Bytes over the whole range 0..255, so the table's upper half is used too.
std::string mixed_bytes(size_t length)
{
    std::string data;
    uint32_t x = 0x12345678u;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        data += static_cast<char>(x >> 23);
    }
    return data;
}

// CRC-32/BZIP2 one bit at a time, as an independent reference: for four or
// more bytes the checksum is that value of all but the last four bytes,
// XOR the last four bytes read big-endian.
uint32_t bzip2_reference(const std::string &data)
{
    uint32_t reg = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        reg ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; bit++)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ CRC32_POLYNOMIAL : reg << 1;
    }
    return ~reg;
}

// The definition itself, one byte at a time with the table: the register
// before FinishCRC32.
uint32_t bytewise_register(const std::string &data)
{
    const unsigned char *p = bytes(data);
    uint32_t reg = ~((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    for (size_t i = 4; i < data.size(); i++)
        reg = global_state.checksum_table[reg >> 24] ^ ((reg << 8) | p[i]);
    return reg;
}

uint32_t big_endian_tail(const std::string &data)
{
    const unsigned char *p = bytes(data) + data.size() - 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

TEST_F(ChecksumTest, TableIsTheMsbFirstTableOfThePolynomial)
{
    struct Entry {
        int index;
        uint32_t value;
    };
    const Entry entries[] = {
        {0, 0x00000000u}, {1, 0x04C11DB7u}, {2, 0x09823B6Eu}, {3, 0x0D4326D9u},
        {128, 0x690CE0EEu}, {255, 0xB1F740B4u},
    };
    for (const Entry &e : entries)
        EXPECT_EQ(global_state.checksum_table[e.index], e.value) << "entry " << e.index;
}

TEST_F(ChecksumTest, WorkedValues)
{
    const std::string digits = "123456789";
    uint32_t reg = StartCRC32(bytes(digits), 9);
    EXPECT_EQ(reg, 0x8BAD8F7Eu);
    EXPECT_EQ(FinishCRC32(reg), 0x74527081u);

    uint32_t letters = StartCRC32(bytes("abcd"), 4);
    letters = ContinueCRC32(letters, bytes("efgh"), 4);
    EXPECT_EQ(FinishCRC32(letters), 0x582A5423u);

    EXPECT_EQ(checksum_whole("abcd"), 0x61626364u);
    EXPECT_EQ(checksum_whole(std::string("\xff\x00\x80\x01", 4)), 0xFF008001u);
}

TEST_F(ChecksumTest, MatchesTheBzip2RelationOnArbitraryBytes)
{
    for (size_t length : {4, 5, 8, 9, 255, 4096}) {
        std::string data = mixed_bytes(length);
        SCOPED_TRACE(length);
        EXPECT_EQ(checksum_whole(data),
                  bzip2_reference(data.substr(0, length - 4)) ^ big_endian_tail(data));
    }
}

TEST_F(ChecksumTest, DoesNotDependOnHowTheDataIsSplit)
{
    const std::string data = mixed_bytes(300);
    const uint32_t whole = checksum_whole(data);
    // Block lengths in arrival order; the first holds at least four bytes,
    // the last one takes whatever is left.
    const std::vector<std::vector<int32_t>> splits = {
        {4},
        {5},
        {4, 0, 1, 0},
        {4, 1, 1, 1, 1, 1},
        {7, 3},
        {100, 100},
        {299},
        {4, 295},
        {4, -1, 17},
    };
    for (const auto &split : splits) {
        std::string shown;
        for (int32_t n : split)
            shown += std::to_string(n) + " ";
        SCOPED_TRACE("blocks " + shown + "then the rest");
        size_t offset = 0;
        uint32_t reg = StartCRC32(bytes(data), split[0]);
        offset += static_cast<size_t>(split[0]);
        for (size_t i = 1; i < split.size(); i++) {
            reg = ContinueCRC32(reg, bytes(data) + offset, split[i]);
            if (split[i] > 0)
                offset += static_cast<size_t>(split[i]);
        }
        reg = ContinueCRC32(reg, bytes(data) + offset, static_cast<int32_t>(data.size() - offset));
        EXPECT_EQ(FinishCRC32(reg), whole);
    }
}

TEST_F(ChecksumTest, ContinueWithNothingKeepsTheRegister)
{
    const uint32_t reg = StartCRC32(bytes("abcdef"), 6);
    for (int32_t length : {0, -1, INT32_MIN})
        EXPECT_EQ(ContinueCRC32(reg, bytes("xyz"), length), reg) << "length " << length;
}

// Long runs are taken several bytes at a time (and, where the processor
// has it, by carry-less multiplication): on random data of lengths around
// every step size, whole and in random blocks, the register is the byte
// step's.
TEST_F(ChecksumTest, AgreesWithTheByteStepOnRandomDataAndSplits)
{
    std::mt19937 random(20240607u);
    std::vector<size_t> lengths;
    for (size_t base : {4, 8, 16, 64, 128, 192, 256, 4096, 65536})
        for (size_t delta : {0, 1, 3, 7, 15, 63})
            lengths.push_back(base + delta);
    for (int i = 0; i < 20; i++)
        lengths.push_back(4 + random() % 200000);

    for (size_t length : lengths) {
        std::string data(length, '\0');
        for (char &c : data)
            c = static_cast<char>(random());
        const uint32_t expected = bytewise_register(data);
        SCOPED_TRACE("length " + std::to_string(length));
        EXPECT_EQ(StartCRC32(bytes(data), static_cast<int32_t>(length)), expected);

        for (int split = 0; split < 4; split++) {
            size_t first = 4 + random() % (length - 3);
            uint32_t reg = StartCRC32(bytes(data), static_cast<int32_t>(first));
            std::string blocks = std::to_string(first);
            for (size_t offset = first; offset < length;) {
                // Block sizes from single bytes to far beyond one fold.
                size_t limit = size_t(1) << (random() % 14);
                size_t block = std::min(length - offset, 1 + random() % limit);
                reg = ContinueCRC32(reg, bytes(data) + offset, static_cast<int32_t>(block));
                offset += block;
                blocks += " " + std::to_string(block);
            }
            EXPECT_EQ(reg, expected) << "blocks " << blocks;
        }
    }
}
