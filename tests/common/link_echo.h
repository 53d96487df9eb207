// Helpers for link tests against the device simulator's echo: put a packet
// to the device at 0x02, put one and wait for its echo, and milliseconds of a
// duration.
#ifndef GRIDVAULT_TESTS_COMMON_LINK_ECHO_H
#define GRIDVAULT_TESTS_COMMON_LINK_ECHO_H

#include <chrono>

#include "gridvault/tLink.h"
#include "tests/sim/device_sim.h"

namespace gvtest {

inline constexpr u8 kEchoDevice = 0x02;

// Puts a packet with `data` to the device at kEchoDevice.
inline tErr Put(tLinkRef link, const gvsim::device::Bytes& data) {
  tPacket* packet = tPacket_CreateWithData(kEchoDevice, static_cast<u8>(data.size()), data.data());
  const tErr err = tLink_PutPacket(link, packet);
  tPacket_Destroy(&packet);
  return err;
}

// Sends [tag, 0x11, 0x22] and waits up to 5 s for the echo that `echoOf`
// (given &tag) accepts.
inline bool RoundTrip(tLinkRef link, u8 tag, tPacketFilter echoOf) {
  if (Put(link, {tag, 0x11, 0x22}) != tErrNone) return false;
  tPacket* echo = tLink_AwaitFirst(link, echoOf, &tag, 5000);
  if (echo == nullptr) return false;
  tPacket_Destroy(&echo);
  return true;
}

inline u32 Millis(std::chrono::steady_clock::duration d) {
  return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace gvtest

#endif
