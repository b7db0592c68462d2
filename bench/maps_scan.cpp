// Cost of finding the plug-in's folder in /proc/self/maps as the process's
// mappings grow. The kernel formats the map text on demand, and regenerates
// it from the start on every seek, so the scan must read the file forward
// once: this compares it with one plain sequential read of the same file,
// and shows the seek-back-per-chunk way of reading for contrast.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "engine/locate.h"

static const char maps_path[] = "/proc/self/maps";
static const size_t chunk_size = MAPS_WINDOW_SIZE;
static const double max_ratio = 2.0;
static const int repetitions = 7;
// The seek-back reader is quadratic; it is timed only up to this size.
static const size_t seek_back_limit = 10000;

static double seconds_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct MapStats {
    size_t lines;
    size_t bytes;
};

// The baseline: one sequential pass in 2048-byte reads, nothing else done.
static size_t read_plain(void)
{
    int fd = open(maps_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[chunk_size];
    size_t bytes = 0;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes += static_cast<size_t>(got);
    close(fd);
    return bytes;
}

static MapStats map_stats(void)
{
    MapStats stats = {0, 0};
    FILE *file = fopen(maps_path, "re");
    if (!file)
        return stats;
    for (int c; (c = getc(file)) != EOF; stats.bytes++)
        stats.lines += c == '\n';
    fclose(file);
    return stats;
}

static bool scan_forward(void)
{
    static char window[MAPS_WINDOW_SIZE + 1];
    int fd = open(maps_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char *found = scan_maps_for_plugin_dir(fd, window);
    close(fd);
    return found != nullptr;
}

// Chunks that overlap by the pattern's length minus one, each read after
// seeking to its start.
static bool scan_seeking_back(void)
{
    char chunk[chunk_size + 1];
    const size_t overlap = strlen(PLUGIN_FILE_PATTERN) - 1;
    int fd = open(maps_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    off_t offset = 0;
    bool found = false;
    for (;;) {
        ssize_t got = read(fd, chunk, chunk_size);
        if (got <= static_cast<ssize_t>(overlap))
            break;
        chunk[got] = '\0';
        if (strstr(chunk, PLUGIN_FILE_PATTERN)) {
            found = true;
            break;
        }
        offset += got - static_cast<off_t>(overlap);
        if (lseek(fd, offset, SEEK_SET) != offset)
            break;
    }
    close(fd);
    return found;
}

template <typename F> static double best_time(F run, int times)
{
    double best = 1e30;
    for (int i = 0; i < times; i++) {
        double start = seconds_now();
        run();
        double elapsed = seconds_now() - start;
        if (elapsed < best)
            best = elapsed;
    }
    return best;
}

// Adds single pages with alternating protections until the map has at least
// `target` lines; the kernel cannot merge neighbours that differ.
static bool grow_mappings(size_t target)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t lines = map_stats().lines; lines < target; lines = map_stats().lines) {
        size_t pages = target - lines;
        void *block = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED)
            return false;
        for (size_t i = 1; i < pages; i += 2)
            if (mprotect(static_cast<char *>(block) + i * page, page, PROT_READ) != 0)
                return false;
    }
    return true;
}

static double ms(double seconds) { return seconds * 1e3; }

int main(void)
{
    const size_t sizes[] = {100, 1000, 10000, 30000};
    bool within_bound = true;

    printf("Scan of %s for \"%s\" (absent: the whole map is read), best of %d runs\n\n",
           maps_path, PLUGIN_FILE_PATTERN, repetitions);
    printf("%9s %11s %14s %14s %7s %18s\n", "mappings", "map bytes", "plain read ms",
           "forward scan ms", "ratio", "seek-back scan ms");

    for (size_t target : sizes) {
        if (!grow_mappings(target)) {
            fprintf(stderr, "could not create %zu mappings\n", target);
            return 2;
        }
        MapStats stats = map_stats();
        if (scan_forward())
            fprintf(stderr, "warning: the pattern occurs in this process's map\n");

        // Interleaved, so both see the same state of the machine.
        double plain = 1e30, forward = 1e30;
        for (int i = 0; i < repetitions; i++) {
            double p = best_time(read_plain, 1);
            double f = best_time(scan_forward, 1);
            plain = p < plain ? p : plain;
            forward = f < forward ? f : forward;
        }
        double ratio = forward / plain;
        if (ratio > max_ratio)
            within_bound = false;

        char seek_back[32] = "-";
        if (target <= seek_back_limit) {
            int times = target < seek_back_limit ? 3 : 1;
            snprintf(seek_back, sizeof seek_back, "%.2f", ms(best_time(scan_seeking_back, times)));
        }
        printf("%9zu %11zu %14.3f %15.3f %7.2f %18s\n", stats.lines, stats.bytes, ms(plain),
               ms(forward), ratio, seek_back);
    }

    printf("\nforward scan / plain read %s %.1f at every size\n",
           within_bound ? "stays within" : "EXCEEDS", max_ratio);
    return within_bound ? 0 : 1;
}
