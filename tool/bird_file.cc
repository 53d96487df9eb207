#include "tool/bird_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "common/coding.h"
#include "gridvault/tFile.h"
#include "tool/debug_log.h"
#include "tool/printable_text.h"

namespace {

constexpr u32 kBirdMagic = 0x62697264;  // "bird"
constexpr size_t kHeaderSize = 6;
constexpr size_t kFieldSize = 16;

using gv::LoadBE16;
using gv::LoadBE32;
using gv::LoadLE32;
using gv::StoreLE32;

// The smallest data length of each block type the tool reads.
u32 minimumLength(u8 type) {
  switch (type) {
    case BIRD_BLOCK_LOADER:
    case BIRD_BLOCK_FIRMWARE:
      return 4;
    case BIRD_BLOCK_OFFSETS:
      return 8;
    case BIRD_BLOCK_DESCRIPTOR:
      return 4 * kFieldSize;
    default:
      return 0;
  }
}

// Inflates one zlib stream into the output that `sink` offers, at most `cap`
// bytes in all. The sink gives room with `std::span<u8> room()` (never empty)
// and is told how much was written with `produced(n)`, after which it may
// return false to stop. Returns Z_OK; Z_BUF_ERROR when the stream holds more
// than `cap` bytes; Z_DATA_ERROR for a damaged or truncated stream; Z_MEM_ERROR;
// Z_STREAM_ERROR when the sink stopped it.
template <typename Sink>
int inflateBounded(const u8* in, size_t inSize, size_t cap, Sink& sink) {
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) return rc;
  constexpr size_t kMaxChunk = 1u << 30;  // zlib counts in uInt
  size_t consumed = 0;
  size_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0 && consumed < inSize) {
      size_t chunk = std::min(kMaxChunk, inSize - consumed);
      zs.next_in = const_cast<Bytef*>(in + consumed);
      zs.avail_in = static_cast<uInt>(chunk);
      consumed += chunk;
    }
    std::span<u8> room = sink.room();
    // One byte beyond the cap proves an overflow.
    size_t give = std::min({kMaxChunk, room.size(), cap + 1 - produced});
    zs.next_out = room.data();
    zs.avail_out = static_cast<uInt>(give);
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = give - zs.avail_out;
    produced += got;
    if (produced > cap) {
      rc = Z_BUF_ERROR;
      break;
    }
    if (got > 0 && !sink.produced(got)) {
      rc = Z_STREAM_ERROR;
      break;
    }
    if (rc == Z_STREAM_END) {
      rc = Z_OK;
      break;
    }
    if (rc == Z_NEED_DICT) {
      rc = Z_DATA_ERROR;
      break;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: either the output is full (more room follows)
      // or the input ended before the stream did.
      if (zs.avail_out == 0) continue;
      if (zs.avail_in == 0 && consumed < inSize) continue;
      rc = Z_DATA_ERROR;
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return rc;
}

class BodyWalker;

// Output into a vector made for a body of `expected` bytes (and one byte more,
// so the stream's end is seen without growing it); it grows by doubling,
// never past one byte over the cap, should the body be larger. Each new piece
// goes to `walker`, which stops the inflate once it refuses the blocks.
class GrowingSink {
 public:
  GrowingSink(std::vector<u8>& out, size_t expected, size_t cap, BodyWalker* walker)
      : out_(out), cap_(cap), walker_(walker) {
    out_.clear();
    out_.resize(std::min(cap, std::max<size_t>(expected, 64)) + 1);
  }
  std::span<u8> room() {
    if (used_ == out_.size()) out_.resize(std::min(out_.size() * 2, cap_ + 1));
    return std::span<u8>(out_.data() + used_, out_.size() - used_);
  }
  bool produced(size_t n);
  void finish(bool ok) {
    out_.resize(ok ? used_ : 0);
    if (!ok) out_.shrink_to_fit();  // a sound body keeps its buffer: no copy
  }

 private:
  std::vector<u8>& out_;
  size_t cap_;
  BodyWalker* walker_;
  size_t used_ = 0;
};

// Walks a body's block structure as its bytes arrive, in pieces of any size,
// keeping only the block in hand: the one parse rule of bird bodies. A block
// is decided (fits the body, long enough for its type) once the bytes after
// it have arrived, or at finish(), when the body's size is known.
class BodyWalker {
 public:
  enum class Result { Clean, Mismatch, Invalid };

  // `blocks` (may be null) receives every block that counts; `quiet` keeps
  // the per-block debug lines out of the log.
  BodyWalker(std::vector<BirdBlock>* blocks, bool quiet) : blocks_(blocks), quiet_(quiet) {}

  // Takes the next piece of the body. Returns false once the body is invalid.
  bool feed(const u8* p, size_t n) {
    while (n > 0 && !invalid_) {
      if (seen_ < next_) {
        const u64 skip = std::min<u64>(n, next_ - seen_);
        seen_ += skip;
        p += skip;
        n -= static_cast<size_t>(skip);
        continue;
      }
      const size_t want = (counted_ ? 5 : 4) - fill_;
      const size_t take = std::min(n, want);
      std::memcpy(head_ + fill_, p, take);
      fill_ += take;
      seen_ += take;
      next_ += take;
      p += take;
      n -= take;
      if (fill_ < (counted_ ? 5u : 4u)) continue;
      fill_ = 0;
      if (!counted_) {
        counted_ = true;
        declared_ = LoadBE32(head_);
        if (!quiet_) {
          debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n",
                   static_cast<int>(declared_));
          debugLog(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
          debugLog(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
        }
        continue;
      }
      // A new header: the block before it ends where this one starts, so it fits.
      if (pending_ && !take_(*pending_)) return false;
      BirdBlock block;
      block.type = head_[0] & 0x1F;
      block.flags = static_cast<u8>(head_[0] >> 5);
      block.length = LoadBE32(head_ + 1);
      block.offset = static_cast<size_t>(seen_);
      pending_ = block;
      next_ = seen_ + block.length;
    }
    return !invalid_;
  }

  // Ends the body; `end` receives where the walk stopped (the checksum's place).
  Result finish(u64* end) {
    const u64 size = seen_;
    *end = 4;
    if (invalid_) return Result::Invalid;
    if (!counted_) {
      reason_ = "the body holds no block count";
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error - body of %llu bytes holds no block count\n",
               static_cast<unsigned long long>(size));
      return Result::Invalid;
    }
    u64 pos = lastEnd_;
    bool mismatch = false;
    if (pending_) {
      const u64 start = pending_->offset;
      // Past the declared blocks, or too close to the end to leave room for
      // a checksum after its header, the walk has read the checksum and
      // whatever follows it as a header: bytes left over, not a block.
      if (pending_->length > size - start && (count_ >= declared_ || size - start < 4)) {
        pos = start - 5;
      } else if (pending_->length > size - start) {
        debugLog(DEBUG_BirdFile,
                 "BIRDFILE: Block at %llu of %u bytes runs past the body (%llu bytes)\n",
                 static_cast<unsigned long long>(start - 5), pending_->length,
                 static_cast<unsigned long long>(size));
        char text[160];
        std::snprintf(text, sizeof text,
                      "block %u (type %u, %u bytes at body offset %llu) runs past the body's "
                      "end (%llu bytes)",
                      count_ + 1, pending_->type, pending_->length,
                      static_cast<unsigned long long>(start - 5),
                      static_cast<unsigned long long>(size));
        reason_ = text;
        runsPast_ = true;
        pos = start - 5;
      } else {
        if (!take_(*pending_)) return Result::Invalid;
        pos = lastEnd_;
      }
    }
    *end = pos;
    const s64 remaining = static_cast<s64>(size - pos) - 4;
    if (remaining != 0) {
      debugLog(DEBUG_BirdFile,
               "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
               static_cast<int>(std::clamp<s64>(remaining, INT32_MIN, INT32_MAX)));
      mismatch = true;
    }
    if (count_ != declared_) {
      debugLog(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
               static_cast<int>(count_), static_cast<int>(declared_));
      mismatch = true;
    }
    return mismatch ? Result::Mismatch : Result::Clean;
  }

  u32 count() const { return count_; }
  // Why the body is invalid, or (after finish) which block runs past it.
  const std::string& reason() const { return reason_; }
  // After finish: whether the last block runs past the body (a mismatch the
  // load takes, minus that block; a damaged file for a download).
  bool runsPast() const { return runsPast_; }

 private:
  // Counts a block that fits the body, or marks the body invalid when the
  // block is shorter than its type's minimum.
  bool take_(const BirdBlock& block) {
    pending_.reset();
    if (block.length < minimumLength(block.type)) {
      char text[128];
      std::snprintf(text, sizeof text, "a type %u block holds %u bytes, fewer than %u",
                    block.type, block.length, minimumLength(block.type));
      reason_ = text;
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error - type %u block at %zu holds %u bytes, fewer than %u\n",
               block.type, block.offset - 5, block.length, minimumLength(block.type));
      invalid_ = true;
      return false;
    }
    if (count_ == kBirdMaxBlocks) {
      reason_ = "the body holds more than " + std::to_string(kBirdMaxBlocks) + " blocks";
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error - more than %u blocks\n", kBirdMaxBlocks);
      invalid_ = true;
      return false;
    }
    ++count_;
    lastEnd_ = static_cast<u64>(block.offset) + block.length;
    if (!quiet_)
      debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
               static_cast<int>(block.length));
    if (blocks_ != nullptr) blocks_->push_back(block);
    return true;
  }

  std::vector<BirdBlock>* blocks_;
  bool quiet_;
  u64 seen_ = 0;     // body bytes taken so far
  u64 next_ = 0;     // where the next header (or the count) starts
  u8 head_[5] = {};
  size_t fill_ = 0;
  bool counted_ = false;
  u32 declared_ = 0;
  u32 count_ = 0;
  u64 lastEnd_ = 4;  // end of the last block that counts
  std::optional<BirdBlock> pending_;
  bool invalid_ = false;
  bool runsPast_ = false;
  std::string reason_;
};

// Output into a fixed window, counted and handed to `walker`, then dropped.
class WindowSink {
 public:
  explicit WindowSink(BodyWalker* walker) : walker_(walker) {}
  std::span<u8> room() { return std::span<u8>(window_); }
  bool produced(size_t n) {
    total_ += n;
    return walker_->feed(window_.data(), n);
  }
  size_t total() const { return total_; }

 private:
  BodyWalker* walker_;
  std::vector<u8> window_ = std::vector<u8>(64 * 1024);
  size_t total_ = 0;
};

bool GrowingSink::produced(size_t n) {
  const u8* piece = out_.data() + used_;
  used_ += n;
  return walker_ == nullptr || walker_->feed(piece, n);
}

std::string zlibReason(int zrc, size_t cap) {
  if (zrc == Z_BUF_ERROR) return "the body inflates to more than " + std::to_string(cap) + " bytes";
  if (zrc == Z_MEM_ERROR) return "out of memory while inflating the body";
  return "the body cannot be inflated (zlib error " + std::to_string(zrc) + ")";
}

}  // namespace

bool isBirdHeader(const u8* data, size_t size) {
  if (data == nullptr || size < kHeaderSize) return false;
  return LoadBE32(data) == kBirdMagic && data[4] != 0 && data[5] != 0;
}

bool isBirdFile(const char* path) {
  if (path == nullptr) return false;
  tFile* file = tFile_Open(path, 0);
  if (file == nullptr) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
    return false;
  }
  u8 header[kHeaderSize];
  size_t got = 0;
  while (got < sizeof header) {
    u32 n = 0;
    if (tFile_Read(file, header + got, static_cast<u32>(sizeof header - got), &n) != tErrNone || n == 0)
      break;
    got += n;
  }
  tFile_Close(&file);
  return isBirdHeader(header, got);
}

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const char* path) : path_(path != nullptr ? path : "") {
  if (!loadBird()) throw BirdLoadError(failure_);
}

void BirdFile::reset() {
  magic_ = 0;
  headerWord_ = 0;
  checksum_ = 0;
  blockCount_ = 0;
  blocks_.clear();
  hasOffsets_ = false;
  serialNumberAddress_ = 0;
  descriptorAddress_ = 0;
  body_.clear();
  wellFormed_ = false;
  failure_.clear();
}

bool BirdFile::loadBird() {
  const char* name = path_.c_str();
  debugLog(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
  reset();
  if (!tFile_Exists(name)) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
    return fail("the file does not exist");
  }
  tFile* file = tFile_Open(name, 0);
  if (file == nullptr) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
    return fail("the file cannot be opened");
  }
  u32 reported = 0;
  tErr rc = tFile_GetSize(file, &reported);
  if (rc != tErrNone) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
             static_cast<int>(rc), name);
    tFile_Close(&file);
    return fail("the file's size cannot be read");
  }
  const size_t size = reported;
  if (size > kBirdMaxFileSize) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - %s holds %zu bytes, more than %zu\n", name, size,
             kBirdMaxFileSize);
    tFile_Close(&file);
    return fail("the file is larger than " + std::to_string(kBirdMaxFileSize) + " bytes");
  }
  std::vector<u8> buffer(size);
  size_t got = 0;
  while (got < size) {
    u32 n = 0;
    rc = tFile_Read(file, buffer.data() + got, static_cast<u32>(size - got), &n);
    if (rc == tErrEOF || (rc == tErrNone && n == 0)) break;
    if (rc != tErrNone) {
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(rc), name);
      tFile_Close(&file);
      return fail("the file cannot be read");
    }
    got += n;
  }
  // The size query gives 32 bits only; a file with bytes beyond them is not
  // the file that was measured.
  u8 extra = 0;
  u32 n = 0;
  if (got == size && tFile_Read(file, &extra, 1, &n) == tErrNone && n > 0) ++got;
  tFile_Close(&file);
  if (got != size) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", name,
             got, size);
    return fail("the file cannot be read whole");
  }
  return loadFromBuffer(buffer.data(), buffer.size());
}

bool BirdFile::fail(std::string reason) {
  failure_ = std::move(reason);
  blocks_.clear();
  blockCount_ = 0;
  body_.clear();
  body_.shrink_to_fit();
  return false;
}

bool BirdFile::loadFromBuffer(const u8* data, size_t size, size_t maxBody) {
  reset();
  // The header rule of every accepted file, downloaded or loaded.
  if (!isBirdHeader(data, size)) {
    if (data != nullptr && size >= kHeaderSize)
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error - no bird magic (%08X) or a zero header byte (%04X)\n",
               LoadBE32(data), LoadBE16(data + 4));
    else
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error - a bird file of %zu bytes holds no header\n", size);
    return fail("no bird header");
  }
  magic_ = LoadBE32(data);
  headerWord_ = LoadBE16(data + 4);
  if (size == kHeaderSize) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - a bird file of %zu bytes holds no body\n", size);
    return fail("the file holds no body");
  }

  // The first pass inflates through a small window and walks the blocks on
  // the way: it learns the body's size, and a body past the cap or a refused
  // block structure ends it before anything large is allocated. The second
  // pass inflates into a buffer of exactly that size.
  int zrc;
  size_t bodySize = 0;
  {
    BodyWalker probe(nullptr, true);
    WindowSink window(&probe);
    zrc = inflateBounded(data + kHeaderSize, size - kHeaderSize, maxBody, window);
    if (zrc == Z_STREAM_ERROR && !probe.reason().empty()) return fail(probe.reason());
    bodySize = window.total();
  }
  BodyWalker walker(&blocks_, false);
  if (zrc == Z_OK) {
    GrowingSink sink(body_, bodySize, maxBody, &walker);
    zrc = inflateBounded(data + kHeaderSize, size - kHeaderSize, maxBody, sink);
    sink.finish(zrc == Z_OK);
    if (zrc == Z_STREAM_ERROR && !walker.reason().empty()) return fail(walker.reason());
  }
  if (zrc != Z_OK) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", zrc);
    return fail(zlibReason(zrc, maxBody));
  }

  u64 end = 4;
  BodyWalker::Result parsed = walker.finish(&end);
  if (parsed == BodyWalker::Result::Invalid) return fail(walker.reason());
  blockCount_ = walker.count();
  for (BirdBlock& block : blocks_) {
    if (block.type == BIRD_BLOCK_LOADER || block.type == BIRD_BLOCK_FIRMWARE)
      block.loadAddress = LoadBE32(body_.data() + block.offset);
    if (block.type == BIRD_BLOCK_DESCRIPTOR && debugEnabled(DEBUG_BirdFile)) {
      for (size_t i = 0; i < 4; ++i) {
        const char* at = reinterpret_cast<const char*>(body_.data() + block.offset + i * kFieldSize);
        std::string field = printableText(std::string(at, kFieldSize), '.');
        debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", field.c_str());
      }
    }
  }
  if (body_.size() >= 4 && end <= body_.size() - 4) checksum_ = LoadBE32(body_.data() + end);
  debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum_);
  hasOffsets_ = readOffsets();
  wellFormed_ = parsed == BodyWalker::Result::Clean;
  return true;
}

struct BirdImageChecker::State {
  explicit State(size_t cap) : maxBody(cap), walker(nullptr, true) {}
  ~State() {
    if (zlibStarted) inflateEnd(&zs);
  }

  // Refuses the file for `why`; returns false.
  bool refuse(std::string why) {
    if (!refused) {
      refused = true;
      reason = std::move(why);
    }
    return false;
  }

  // Inflates `n` body bytes through the window into the walker.
  bool inflateBody(const u8* p, size_t n) {
    if (streamEnded) return true;  // bytes after the zlib stream are not read
    if (!zlibStarted) {
      if (inflateInit(&zs) != Z_OK) return refuse(zlibReason(Z_MEM_ERROR, maxBody));
      zlibStarted = true;
    }
    zs.next_in = const_cast<Bytef*>(p);
    zs.avail_in = static_cast<uInt>(n);
    while (!streamEnded) {
      zs.next_out = window.data();
      zs.avail_out = static_cast<uInt>(window.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      const size_t got = window.size() - zs.avail_out;
      produced += got;
      if (produced > maxBody) return refuse(zlibReason(Z_BUF_ERROR, maxBody));
      if (got > 0 && !walker.feed(window.data(), got)) return refuse(walker.reason());
      if (rc == Z_STREAM_END) {
        streamEnded = true;
        break;
      }
      if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;
      if (rc != Z_OK) {
        debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        return refuse(zlibReason(rc, maxBody));
      }
    }
    return true;
  }

  size_t maxBody;
  BodyWalker walker;
  std::vector<u8> window = std::vector<u8>(256 * 1024);
  z_stream zs{};
  bool zlibStarted = false;
  bool streamEnded = false;
  size_t produced = 0;
  u8 header[kHeaderSize] = {};
  u64 size = 0;  // file bytes taken
  bool refused = false;
  std::string reason;
};

BirdImageChecker::BirdImageChecker(size_t maxBody) : state_(std::make_unique<State>(maxBody)) {}
BirdImageChecker::~BirdImageChecker() = default;

bool BirdImageChecker::feed(const u8* data, size_t size) {
  State& s = *state_;
  if (s.refused) return false;
  if (size > kBirdMaxFileSize - std::min<u64>(s.size, kBirdMaxFileSize))
    return s.refuse("the file is larger than " + std::to_string(kBirdMaxFileSize) + " bytes");
  while (size > 0 && s.size < kHeaderSize) {
    s.header[s.size++] = *data++;
    --size;
    if (s.size == kHeaderSize && !isBirdHeader(s.header, kHeaderSize))
      return s.refuse("no bird header");
  }
  if (size == 0) return true;
  s.size += size;
  constexpr size_t kMaxChunk = 1u << 30;  // zlib counts in uInt
  while (size > 0) {
    const size_t n = std::min(size, kMaxChunk);
    if (!s.inflateBody(data, n)) return false;
    data += n;
    size -= n;
  }
  return true;
}

BirdCheck BirdImageChecker::finish() {
  State& s = *state_;
  BirdCheck verdict;
  if (!s.refused) {
    if (s.size < kHeaderSize)
      s.refuse("no bird header");
    else if (s.size == kHeaderSize)
      s.refuse("the file holds no body");
    else if (!s.streamEnded) {
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_DATA_ERROR);
      s.refuse(zlibReason(Z_DATA_ERROR, s.maxBody));
    }
  }
  if (!s.refused) {
    u64 end = 4;
    BodyWalker::Result parsed = s.walker.finish(&end);
    if (parsed == BodyWalker::Result::Invalid || s.walker.runsPast()) {
      s.refuse(s.walker.reason());
    } else {
      verdict.ok = true;
      verdict.mismatch = parsed == BodyWalker::Result::Mismatch;
    }
  }
  if (!verdict.ok) verdict.reason = s.reason;
  return verdict;
}

BirdCheck checkBirdImage(const u8* data, size_t size, size_t maxBody) {
  BirdImageChecker checker(maxBody);
  if (data != nullptr) checker.feed(data, size);
  return checker.finish();
}

const BirdBlock* BirdFile::firstOfType(u8 type) const {
  for (const BirdBlock& block : blocks_)
    if (block.type == type) return &block;
  return nullptr;
}

std::vector<BirdBlock> BirdFile::blocksOfType(u8 type) const {
  std::vector<BirdBlock> out;
  for (const BirdBlock& block : blocks_)
    if (block.type == type) out.push_back(block);
  return out;
}

std::span<const u8> BirdFile::blockData(const BirdBlock& block) const {
  if (block.offset > body_.size() || block.length > body_.size() - block.offset) return {};
  return std::span<const u8>(body_.data() + block.offset, block.length);
}

std::span<const u8> BirdFile::blockImage(const BirdBlock& block) const {
  if (block.type != BIRD_BLOCK_LOADER && block.type != BIRD_BLOCK_FIRMWARE) return {};
  std::span<const u8> data = blockData(block);
  if (data.size() < 4) return {};
  return data.subspan(4);
}

bool BirdFile::readOffsets() {
  if (blocks_.empty()) return false;
  const BirdBlock* block = firstOfType(BIRD_BLOCK_OFFSETS);
  if (block == nullptr) return false;
  std::span<const u8> data = blockData(*block);
  if (data.size() < 8) return false;
  serialNumberAddress_ = LoadBE32(data.data());
  descriptorAddress_ = LoadBE32(data.data() + 4);
  debugLog(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           static_cast<int>(serialNumberAddress_), static_cast<int>(descriptorAddress_));
  return true;
}

bool BirdFile::setSerialNumber(u32 serial) {
  const u64 serialAt = serialNumberAddress_;
  const u64 descriptorAt = descriptorAddress_;
  bool wroteSerial = false;
  bool wroteDescriptor = false;
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  for (const BirdBlock& block : blocks_) {
    if (block.type != BIRD_BLOCK_FIRMWARE) continue;
    if (blockData(block).size() < 4) continue;
    const u64 start = block.loadAddress;
    const u64 end = start + (block.length - 4u);  // payload: [start, end)
    u8* image = body_.data() + block.offset + 4;
    if (serialAt != 0 && serialAt >= start && serialAt + 4 <= end) {
      u8* at = image + (serialAt - start);
      debugLog(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
               LoadLE32(at), serial);
      StoreLE32(at, serial);
      wroteSerial = true;
    }
    if (descriptorAt != 0 && descriptorAt >= start && descriptorAt + 16 <= end) {
      u8* at = image + (descriptorAt - start);
      for (int i = 0; i < 8; ++i) at[2 * i] = static_cast<u8>(text[i]);
      wroteDescriptor = true;
    }
  }
  if (serialAt == 0 && descriptorAt == 0) return false;
  return (serialAt == 0 || wroteSerial) && (descriptorAt == 0 || wroteDescriptor);
}

std::string BirdFile::descriptorField(int index) const {
  const BirdBlock* block = firstOfType(BIRD_BLOCK_DESCRIPTOR);
  if (block == nullptr) return {};
  std::span<const u8> data = blockData(*block);
  if (data.size() < (index + 1) * kFieldSize) return {};
  std::string field(reinterpret_cast<const char*>(data.data() + index * kFieldSize), kFieldSize);
  // A field is text: it ends at its first NUL, if any.
  field.resize(std::strlen(field.c_str()));
  return field;
}

std::string BirdFile::descriptorString() const {
  std::string version = descriptorField(1);
  size_t blank = version.find(' ');
  if (blank != std::string::npos) version.resize(blank);
  if (version.size() > 15) version.resize(15);
  return version;
}

bool BirdFile::matchesModel(const char* modelName) const {
  if (modelName == nullptr || firstOfType(BIRD_BLOCK_DESCRIPTOR) == nullptr) return false;
  std::string model = descriptorField(3);
  while (!model.empty() && model.back() == ' ') model.pop_back();
  const size_t n = std::strlen(modelName);
  if (model.size() < n || model.compare(0, n, modelName) != 0) return false;
  debugLog(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n",
           printableText(model, '.').c_str(), printableText(modelName, '.').c_str());
  return true;
}

bool BirdFile::matchesSerial(u32 serial) const {
  u32 value = 0;
  if (firstOfType(BIRD_BLOCK_DESCRIPTOR) != nullptr) {
    std::string field = descriptorField(2);
    size_t i = 0;
    while (i < field.size() && i < 8 && field[i] == ' ') ++i;
    for (; i < field.size() && i < 8; ++i) {
      char c = field[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else break;
      value = (value << 4) | static_cast<u32>(digit);
    }
  }
  return value == serial;
}
