// Firmware files in the "bird" format: "bird", a big-endian header word, then
// one zlib stream holding a big-endian block count, typed blocks (type byte,
// big-endian length, data) and a trailing checksum. BirdFile loads one into
// memory, lists its blocks and patches a device's serial number into the
// firmware image. Used from the tool's main thread only.
#ifndef GRIDVAULT_TOOL_BIRD_FILE_H
#define GRIDVAULT_TOOL_BIRD_FILE_H

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gridvault/gv_defs.h"

// Block types the tool understands; other types are kept and not used.
enum : u8 {
  BIRD_BLOCK_LOADER = 0,      // 4-byte load address, then the boot loader image
  BIRD_BLOCK_FIRMWARE = 1,    // 4-byte load address, then the firmware image
  BIRD_BLOCK_OFFSETS = 2,     // serial-number address, descriptor address
  BIRD_BLOCK_DESCRIPTOR = 4,  // four 16-character fields
};

// The one size rule of bird files, for every way a file reaches the tool
// (download, the store's list, the update): the largest file accepted and the
// largest body it may inflate to.
constexpr size_t kBirdMaxFileSize = 64u << 20;
constexpr size_t kBirdMaxBodySize = 64u << 20;
// The most blocks a body may hold. A device's file has a handful; the cap
// keeps a small file of millions of empty blocks from costing a block record
// each.
constexpr u32 kBirdMaxBlocks = 1024;

// One block of a loaded file. Plain value: it records where the block's data
// lies in its file's body (an offset, not a pointer), so copies of the record
// and of the BirdFile stay valid; read the bytes through BirdFile::blockData.
struct BirdBlock {
  u8 type = 0;          // bits 0-4 of the type byte
  u8 flags = 0;         // bits 5-7 of the type byte
  u32 length = 0;       // length of the data (for types 0 and 1 including the address)
  u32 loadAddress = 0;  // big-endian first data word for types 0 and 1, else 0
  size_t offset = 0;    // where the data starts in the body
};

// A bird file that could not be loaded. what() is "Failed to load bird data: "
// followed by reason(), the few words BirdFile::failure() gives.
class BirdLoadError : public std::runtime_error {
 public:
  explicit BirdLoadError(const std::string& reason)
      : std::runtime_error("Failed to load bird data: " + reason), reason_(reason) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class BirdFile {
 public:
  // An empty object: no path, no body, no blocks.
  BirdFile();
  // Loads `path` (loadBird); throws BirdLoadError with failure() when the
  // load fails.
  explicit BirdFile(const char* path);

  // Reads the file named by path() whole (at most kBirdMaxFileSize bytes) and
  // loads it as loadFromBuffer does. Returns true when the body was inflated and
  // its blocks parsed; the reasons of a failure go to the debug log only.
  bool loadBird();

  // Loads a whole file image held in memory: header (isBirdHeader, the test
  // a download's check applies: "bird" and a header word of two non-zero
  // bytes), inflate (the body may grow to at most `maxBody` bytes), block
  // parse and offsets. Replaces whatever the
  // object held before. Returns true on success; structural mismatches (block
  // count, bytes left over, a block running past the body) are logged and still
  // load; a body too short for its count, a block shorter than its type's
  // minimum (types 0 and 1: 4 bytes, type 2: 8, type 4: 64) or more than
  // kBirdMaxBlocks blocks fails the load, and the inflate stops as soon as
  // the body passes `maxBody` or the blocks are refused. Safe on any bytes
  // (the fuzz entry point).
  bool loadFromBuffer(const u8* data, size_t size, size_t maxBody = kBirdMaxBodySize);

  // Why the last load failed, in a few words for a message (empty after a
  // load that succeeded).
  const std::string& failure() const { return failure_; }

  // Copies of the block records of `type`, in file order.
  std::vector<BirdBlock> blocksOfType(u8 type) const;
  // The data of `block` (all `length` bytes, address included for types 0/1),
  // or an empty span when the record does not lie inside this object's body.
  // Valid until the object is changed or destroyed.
  std::span<const u8> blockData(const BirdBlock& block) const;
  // For types 0 and 1: the image after the 4 address bytes; else empty.
  std::span<const u8> blockImage(const BirdBlock& block) const;

  // Writes `serial` into every type-1 block whose payload holds the serial
  // number address (4 bytes, little-endian) and the descriptor address (16
  // bytes: the "%08X" text as UTF-16LE, only the even bytes written). Returns
  // true only when at least one address is non-zero and every non-zero address
  // was written somewhere.
  bool setSerialNumber(u32 serial);

  // The version text: field 1 of the first descriptor, cut at its first blank,
  // at most 15 characters; empty without a descriptor.
  std::string descriptorString() const;
  // True when field 3 of the first descriptor (trailing blanks cut) begins with
  // `modelName`; false without a descriptor or for a null name.
  bool matchesModel(const char* modelName) const;
  // True when the hexadecimal number in the first 8 characters of field 2 of
  // the first descriptor equals `serial`; without a descriptor it compares 0.
  bool matchesSerial(u32 serial) const;
  // Reads the two addresses from the first type-2 block; false when there are
  // no blocks or no type-2 block (the addresses are then left as they are).
  bool readOffsets();

  const std::string& path() const { return path_; }
  // Names the file a following loadBird reads.
  void setPath(std::string path) { path_ = std::move(path); }
  u32 magic() const { return magic_; }
  u16 headerWord() const { return headerWord_; }
  u32 checksum() const { return checksum_; }
  u32 blockCount() const { return blockCount_; }
  const std::vector<BirdBlock>& blocks() const { return blocks_; }
  bool hasOffsets() const { return hasOffsets_; }
  u32 serialNumberAddress() const { return serialNumberAddress_; }
  u32 descriptorAddress() const { return descriptorAddress_; }
  const std::vector<u8>& body() const { return body_; }
  size_t bodySize() const { return body_.size(); }
  // True after a load whose block structure was sound (no mismatch logged;
  // the header is sound in every load that succeeds). Used to check a download before storing it.
  bool wellFormed() const { return wellFormed_; }

 private:
  bool fail(std::string reason);
  const BirdBlock* firstOfType(u8 type) const;
  std::string descriptorField(int index) const;
  void reset();

  std::string path_;
  u32 magic_ = 0;
  u16 headerWord_ = 0;
  u32 checksum_ = 0;
  u32 blockCount_ = 0;
  std::vector<BirdBlock> blocks_;
  bool hasOffsets_ = false;
  u32 serialNumberAddress_ = 0;
  u32 descriptorAddress_ = 0;
  std::vector<u8> body_;
  bool wellFormed_ = false;
  std::string failure_;
};

// True when `path` opens, holds at least 6 bytes, begins with "bird" and both
// bytes of its header word are non-zero.
bool isBirdFile(const char* path);

// The verdict of checkBirdImage: `ok`, or the reason the file is refused.
struct BirdCheck {
  bool ok = false;
  bool mismatch = false;  // a structural mismatch was found (logged, not fatal)
  std::string reason;     // why the file is refused (empty when ok)
};

// Decides whether the file image `data` is a bird file the tool accepts, by
// the rule every accepted file meets: the quick header test (isBirdHeader), at
// most kBirdMaxFileSize bytes, a body that inflates (to at most `maxBody`
// bytes) and whose blocks parse as loadFromBuffer parses them. A structural
// mismatch (block count, bytes left over) is logged and accepted; a block
// that runs past the body is a damaged file and refused, though the load
// would still take the blocks before it. Inflates through a small window and keeps nothing, so
// it needs little memory whatever the body's size. Safe on any bytes.
BirdCheck checkBirdImage(const u8* data, size_t size, size_t maxBody = kBirdMaxBodySize);

// checkBirdImage on a file that arrives in pieces: feed() every piece in
// order, then finish() once for the verdict. Holds a fixed window, never the
// file. Not thread-safe.
class BirdImageChecker {
 public:
  explicit BirdImageChecker(size_t maxBody = kBirdMaxBodySize);
  ~BirdImageChecker();
  BirdImageChecker(const BirdImageChecker&) = delete;
  BirdImageChecker& operator=(const BirdImageChecker&) = delete;

  // Takes the next piece; returns false once the file is refused (the rest
  // need not be fed; finish() gives the reason).
  bool feed(const u8* data, size_t size);
  // The verdict on everything fed.
  BirdCheck finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same test on bytes in memory.
bool isBirdHeader(const u8* data, size_t size);

#endif
