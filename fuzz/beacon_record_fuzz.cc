// Fuzzes the beacon record parser: a payload is taken exactly when it is 128
// bytes naming a shared device (type 5 to 7), and what was taken writes back
// to the same 128 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/discovery_wire.h"
#include "common/linkspec_codec.h"

#define CHECK(condition)            \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)

namespace {

void Check(const uint8_t* data, size_t size) {
  linkSpec spec;
  std::memset(&spec, 0x5A, sizeof spec);
  const linkSpec before = spec;
  const bool taken = gv::ParseBeaconRecord(data, size, &spec);
  const bool shared = size == 128 && data[1] == 0 && data[2] == 0 && data[3] == 0 && data[0] >= 5 && data[0] <= 7;
  CHECK(taken == shared);
  if (!taken) {
    CHECK(std::memcmp(&spec, &before, sizeof spec) == 0);
    return;
  }
  u8 again[128];
  gv::LinkSpecToBytes(spec, again);
  CHECK(std::memcmp(again, data, 128) == 0);
  CHECK(gv::SameDiscoveredDevice(spec, spec));
}

}  // namespace

// The input as it came, and cut or zero-padded to 128 bytes so the accepted
// path is always exercised.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size);
  uint8_t record[128] = {};
  std::memcpy(record, data, size < sizeof record ? size : sizeof record);
  Check(record, sizeof record);
  return 0;
}
