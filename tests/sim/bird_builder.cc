/*
 * Assembles bird firmware files. The block makers lay out each block's data. buildBody writes the
 * block count, then a type byte and a length for each block, then a CRC-32. wrapBody puts the
 * magic and header word before the zlib-compressed body and applies the damage switches of
 * Options. buildRepeatedFile instead streams a body made of repeated units straight into deflate,
 * so a huge body never exists in memory. Every multi-byte number is written big-endian by putBE32.
 */
#include "tests/sim/bird_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace gvsim::bird {
namespace {

// Most significant byte first: 0x00004000 becomes 00 00 40 00.
void putBE32(std::vector<u8>& out, u32 v) {
  out.push_back(static_cast<u8>(v >> 24));
  out.push_back(static_cast<u8>(v >> 16));
  out.push_back(static_cast<u8>(v >> 8));
  out.push_back(static_cast<u8>(v));
}

Block imageBlock(u8 type, u32 loadAddress, const std::vector<u8>& image) {
  Block b;
  b.type = type;
  putBE32(b.data, loadAddress);
  b.data.insert(b.data.end(), image.begin(), image.end());
  return b;
}

void putField(std::vector<u8>& out, const std::string& text) {
  // Always writes exactly 16 bytes: "1.0.0" gives its 5 characters and 11 blanks, and a
  // 20-character text loses its last 4.
  for (size_t i = 0; i < 16; ++i) out.push_back(i < text.size() ? static_cast<u8>(text[i]) : ' ');
}

}  // namespace

Block loaderBlock(u32 loadAddress, const std::vector<u8>& image) {
  return imageBlock(kLoader, loadAddress, image);
}

Block firmwareBlock(u32 loadAddress, const std::vector<u8>& image) {
  return imageBlock(kFirmware, loadAddress, image);
}

Block offsetsBlock(u32 serialAddress, u32 descriptorAddress) {
  Block b;
  b.type = kOffsets;
  putBE32(b.data, serialAddress);
  putBE32(b.data, descriptorAddress);
  return b;
}

Block descriptorBlock(const std::string& field0, const std::string& version,
                      const std::string& serial, const std::string& model) {
  Block b;
  b.type = kDescriptor;
  putField(b.data, field0);
  putField(b.data, version);
  putField(b.data, serial);
  putField(b.data, model);
  return b;
}

u32 checksumOf(const std::vector<u8>& bodyBeforeChecksum) {
  // Starts from zlib's initial CRC; an empty body is never passed to crc32 and yields that initial
  // value.
  uLong crc = crc32(0L, Z_NULL, 0);
  if (!bodyBeforeChecksum.empty())
    crc = crc32(crc, bodyBeforeChecksum.data(), static_cast<uInt>(bodyBeforeChecksum.size()));
  return static_cast<u32>(crc);
}

std::vector<u8> buildBody(const std::vector<Block>& blocks, const Options& options) {
  std::vector<u8> body;
  putBE32(body, options.declaredCount.value_or(static_cast<u32>(blocks.size())));
  for (const Block& b : blocks) {
    // Type goes in bits 0-4 and flags in bits 5-7: type 1 with flags 2 gives 0x41, and any higher
    // bits of either are dropped.
    body.push_back(static_cast<u8>((b.type & 0x1F) | ((b.flags & 0x07) << 5)));
    // An override changes only the length written, not the data that follows, so the declared
    // length can disagree with the stored bytes.
    putBE32(body, b.lengthOverride.value_or(static_cast<u32>(b.data.size())));
    body.insert(body.end(), b.data.begin(), b.data.end());
  }
  // The checksum covers the count and every block written so far; trailing bytes follow it and are
  // not covered.
  if (!options.omitChecksum) putBE32(body, options.checksum.value_or(checksumOf(body)));
  body.insert(body.end(), options.trailing.begin(), options.trailing.end());
  return body;
}

std::vector<u8> compress(const std::vector<u8>& body, int level) {
  // compressBound gives the worst-case output size; compress2 lowers size to the bytes actually
  // written, and the resize keeps just those.
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  std::vector<u8> out(size);
  if (compress2(out.data(), &size, body.data(), static_cast<uLong>(body.size()), level) != Z_OK)
    throw std::runtime_error("bird builder: compress2 failed");
  out.resize(size);
  return out;
}

std::vector<u8> buildRepeatedFile(const std::vector<u8>& head, const std::vector<u8>& unit,
                                  u64 count, const std::vector<u8>& tail, u16 headerWord) {
  std::vector<u8> out = {'b', 'i', 'r', 'd', static_cast<u8>(headerWord >> 8),
                         static_cast<u8>(headerWord)};
  z_stream zs{};
  // deflateInit writes a zlib stream with header and Adler-32 trailer, the same wrapping that
  // compress produces.
  if (deflateInit(&zs, 9) != Z_OK) throw std::runtime_error("bird builder: deflateInit failed");
  // Units are gathered into pieces of about 1 MiB before each deflate call.
  std::vector<u8> piece;
  // A 9-byte unit gives 1048576 / 9 = 116508 units per piece; an empty unit, or one of 1 MiB or
  // more, gives 1.
  const u64 perPiece = unit.empty() ? 1 : std::max<u64>(1, (1u << 20) / unit.size());
  std::vector<u8> room(1 << 16);
  auto push = [&](const std::vector<u8>& bytes, int flush) {
    zs.next_in = const_cast<Bytef*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    int rc;
    // Calls deflate until it leaves room in the 64 KiB buffer, which shows all pending output was
    // taken; with Z_FINISH it also continues until the stream end is written.
    do {
      zs.next_out = room.data();
      zs.avail_out = static_cast<uInt>(room.size());
      rc = deflate(&zs, flush);
      out.insert(out.end(), room.data(), room.data() + (room.size() - zs.avail_out));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  push(head, Z_NO_FLUSH);
  for (u64 done = 0; done < count;) {
    const u64 n = std::min(perPiece, count - done);
    piece.clear();
    for (u64 i = 0; i < n; ++i) piece.insert(piece.end(), unit.begin(), unit.end());
    push(piece, Z_NO_FLUSH);
    done += n;
  }
  push(tail, Z_FINISH);
  deflateEnd(&zs);
  return out;
}

std::vector<u8> wrapBody(const std::vector<u8>& body, const Options& options) {
  std::vector<u8> file(options.magic.begin(), options.magic.end());
  file.push_back(static_cast<u8>(options.headerWord >> 8));
  file.push_back(static_cast<u8>(options.headerWord));
  std::vector<u8> z = compress(body, options.level);
  // The last byte of the zlib output belongs to its Adler-32 trailer, so only the trailer check
  // fails.
  if (options.corruptStream && !z.empty()) z.back() ^= 0x01;
  file.insert(file.end(), z.begin(), z.end());
  // Truncation applies only when it would shorten the file.
  if (options.truncateFileTo && *options.truncateFileTo < file.size())
    file.resize(*options.truncateFileTo);
  return file;
}

std::vector<u8> buildFile(const std::vector<Block>& blocks, const Options& options) {
  return wrapBody(buildBody(blocks, options), options);
}

std::vector<Block> firmwareBlocks(const Firmware& f) {
  std::vector<Block> blocks;
  blocks.push_back(loaderBlock(f.loaderAddress, f.loaderImage));
  blocks.push_back(firmwareBlock(f.firmwareAddress, f.firmwareImage));
  // An offsets block is added only when either address is non-zero; otherwise the file holds three
  // blocks.
  if (f.serialAddress != 0 || f.descriptorAddress != 0)
    blocks.push_back(offsetsBlock(f.serialAddress, f.descriptorAddress));
  blocks.push_back(descriptorBlock(f.field0, f.version, f.serial, f.model));
  return blocks;
}

bool writeFile(const std::string& path, const std::vector<u8>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose flushes buffered data, so a write failure reported only at close still makes the result
  // false.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

}  // namespace gvsim::bird
