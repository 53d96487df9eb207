// Builds firmware files in the tool's "bird" format for tests and simulators:
// "bird", a big-endian header word, then one zlib stream holding the block
// count, the typed blocks and a trailing checksum. Every field can be bent to
// produce the damaged files the loader must refuse or survive.
#ifndef GVSIM_BIRD_BUILDER_H
#define GVSIM_BIRD_BUILDER_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "gridvault/gv_defs.h"

namespace gvsim::bird {

// One typed block of the body. `data` is the block's data as stored (for the
// image types 0 and 1 it begins with the 4-byte big-endian load address).
struct Block {
  u8 type = 0;                        // low 5 bits go to the type byte
  u8 flags = 0;                       // low 3 bits go to bits 5-7 of the type byte
  std::vector<u8> data;
  std::optional<u32> lengthOverride;  // written instead of data.size() when set
};

// Block types the tool understands.
enum : u8 { kLoader = 0, kFirmware = 1, kOffsets = 2, kDescriptor = 4 };

// Makers of the common blocks.
Block loaderBlock(u32 loadAddress, const std::vector<u8>& image);
Block firmwareBlock(u32 loadAddress, const std::vector<u8>& image);
Block offsetsBlock(u32 serialAddress, u32 descriptorAddress);
// Four 16-character fields padded with blanks (longer texts are cut to 16).
Block descriptorBlock(const std::string& field0, const std::string& version,
                      const std::string& serial, const std::string& model);

// Ways to build a file, from sound to damaged.
struct Options {
  std::array<u8, 4> magic{{'b', 'i', 'r', 'd'}};
  u16 headerWord = 0x0101;             // both bytes non-zero in a sound file
  std::optional<u32> declaredCount;    // block count written; default: the number of blocks
  std::optional<u32> checksum;         // default: checksumOf(body before the checksum)
  bool omitChecksum = false;           // end the body right after the last block
  std::vector<u8> trailing;            // extra bytes appended after the checksum
  bool corruptStream = false;          // flip a bit of the zlib stream's Adler-32 trailer
  std::optional<size_t> truncateFileTo;  // cut the finished file to this many bytes
  int level = 9;                       // zlib compression level
};

// The checksum the builder writes: CRC-32 (zlib's crc32) over the body bytes
// that precede it. The tool reads and shows it but never verifies it.
u32 checksumOf(const std::vector<u8>& bodyBeforeChecksum);

// The uncompressed body: count, blocks, checksum (as `options` says).
std::vector<u8> buildBody(const std::vector<Block>& blocks, const Options& options = {});

// Compresses `body` as one zlib stream (RFC 1950).
std::vector<u8> compress(const std::vector<u8>& body, int level = 9);

// A whole file whose body is `head`, then `unit` repeated `count` times, then
// `tail`, compressed as one zlib stream without ever holding the body (for
// files whose body is far larger than the file: millions of empty blocks, a
// body that inflates past any cap).
std::vector<u8> buildRepeatedFile(const std::vector<u8>& head, const std::vector<u8>& unit,
                                  u64 count, const std::vector<u8>& tail, u16 headerWord = 0x0101);

// A whole file around an already built body (magic, header word, compressed
// body, then the stream and truncation switches of `options`).
std::vector<u8> wrapBody(const std::vector<u8>& body, const Options& options = {});

// buildBody + wrapBody.
std::vector<u8> buildFile(const std::vector<Block>& blocks, const Options& options = {});

// A typical device firmware: loader, firmware, offsets and descriptor blocks.
struct Firmware {
  u32 loaderAddress = 0x10000000;
  std::vector<u8> loaderImage = std::vector<u8>(64, 0xA5);
  u32 firmwareAddress = 0x00004000;
  std::vector<u8> firmwareImage = std::vector<u8>(256, 0x5A);
  u32 serialAddress = 0;      // 0: no offsets block unless descriptorAddress is set
  u32 descriptorAddress = 0;
  std::string field0 = "GV";
  std::string version = "1.0.0";
  std::string serial = "00000000";
  std::string model = "Tarn2";
};
std::vector<Block> firmwareBlocks(const Firmware& firmware);

// Writes `bytes` to `path` (replacing it); true on success.
bool writeFile(const std::string& path, const std::vector<u8>& bytes);

}  // namespace gvsim::bird

#endif
