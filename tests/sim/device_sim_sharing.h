// The simulated device as a sharing server sees it: it answers the System
// entity's model request, tags the answers to echo requests so that a test can
// tell whose answer it got, answers byte-string sets once their last chunk
// arrived, and answers one long get with several chunks.
#ifndef GVSIM_DEVICE_SIM_SHARING_H
#define GVSIM_DEVICE_SIM_SHARING_H

#include <memory>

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
