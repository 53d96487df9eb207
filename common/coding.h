// Little- and big-endian loads and stores of fixed-width integers. Every byte
// layout of the SDK (frames, payloads, records on the wire or on disk) goes
// through these helpers instead of casting a buffer to a struct.
//
// The raw-pointer forms need the caller to guarantee the bytes exist; the span
// forms check bounds and report a short buffer instead of touching it. All are
// pure functions, callable from any thread.
#ifndef GRIDVAULT_COMMON_CODING_H
#define GRIDVAULT_COMMON_CODING_H

#include <cstddef>
#include <span>

#include "gridvault/gv_defs.h"

namespace gv {

// ---- raw pointer forms: the caller guarantees 2, 4 or 8 readable/writable bytes.

inline void StoreLE16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void StoreLE32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void StoreLE64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void StoreBE16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
inline void StoreBE32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * (3 - i)));
}
inline void StoreBE64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * (7 - i)));
}

inline u16 LoadLE16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 LoadLE32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
inline u64 LoadLE64(const u8* p) {
  return static_cast<u64>(LoadLE32(p)) | (static_cast<u64>(LoadLE32(p + 4)) << 32);
}
inline u16 LoadBE16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline u32 LoadBE32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | static_cast<u32>(p[3]);
}
inline u64 LoadBE64(const u8* p) {
  return (static_cast<u64>(LoadBE32(p)) << 32) | static_cast<u64>(LoadBE32(p + 4));
}

// ---- bounds-checked forms: `offset` counts bytes from the start of `buf`.
// Each returns false, touching nothing, when `width` bytes at `offset` do not
// fit inside `buf` (overflow-safe for any offset).

inline bool Fits(size_t size, size_t offset, size_t width) {
  return offset <= size && size - offset >= width;
}

inline bool StoreLE16(std::span<u8> buf, size_t offset, u16 v) {
  if (!Fits(buf.size(), offset, 2)) return false;
  StoreLE16(buf.data() + offset, v);
  return true;
}
inline bool StoreLE32(std::span<u8> buf, size_t offset, u32 v) {
  if (!Fits(buf.size(), offset, 4)) return false;
  StoreLE32(buf.data() + offset, v);
  return true;
}
inline bool StoreBE16(std::span<u8> buf, size_t offset, u16 v) {
  if (!Fits(buf.size(), offset, 2)) return false;
  StoreBE16(buf.data() + offset, v);
  return true;
}
inline bool StoreBE32(std::span<u8> buf, size_t offset, u32 v) {
  if (!Fits(buf.size(), offset, 4)) return false;
  StoreBE32(buf.data() + offset, v);
  return true;
}

inline bool LoadLE16(std::span<const u8> buf, size_t offset, u16* out) {
  if (!Fits(buf.size(), offset, 2)) return false;
  *out = LoadLE16(buf.data() + offset);
  return true;
}
inline bool LoadLE32(std::span<const u8> buf, size_t offset, u32* out) {
  if (!Fits(buf.size(), offset, 4)) return false;
  *out = LoadLE32(buf.data() + offset);
  return true;
}
inline bool LoadBE16(std::span<const u8> buf, size_t offset, u16* out) {
  if (!Fits(buf.size(), offset, 2)) return false;
  *out = LoadBE16(buf.data() + offset);
  return true;
}
inline bool LoadBE32(std::span<const u8> buf, size_t offset, u32* out) {
  if (!Fits(buf.size(), offset, 4)) return false;
  *out = LoadBE32(buf.data() + offset);
  return true;
}

// Sequential reader over a byte span. A read that does not fit sets the
// reader's failed state, returns 0 and leaves the position unchanged; every
// later read then fails too, so a parser can check ok() once at the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const u8> buf) : buf_(buf) {}

  u8 U8() { return Take(1) ? buf_[pos_ - 1] : 0; }
  u16 LE16() { return Take(2) ? LoadLE16(buf_.data() + pos_ - 2) : 0; }
  u32 LE32() { return Take(4) ? LoadLE32(buf_.data() + pos_ - 4) : 0; }
  u16 BE16() { return Take(2) ? LoadBE16(buf_.data() + pos_ - 2) : 0; }
  u32 BE32() { return Take(4) ? LoadBE32(buf_.data() + pos_ - 4) : 0; }
  // Returns the next `n` bytes (an empty span on failure).
  std::span<const u8> Bytes(size_t n) {
    return Take(n) ? buf_.subspan(pos_ - n, n) : std::span<const u8>();
  }
  bool Skip(size_t n) { return Take(n); }

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return buf_.size() - pos_; }

 private:
  bool Take(size_t n) {
    if (!ok_ || !Fits(buf_.size(), pos_, n)) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::span<const u8> buf_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Sequential writer into a byte span, with the same failure rule as
// ByteReader: a write that does not fit writes nothing and fails every later
// write.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<u8> buf) : buf_(buf) {}

  void U8(u8 v) {
    if (Take(1)) buf_[pos_ - 1] = v;
  }
  void LE16(u16 v) {
    if (Take(2)) StoreLE16(buf_.data() + pos_ - 2, v);
  }
  void LE32(u32 v) {
    if (Take(4)) StoreLE32(buf_.data() + pos_ - 4, v);
  }
  void BE16(u16 v) {
    if (Take(2)) StoreBE16(buf_.data() + pos_ - 2, v);
  }
  void BE32(u32 v) {
    if (Take(4)) StoreBE32(buf_.data() + pos_ - 4, v);
  }
  void Bytes(std::span<const u8> src) {
    if (Take(src.size()))
      for (size_t i = 0; i < src.size(); ++i) buf_[pos_ - src.size() + i] = src[i];
  }

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }

 private:
  bool Take(size_t n) {
    if (!ok_ || !Fits(buf_.size(), pos_, n)) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::span<u8> buf_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace gv

#endif
