#include "tool/bird_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Inflates one zlib stream into `out`, which grows as needed up to `cap`
// bytes. Returns Z_OK, Z_BUF_ERROR when the stream holds more than `cap` bytes,
// Z_DATA_ERROR for a damaged or truncated stream, or Z_MEM_ERROR.
int inflateBounded(const u8* in, size_t inSize, size_t cap, std::vector<u8>& out) {
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) return rc;
  constexpr size_t kMaxChunk = 1u << 30;  // zlib counts in uInt
  const size_t limit = cap + 1;            // one byte beyond the cap proves an overflow
  size_t capacity = std::min(limit, std::max<size_t>(4096, inSize * 4));
  out.assign(capacity, 0);
  size_t consumed = 0;
  size_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0 && consumed < inSize) {
      size_t chunk = std::min(kMaxChunk, inSize - consumed);
      zs.next_in = const_cast<Bytef*>(in + consumed);
      zs.avail_in = static_cast<uInt>(chunk);
      consumed += chunk;
    }
    if (produced == out.size()) {
      if (out.size() >= limit) {
        rc = Z_BUF_ERROR;
        break;
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    size_t room = std::min(kMaxChunk, out.size() - produced);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      rc = produced > cap ? Z_BUF_ERROR : Z_OK;
      break;
    }
    if (rc == Z_NEED_DICT) {
      rc = Z_DATA_ERROR;
      break;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: either the output is full (grow and go on) or
      // the input ended before the stream did.
      if (zs.avail_out == 0) continue;
      if (zs.avail_in == 0 && consumed < inSize) continue;
      rc = Z_DATA_ERROR;
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  if (rc == Z_OK) {
    out.resize(produced);
  } else {
    out.clear();
  }
  out.shrink_to_fit();
  return rc;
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
  if (!loadBird()) throw std::runtime_error("Failed to load bird data");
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
}

bool BirdFile::loadBird() {
  const char* name = path_.c_str();
  debugLog(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
  reset();
  if (!tFile_Exists(name)) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
    return false;
  }
  tFile* file = tFile_Open(name, 0);
  if (file == nullptr) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
    return false;
  }
  u32 reported = 0;
  tErr rc = tFile_GetSize(file, &reported);
  if (rc != tErrNone) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
             static_cast<int>(rc), name);
    tFile_Close(&file);
    return false;
  }
  const size_t size = reported;
  if (size > kBirdMaxFileSize) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - %s holds %zu bytes, more than %zu\n", name, size,
             kBirdMaxFileSize);
    tFile_Close(&file);
    return false;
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
      return false;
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
    return false;
  }
  return loadFromBuffer(buffer.data(), buffer.size());
}

bool BirdFile::loadFromBuffer(const u8* data, size_t size, size_t maxBody) {
  reset();
  if (data == nullptr || size <= kHeaderSize) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - a bird file of %zu bytes holds no body\n", size);
    return false;
  }
  magic_ = LoadBE32(data);
  headerWord_ = LoadBE16(data + 4);
  if (magic_ != kBirdMagic) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - no bird magic (%08X)\n", magic_);
    return false;
  }

  int zrc = inflateBounded(data + kHeaderSize, size - kHeaderSize, maxBody, body_);
  if (zrc != Z_OK) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", zrc);
    body_.clear();
    return false;
  }

  ParseResult parsed = parseBody();
  if (parsed == ParseResult::Invalid) {
    blocks_.clear();
    blockCount_ = 0;
    body_.clear();
    return false;
  }
  hasOffsets_ = readOffsets();
  wellFormed_ = isBirdHeader(data, size) && parsed == ParseResult::Clean;
  return true;
}

BirdFile::ParseResult BirdFile::parseBody() {
  blockCount_ = 0;
  blocks_.clear();
  checksum_ = 0;
  const size_t size = body_.size();
  const u8* b = body_.data();
  if (size < 4) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - body of %zu bytes holds no block count\n", size);
    return ParseResult::Invalid;
  }
  const u32 declared = LoadBE32(b);
  debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declared));
  debugLog(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  debugLog(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  size_t pos = 4;
  while (size - pos >= 5) {
    const u8 typeByte = b[pos];
    const u32 length = LoadBE32(b + pos + 1);
    const size_t dataStart = pos + 5;
    BirdBlock block;
    block.type = typeByte & 0x1F;
    block.flags = static_cast<u8>(typeByte >> 5);
    block.length = length;
    block.offset = dataStart;
    if (static_cast<u64>(length) > static_cast<u64>(size - dataStart)) {
      debugLog(DEBUG_BirdFile, "BIRDFILE: Block at %zu of %u bytes runs past the body (%zu bytes)\n",
               pos, length, size);
      break;
    }
    if (length < minimumLength(block.type)) {
      debugLog(DEBUG_BirdFile, "BIRDFILE: Error - type %u block at %zu holds %u bytes, fewer than %u\n",
               block.type, pos, length, minimumLength(block.type));
      return ParseResult::Invalid;
    }
    if (block.type == BIRD_BLOCK_LOADER || block.type == BIRD_BLOCK_FIRMWARE)
      block.loadAddress = LoadBE32(b + dataStart);
    blocks_.push_back(block);
    ++blockCount_;
    debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             static_cast<int>(length));
    if (block.type == BIRD_BLOCK_DESCRIPTOR && debugEnabled(DEBUG_BirdFile)) {
      for (int i = 0; i < 4; ++i) {
        const char* at = reinterpret_cast<const char*>(b + dataStart + i * kFieldSize);
        std::string field = printableText(std::string(at, kFieldSize), '.');
        debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", field.c_str());
      }
    }
    pos = dataStart + length;
  }

  if (size - pos >= 4) checksum_ = LoadBE32(b + pos);
  debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum_);

  bool mismatch = false;
  const s64 remaining = static_cast<s64>(size - pos) - 4;
  if (remaining != 0) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(std::clamp<s64>(remaining, INT32_MIN, INT32_MAX)));
    mismatch = true;
  }
  if (blockCount_ != declared) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             static_cast<int>(blockCount_), static_cast<int>(declared));
    mismatch = true;
  }
  return mismatch ? ParseResult::Mismatch : ParseResult::Clean;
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
