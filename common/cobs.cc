#include "common/cobs.h"

namespace gv {

size_t CobsEncode(const u8* in, size_t size, u8* out, size_t capacity) {
  if (capacity == 0) return 0;
  size_t code_at = 0;  // where the current block's code byte goes
  size_t next = 1;     // where the next data byte goes
  u8 code = 1;
  for (size_t i = 0; i < size; ++i) {
    if (in[i] != 0) {
      if (next >= capacity) return 0;
      out[next++] = in[i];
      if (++code != 0xFF) continue;
    }
    // A zero, or a full block of 254 bytes: close the block, open the next.
    if (next >= capacity) return 0;
    out[code_at] = code;
    code_at = next++;
    code = 1;
  }
  out[code_at] = code;
  return next;
}

bool CobsDecode(const u8* in, size_t size, u8* out, size_t capacity, size_t* decoded) {
  if (size == 0) return false;
  size_t i = 0;
  size_t o = 0;
  while (i < size) {
    const u8 code = in[i];
    if (code == 0 || code > size - i) return false;
    for (size_t k = 1; k < code; ++k) {
      const u8 byte = in[i + k];
      if (byte == 0 || o >= capacity) return false;
      out[o++] = byte;
    }
    i += code;
    if (code != 0xFF && i < size) {
      if (o >= capacity) return false;
      out[o++] = 0;
    }
  }
  *decoded = o;
  return true;
}

}  // namespace gv
