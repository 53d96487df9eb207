// CRC-8 of the serial wire frames: polynomial x^8 + x^5 + x^4 + 1 in its
// reflected form 0x8C, initial value 0, input and output reflected, no final
// XOR (check value 0xA1 for "123456789").
#ifndef GRIDVAULT_COMMON_CRC8_H
#define GRIDVAULT_COMMON_CRC8_H

#include <cstddef>

#include "gridvault/gv_defs.h"

namespace gv {

// Returns the CRC-8 of `size` bytes at `data` (0 for size 0). Table driven;
// pure, callable from any thread.
u8 Crc8(const u8* data, size_t size);

// Continues a CRC-8 over more bytes: Crc8Update(Crc8(a), b) == Crc8(a + b).
u8 Crc8Update(u8 crc, const u8* data, size_t size);

}  // namespace gv

#endif
