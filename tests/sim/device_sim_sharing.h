// The simulated device as a sharing server sees it: it answers the System
// entity's model request, tags the answers to echo requests so that a test can
// tell whose answer it got, answers byte-string sets once their last chunk
// arrived, and answers one long get with several chunks.
#ifndef GVSIM_DEVICE_SIM_SHARING_H
#define GVSIM_DEVICE_SIM_SHARING_H

#include <memory>

#include "gridvault/tLink.h"
#include "tests/sim/device_sim.h"

namespace gvsim::device {

// Packets the model understands (address: the device's own).
inline constexpr u8 kEchoCommand = 23;        // [23, ...] -> [23, ..., tag]
inline constexpr u8 kSystemEntity = 3;
inline constexpr u8 kGetModel = 0x48;         // [3, 0x48, 0x20] -> [3, 0x48, 0, model]
inline constexpr u8 kGetLong = 0x4A;          // [3, 0x4A, 0x20] -> 5 full chunks + 1 short
inline constexpr u8 kSetBytes = 0x8B;         // chunks [3, 0x8B, 0x20, 24 bytes, seq] -> [3, 0xCB, 0]
inline constexpr u32 kLongChunks = 6;

// The tag the device appends to its answer to an echo request `data`.
u8 EchoTag(const Bytes& data);

// An echo request that names its sender and sequence: [23, client,
// sequence high, sequence low] to the device at `address`.
struct EchoKey {
  u8 address;
  u8 client;
  u16 sequence;
};

// A tLink filter (ref: the request's EchoKey) that takes its answer only.
inline u8 IsEchoAnswer(const tPacket* p, const void* ref) {
  const auto* key = static_cast<const EchoKey*>(ref);
  return p->address == key->address && p->length == 5 && p->data[0] == kEchoCommand &&
         p->data[1] == key->client && p->data[2] == (key->sequence >> 8) &&
         p->data[3] == (key->sequence & 0xFF);
}

// Puts the echo request of `key` and waits up to `waitMs` for its answer.
inline bool KeyedEchoRoundTrip(tLinkRef link, const EchoKey& key, u32 waitMs) {
  const u8 data[4] = {kEchoCommand, key.client, static_cast<u8>(key.sequence >> 8),
                      static_cast<u8>(key.sequence)};
  tPacket* packet = tPacket_CreateWithData(key.address, sizeof data, data);
  const tErr err = tLink_PutPacket(link, packet);
  tPacket_Destroy(&packet);
  if (err != tErrNone) return false;
  EchoKey wanted = key;
  tPacket* answer = tLink_AwaitFirst(link, IsEchoAnswer, &wanted, waitMs);
  if (answer == nullptr) return false;
  tPacket_Destroy(&answer);
  return true;
}

// Counts of what the model saw.
struct SharingStats {
  u32 setsCompleted = 0;  // byte-string sets answered
  u32 lastSetChunks = 0;  // chunks of the last set answered
};

class SharingModel {
 public:
  explicit SharingModel(u8 address, u8 model);
  // The handler to install with DeviceCore::SetHandler.
  DeviceCore::Handler Handler();
  SharingStats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A stream packet of the device: [18, 0x01, 0x41, high, low] from `address`.
Bytes StreamPacket(u8 address, u16 value);

}  // namespace gvsim::device

#endif
