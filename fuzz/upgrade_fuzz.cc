// Fuzzes the upgrade protocol's steps on the blocks of a bird file, with the
// loader's replies taken from the input: every reply length and byte, no
// reply, refused chunks, bad sums and statuses.
//
// Input: byte 0 holds switches (bit 0: sum check, bit 1: UEI data, bit 2:
// the bird part is a raw body to wrap), bytes 1-2 the bird part's length
// (big-endian), then the bird part, then the reply script. Each reply in the
// script is a length byte (values above 28 mean "no reply") and that many
// bytes; a UEI data set takes one byte (0: accepted).
//
// Checked: a transfer that reports success committed exactly its image, in
// order, through WRITEs that each covered the bytes accepted since the last
// one; nothing is sent past the packet size; every refusal ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tool/bird_file.h"
#include "tool/upgrade_protocol.h"

namespace {

constexpr size_t kFuzzBodyCap = 1u << 16;

void check(bool ok) {
  if (!ok) std::abort();
}

class ScriptChannel final : public upgrade::UpgradeChannel {
 public:
  ScriptChannel(const u8* data, size_t size) : data_(data), size_(size) {}

  void drain() override {}

  tErr send(const u8* payload, u8 length) override {
    check(length >= 1 && length <= 27);
    last_.assign(payload, payload + length);
    if (payload[0] == upgrade::val_UPGRADE_PREPARE) {
      accepted_.clear();
      committed_.clear();
    }
    if (payload[0] == upgrade::val_UPGRADE_WRITE) {
      check(length == 3);
      const u32 n = static_cast<u32>(payload[1]) << 8 | payload[2];
      check(n == accepted_.size());  // the write covers what the loader took
      committed_.insert(committed_.end(), accepted_.begin(), accepted_.end());
      accepted_.clear();
    }
    return tErrNone;
  }

  tErr receive(u8 matchSub, u8* reply, u8* length) override {
    if (pos_ >= size_) return tErrTimeout;
    const u8 n = data_[pos_++];
    if (n > 28) return tErrTimeout;
    const size_t take = n < size_ - pos_ ? n : size_ - pos_;
    std::memset(reply, 0, 28);
    std::memcpy(reply, data_ + pos_, take);
    pos_ += take;
    // A channel hands out only replies that match the request's prefix.
    if (take < 2) return tErrTimeout;
    reply[0] = upgrade::cmdUPGRADE;
    reply[1] = matchSub;
    *length = static_cast<u8>(take);
    if (!last_.empty() && last_[0] == upgrade::val_UPGRADE_DATA && take >= 3 &&
        reply[2] == last_.size() - 1) {
      accepted_.insert(accepted_.end(), last_.begin() + 1, last_.end());
    }
    return tErrNone;
  }

  tErr sendUeiData(const u8* data, u32 length) override {
    if (pos_ >= size_) return tErrTimeout;
    if (data_[pos_++] != 0) return tErrInvalidOption;
    accepted_.insert(accepted_.end(), data, data + length);
    return tErrNone;
  }

  // The bytes a loader block took (no WRITE follows a loader block).
  const std::vector<u8>& accepted() const { return accepted_; }
  const std::vector<u8>& committed() const { return committed_; }

 private:
  const u8* data_;
  size_t size_;
  size_t pos_ = 0;
  std::vector<u8> last_;
  std::vector<u8> accepted_;
  std::vector<u8> committed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const u8 switches = data[0];
  size_t birdSize = static_cast<size_t>(data[1]) << 8 | data[2];
  data += 3;
  size -= 3;
  if (birdSize > size) birdSize = size;
  std::vector<u8> file;
  if (switches & 4) {
    gvsim::bird::Options options;
    options.level = 1;
    file = gvsim::bird::wrapBody(std::vector<u8>(data, data + birdSize), options);
  } else {
    file.assign(data, data + birdSize);
  }
  BirdFile bird;
  if (!bird.loadFromBuffer(file.data(), file.size(), kFuzzBodyCap)) return 0;

  upgrade::Mode mode;
  mode.verifySum = (switches & 1) != 0;
  mode.ueiData = (switches & 2) != 0;
  ScriptChannel channel(data + birdSize, size - birdSize);
  (void)upgrade::loaderInit(channel);
  for (const BirdBlock& block : bird.blocks()) {
    if (block.type != BIRD_BLOCK_LOADER && block.type != BIRD_BLOCK_FIRMWARE) continue;
    const auto bytes = bird.blockData(block);
    const auto image = bird.blockImage(block);
    u16 blockSize = 0;
    const tErr prepared = upgrade::transferPrepare(channel, bytes.data(),
                                                   static_cast<s32>(bytes.size()), block.flags,
                                                   &blockSize);
    if (prepared != tErrNone) {
      check(blockSize == 0);
      continue;
    }
    check(blockSize != 0);
    if (block.type == BIRD_BLOCK_LOADER) {
      const tErr sent = upgrade::loaderTransfer(channel, mode, bytes.data(),
                                                static_cast<u32>(bytes.size()));
      if (sent == tErrNone) {
        check(channel.accepted() == std::vector<u8>(image.begin(), image.end()));
      }
    } else {
      const tErr sent = upgrade::firmwareTransfer(channel, mode, bytes.data(),
                                                  static_cast<u32>(bytes.size()), blockSize,
                                                  nullptr);
      if (sent == tErrNone) {
        check(channel.committed() == std::vector<u8>(image.begin(), image.end()));
      }
    }
  }
  return 0;
}
