// Fuzzes the firmware file loader on bytes in memory: header, inflate, block
// walk, offsets, descriptor readers and serial-number patching; and the
// streaming check, which must agree with the load.
//
// Input: byte 0 picks how the rest is used. Even: the rest is a whole file.
// Odd: the rest is an uncompressed body, wrapped here in a "bird" header and
// a zlib stream, so the block parser sees shaped input from the start.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tool/bird_file.h"

namespace {

// Keeps inflated bodies small so each input runs fast.
constexpr size_t kFuzzBodyCap = 1u << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

// A sound header around `body`, compressed at the fastest level.
std::vector<u8> wrapBody(const u8* body, size_t size) {
  gvsim::bird::Options options;
  options.level = 1;
  return gvsim::bird::wrapBody(std::vector<u8>(body, body + size), options);
}

// What every loaded object must hold: records inside the body, in file order,
// not overlapping, of at least their type's minimum length.
void checkStructure(const BirdFile& f) {
  check(f.blockCount() == f.blocks().size());
  size_t end = 4;
  for (const BirdBlock& b : f.blocks()) {
    check(b.offset >= end + 5);
    check(b.offset <= f.bodySize() && b.length <= f.bodySize() - b.offset);
    check(f.blockData(b).size() == b.length);
    if (b.type == BIRD_BLOCK_LOADER || b.type == BIRD_BLOCK_FIRMWARE) check(b.length >= 4);
    if (b.type == BIRD_BLOCK_OFFSETS) check(b.length >= 8);
    if (b.type == BIRD_BLOCK_DESCRIPTOR) check(b.length >= 64);
    end = b.offset + b.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<u8> file;
  if (data[0] & 1) {
    file = wrapBody(data + 1, size - 1);
  } else {
    file.assign(data + 1, data + size);
  }
  (void)isBirdHeader(file.data(), file.size());

  BirdFile f;
  const bool ok = f.loadFromBuffer(file.data(), file.size(), kFuzzBodyCap);

  // The streaming check (whole, and fed in pieces) gives the load's verdict.
  const BirdCheck whole = checkBirdImage(file.data(), file.size(), kFuzzBodyCap);
  // One rule: the check refuses what the load refuses, and beyond it only a
  // file whose declared blocks run past its body (the load keeps the blocks
  // before, as a mismatch).
  check(!whole.ok || ok);
  if (ok && !whole.ok)
    check(!f.wellFormed() && whole.reason.find("runs past the body's end") != std::string::npos);
  check(whole.ok == whole.reason.empty());
  if (whole.ok) check(whole.mismatch == !f.wellFormed());
  BirdImageChecker pieces(kFuzzBodyCap);
  const size_t step = 1 + data[0] / 2;
  for (size_t i = 0; i < file.size(); i += step)
    if (!pieces.feed(file.data() + i, std::min(step, file.size() - i))) break;
  const BirdCheck streamed = pieces.finish();
  check(streamed.ok == whole.ok && streamed.mismatch == whole.mismatch &&
        streamed.reason == whole.reason);

  if (!ok) {
    check(f.blocks().empty() && f.bodySize() == 0);
    return 0;
  }
  check(f.bodySize() <= kFuzzBodyCap);
  checkStructure(f);
  (void)f.descriptorString();
  (void)f.matchesModel("Tarn2");
  (void)f.matchesSerial(0x0012ABCD);

  // Patching changes only bytes inside firmware images and nothing of the
  // structure; a copy keeps its own bytes.
  const BirdFile before = f;
  (void)f.setSerialNumber(0x40F5849A);
  checkStructure(f);
  check(f.bodySize() == before.bodySize());
  std::vector<bool> inImage(f.bodySize(), false);
  for (const BirdBlock& b : f.blocksOfType(BIRD_BLOCK_FIRMWARE))
    for (size_t i = b.offset + 4; i < b.offset + b.length; ++i) inImage[i] = true;
  for (size_t i = 0; i < f.bodySize(); ++i)
    if (!inImage[i]) check(f.body()[i] == before.body()[i]);
  BirdFile moved = std::move(f);
  checkStructure(moved);
  checkStructure(before);
  return 0;
}
