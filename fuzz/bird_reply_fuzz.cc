// Fuzzes the streaming decoder of the update server's firmware reply: any
// body, fed in pieces whose size the first byte picks, buffered and through a
// consumer. Both must give the same verdict and the same file, never more
// than the limit, and a file only after an "ok" line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tool/bird_reply.h"

namespace {

constexpr size_t kLimit = 4096;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  BirdReplyDecoder buffered(kLimit);
  std::vector<u8> streamedFile;
  BirdReplyDecoder streamed(kLimit, [&](const u8* d, size_t n) {
    streamedFile.insert(streamedFile.end(), d, d + n);
    return true;
  });
  buffered.expectBodySize(length);
  bool moreA = true, moreB = true;
  for (size_t i = 0; i < length; i += step) {
    const size_t n = length - i < step ? length - i : step;
    if (moreA) moreA = buffered.feed(body + i, n);
    if (moreB) moreB = streamed.feed(body + i, n);
  }
  const BirdReplyDecoder::Status a = buffered.finish();
  const BirdReplyDecoder::Status b = streamed.finish();
  check(a == b);
  if (a == BirdReplyDecoder::Status::kOk) {
    check(buffered.file() == streamedFile);
    check(streamedFile.size() <= kLimit);
    check(buffered.firstLine().compare(0, 2, "ok") == 0);
  }
  return 0;
}
