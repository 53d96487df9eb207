// Consistent Overhead Byte Stuffing: each block is a code byte c followed by
// c - 1 non-zero bytes; c below 0xFF stands for those bytes and a zero (the
// zero after the last block is implied), 0xFF for 254 non-zero bytes alone.
// The encoded form holds no zero byte, so a zero can delimit frames.
#ifndef GRIDVAULT_COMMON_COBS_H
#define GRIDVAULT_COMMON_COBS_H

#include <cstddef>

#include "gridvault/gv_defs.h"

namespace gv {

// Largest encoded size of `size` input bytes (without a delimiter).
constexpr size_t CobsMaxEncodedSize(size_t size) { return size + size / 254 + 1; }

// Encodes `size` bytes at `in` into `out`, which holds `capacity` bytes; the
// buffers must not overlap. Returns the encoded length, or 0 when `capacity`
// is too small (nothing beyond `capacity` is ever written). Pure.
size_t CobsEncode(const u8* in, size_t size, u8* out, size_t capacity);

// Decodes `size` encoded bytes at `in` (no delimiter) into `out`, which holds
// `capacity` bytes; `out` may equal `in` (the output never overtakes the
// input). Every code byte is checked: a zero byte anywhere, a block running
// past the end, an empty input or an output longer than `capacity` gives
// false. On true `*decoded` holds the decoded length. Pure.
bool CobsDecode(const u8* in, size_t size, u8* out, size_t capacity, size_t* decoded);

}  // namespace gv

#endif
