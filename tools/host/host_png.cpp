/*
 * Turns an X image into a PNG file that is built whole in memory and then written in one go.
 * Pixels pass through the colour masks into packed RGB rows; the encoder puts a filter byte before
 * each row, wraps the rows in a zlib stream and frames that as a single IDAT chunk. Two checksums
 * apply at different levels: Adler-32 over the rows inside the zlib stream, CRC-32 over each chunk
 * around it. The only state kept between calls is the CRC table, built on first use.
 */
#include "host_png.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

#include <X11/Xutil.h>

static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Largest payload of one stored deflate block.
static constexpr size_t DEFLATE_STORED_MAX = 65535;
static constexpr uint32_t ADLER_MODULUS = 65521;

// The inversions at entry and exit cancel between calls, so a long input can be summed in pieces
// by passing the previous result as crc; 0 starts afresh.
uint32_t png_crc32(const uint8_t *data, size_t length, uint32_t crc)
{
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < length; i++)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Reducing at every step keeps both sums within 16 bits. The single byte 0x61 gives a = 98 and b =
// 98, so 0x00620062; empty input gives 1.
uint32_t png_adler32(const uint8_t *data, size_t length)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < length; i++) {
        a = (a + data[i]) % ADLER_MODULUS;
        b = (b + a) % ADLER_MODULUS;
    }
    return (b << 16) | a;
}

static void put_u32(std::vector<uint8_t> *out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

static void put_chunk(std::vector<uint8_t> *out, const char type[4], const std::vector<uint8_t> &data)
{
    put_u32(out, static_cast<uint32_t>(data.size()));
    // The CRC covers type and data but not the length, so its start is taken after the length is
    // out.
    size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    put_u32(out, png_crc32(out->data() + start, out->size() - start));
}

std::vector<uint8_t> png_encode_rgb(const uint8_t *rgb, unsigned width, unsigned height)
{
    // Filter type 0 before every row.
    size_t row = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (unsigned y = 0; y < height; y++) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb + y * row, rgb + (y + 1) * row);
    }

    // zlib stream: header (deflate, 32K window, no preset dictionary, check
    // bits making it a multiple of 31), stored blocks, Adler-32 of the data.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    // The body runs once even for an empty image, since the stream needs a final block. At 400x300
    // the 360300 bytes make five full blocks and a last one of 32625.
    do {
        size_t n = raw.size() - pos < DEFLATE_STORED_MAX ? raw.size() - pos : DEFLATE_STORED_MAX;
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0); // BFINAL, BTYPE 00
        // Length, then its complement, low byte first: 32625 (0x7F71) is stored as 71 7F 8E 80.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Big-endian, unlike the block lengths.
    put_u32(&z, png_adler32(raw.data(), raw.size()));

    std::vector<uint8_t> header;
    put_u32(&header, width);
    put_u32(&header, height);
    header.push_back(8); // bits per sample
    header.push_back(2); // colour type: RGB
    header.push_back(0); // compression: deflate
    header.push_back(0); // filter method
    header.push_back(0); // no interlace

    std::vector<uint8_t> file(png_signature, png_signature + sizeof png_signature);
    put_chunk(&file, "IHDR", header);
    put_chunk(&file, "IDAT", z);
    put_chunk(&file, "IEND", {});
    return file;
}

// Where a colour mask sits: its lowest bit and its width.
struct MaskShape {
    int shift = 0;
    int bits = 0;
};

// 0xF800 gives shift 11 and bits 5. An empty mask must return early, or the first loop would never
// end.
static MaskShape mask_shape(unsigned long mask)
{
    MaskShape shape;
    if (!mask)
        return shape;
    while (!(mask & 1)) {
        mask >>= 1;
        shape.shift++;
    }
    while (mask & 1) {
        mask >>= 1;
        shape.bits++;
    }
    return shape;
}

// Scales a channel of any width to 8 bits, so that full intensity stays 255.
static uint8_t channel(unsigned long pixel, const MaskShape &shape)
{
    unsigned long value = (pixel >> shape.shift) & ((1ul << shape.bits) - 1);
    if (shape.bits >= 8)
        return static_cast<uint8_t>(value >> (shape.bits - 8));
    // Adding max / 2 rounds to nearest: 16 of 31 becomes 4095 / 31 = 132.
    unsigned long max = (1ul << shape.bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

bool png_write_ximage(XImage *image, const std::string &path, std::string *error)
{
    if (!image->red_mask || !image->green_mask || !image->blue_mask) {
        *error = "not a TrueColor image";
        return false;
    }
    MaskShape red = mask_shape(image->red_mask);
    MaskShape green = mask_shape(image->green_mask);
    MaskShape blue = mask_shape(image->blue_mask);
    unsigned width = static_cast<unsigned>(image->width);
    unsigned height = static_cast<unsigned>(image->height);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    uint8_t *p = rgb.data();
    for (unsigned y = 0; y < height; y++) {
        for (unsigned x = 0; x < width; x++) {
            unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            *p++ = channel(pixel, red);
            *p++ = channel(pixel, green);
            *p++ = channel(pixel, blue);
        }
    }
    std::vector<uint8_t> file = png_encode_rgb(rgb.data(), width, height);
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        *error = strerror(errno);
        return false;
    }
    bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // Closing flushes buffered bytes, so a full disk may only show here.
    if (std::fclose(out) != 0)
        ok = false;
    if (!ok)
        *error = "write failed";
    return ok;
}
