// Feeds arbitrary device packets to the object layer's reply parsers: the
// byte-string chunk filter (a run of chunks into a small buffer), the stream
// packet decoders and the stream filter of a Link with subscriptions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gridvault/EntityClass.h"
#include "gridvault/Link.h"
#include "sdk/link_impl.h"

using Tessaron::GridVault::EntityClass;
using Tessaron::GridVault::Link;
using Tessaron::GridVault::LinkImpl;
using Tessaron::GridVault::StreamEntry;
using Tessaron::GridVault::uei;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the transfer's buffer capacity; then packets as
  // [address, length, bytes...].
  const u32 capacity = data[0] % 64 + 1;
  std::vector<u8> buffer(capacity);
  u32 count = 0;
  uei state{};
  state.module = 2;
  state.command = 37;
  state.option = 4;
  state.index = 1;
  state.type = Tessaron::GridVault::ueiTypeBytes;
  state.value.bytes.data = buffer.data();
  state.value.bytes.size = capacity;
  state.value.bytes.count = &count;

  LinkImpl impl;
  StreamEntry subscription;
  subscription.key = Link::createStreamKey(2, 0xFF, 0xFF, 0xFF, 0xFF);
  impl.streams.emplace(subscription.key, subscription);

  size_t at = 1;
  while (at + 2 <= size) {
    const u8 address = data[at];
    const u8 length = static_cast<u8>(data[at + 1] % (TPACKET_MAX_DATA + 1));
    at += 2;
    u8 bytes[TPACKET_MAX_DATA] = {};
    const size_t n = std::min<size_t>(length, size - at);
    std::memcpy(bytes, data + at, n);
    at += n;
    tPacket* packet = tPacket_CreateWithData(address, length, bytes);
    if (packet == nullptr) continue;
    if (!(state.index & 0x80) && EntityClass::sUEIBytesFilter(packet, &state) &&
        state.value.bytes.more) {
      state.value.bytes.sequence = static_cast<u8>((state.value.bytes.sequence + 1) & 0x7F);
    }
    u64 timestamp = 0;
    u32 value = 0;
    u8 subindex = 0;
    Link::getStreamSample(packet, &timestamp, &value, &subindex);
    Link::linkStreamFilter(packet, &impl);
    tPacket_Destroy(&packet);
  }
  if (count > capacity) __builtin_trap();
  return 0;
}
