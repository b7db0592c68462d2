// Throughput of the connection file's checksum over 16 MiB, against zlib's
// crc32 on the same buffer in the same process. zlib is only the yardstick
// (its CRC is another function): it is loaded from the system's libz.so.1
// at run time, so no development package is needed on the target. The
// byte step of the definition is shown beside them for scale.
//
// Each figure is the best of several passes over the whole buffer; the
// buffer is written first, so no pass pays for its first touch. The passes
// of the two alternate, so that a machine whose load changes during the run
// slows both alike and the ratio stays fair. Goal: at least zlib's
// throughput, as a ratio (on x86-64 and under the emulator).
#include <dlfcn.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "bench_figures.h"
#include "persistence/checksum.h"
#include "instance/records.h"

static const size_t buffer_size = 16u << 20;
static const int passes = 15;

typedef unsigned long (*ZlibCrc32)(unsigned long crc, const unsigned char *buf, unsigned int len);

static double mib_per_s(double ms) { return ms > 0 ? (buffer_size / 1048576.0) / (ms / 1000.0) : 0; }

template <typename F> static double time_ms(F pass)
{
    double start = bench_now_ms();
    pass();
    return bench_now_ms() - start;
}

int main()
{
    void *zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    ZlibCrc32 zlib_crc32 = zlib ? reinterpret_cast<ZlibCrc32>(dlsym(zlib, "crc32")) : nullptr;
    if (!zlib_crc32) {
        fprintf(stderr, "checksum_throughput: zlib's crc32 not found (libz.so.1): %s\n", dlerror());
        return 2;
    }

    std::vector<unsigned char> buffer(buffer_size);
    std::mt19937 random(12345u);
    for (unsigned char &byte : buffer)
        byte = static_cast<unsigned char>(random());
    const unsigned char *data = buffer.data();
    const int32_t length = static_cast<int32_t>(buffer_size);

    CRC32Init();
    volatile uint32_t sink = 0;
    std::vector<double> our_times, their_times;
    for (int i = 0; i < passes; i++) {
        our_times.push_back(time_ms([&] { sink = FinishCRC32(StartCRC32(data, length)); }));
        their_times.push_back(
            time_ms([&] { sink = static_cast<uint32_t>(zlib_crc32(0, data, buffer_size)); }));
    }
    double ours = bench_best(our_times), theirs = bench_best(their_times);
    // The definition's own step, once over the buffer (it is the slow one).
    double start = bench_now_ms();
    uint32_t reg = ~((uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3]);
    for (size_t i = 4; i < buffer_size; i++)
        reg = global_state.checksum_table[reg >> 24] ^ ((reg << 8) | data[i]);
    double plain = bench_now_ms() - start;
    bool same = reg == StartCRC32(data, length);
    (void)sink;

    printf("Checksum throughput over %zu MiB, best of %d passes%s\n\n", buffer_size >> 20, passes,
           bench_emulated() ? " (under the emulator)" : "");
    printf("%-36s %10s %10s\n", "method", "ms", "MiB/s");
    printf("%-36s %10.2f %10.0f\n", "checksum (StartCRC32 + FinishCRC32)", ours, mib_per_s(ours));
    printf("%-36s %10.2f %10.0f\n", "zlib crc32 (the yardstick)", theirs, mib_per_s(theirs));
    printf("%-36s %10.2f %10.0f\n", "byte step of the definition (once)", plain, mib_per_s(plain));
    printf("\nthe checksum %s the byte step's result on this buffer\n\n", same ? "equals" : "DIFFERS FROM");

    FigureRow row;
    row.figure = "checksum throughput, 16 MiB";
    row.measured = bench_format("%.0f MiB/s", mib_per_s(ours));
    row.anchor = "zlib crc32 " + bench_format("%.0f MiB/s", mib_per_s(theirs));
    row.ratio = theirs > 0 ? theirs / ours : -1;
    row.goal = ">= 1x zlib";
    row.kind = GOAL_RATIO;
    row.met = same && row.ratio >= 1.0;
    print_figure(row);
    return same ? 0 : 1;
}
