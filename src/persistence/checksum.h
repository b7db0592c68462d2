// The checksum that identifies a connection file in the session registry:
// an MSB-first CRC over 0x04C11DB7 whose register starts as the complement of
// the data's first four bytes. Every browser process on a display must get
// the same value for the same bytes.
#ifndef NPORX_CHECKSUM_H
#define NPORX_CHECKSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRC32_POLYNOMIAL 0x04C11DB7u

void CRC32Init(void);
/* The block must hold at least four bytes. */
uint32_t StartCRC32(const unsigned char *block, int32_t length);
uint32_t ContinueCRC32(uint32_t reg, const unsigned char *block, int32_t length);
uint32_t FinishCRC32(uint32_t reg);

/* The checksum of a file's bytes, read from the open descriptor's start, as
   a stream of the same bytes gets it (a file shorter than four bytes padded
   with zeros); false when it cannot be read. */
bool checksum_of_descriptor(int fd, uint32_t *checksum);

#ifdef __cplusplus
}
#endif

#endif
