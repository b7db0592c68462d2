// A PNG writer for screenshots: 8-bit RGB, no compression (stored deflate
// blocks), so it needs no library beyond Xlib.
#ifndef NPORX_HOST_PNG_H
#define NPORX_HOST_PNG_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

uint32_t png_crc32(const uint8_t *data, size_t length, uint32_t crc = 0);
uint32_t png_adler32(const uint8_t *data, size_t length);

// Encodes rows of packed RGB triplets (width * 3 bytes each) as a PNG file image.
std::vector<uint8_t> png_encode_rgb(const uint8_t *rgb, unsigned width, unsigned height);

// Converts a TrueColor/DirectColor image (any masks) to RGB and writes the file.
bool png_write_ximage(XImage *image, const std::string &path, std::string *error);

#endif
