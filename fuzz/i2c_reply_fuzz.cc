// Feeds arbitrary device replies to the I2C read decoder: whatever the count
// byte claims, nothing is written past the bytes asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gridvault/tPacket.h"
#include "sdk/i2c_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the length asked for (0 to 23); then the reply's data bytes,
  // at most one packet's worth.
  const u8 length = data[0] % 24;
  const size_t replyLength = size - 1 > TPACKET_MAX_DATA ? TPACKET_MAX_DATA : size - 1;
  u8 reply[TPACKET_MAX_DATA] = {};
  std::memcpy(reply, data + 1, replyLength);
  // Exactly `length` bytes on the heap, so AddressSanitizer sees any overrun.
  std::unique_ptr<u8[]> buffer(new u8[length == 0 ? 1 : length]);
  std::memset(buffer.get(), 0xA5, length == 0 ? 1 : length);
  const tErr err = Tessaron::GridVault::I2CReadReply(reply, static_cast<u32>(replyLength), length,
                                                     buffer.get());
  if (err != tErrNone) {
    for (u8 i = 0; i < length; ++i) {
      if (buffer[i] != 0xA5) std::abort();  // a refused reply copies nothing
    }
  }
  return 0;
}
