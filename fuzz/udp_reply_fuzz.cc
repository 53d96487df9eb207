// Fuzzes the UDP discovery reply parser: input bytes 0-3 are the sender's
// address, the rest the datagram. A reply is taken exactly when it holds at
// least 16 bytes, and then every field comes from its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/discovery_wire.h"

#define CHECK(condition)            \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  u32 sender = 0;
  std::memcpy(&sender, data, 4);
  const u8* reply = data + 4;
  const size_t length = size - 4;
  linkSpec spec;
  std::memset(&spec, 0xA5, sizeof spec);
  const linkSpec before = spec;
  const bool taken = gv::ParseUdpDiscoveryReply(reply, length, sender, &spec);
  CHECK(taken == (length >= 16));
  if (!taken) {
    CHECK(std::memcmp(&spec, &before, sizeof spec) == 0);
    return 0;
  }
  CHECK(spec.type == TCPIP);
  CHECK(spec.module == reply[1] && spec.router == reply[1]);
  CHECK(spec.ip_port == static_cast<u32>(reply[2] | (reply[3] << 8)));
  const u32 serial = static_cast<u32>(reply[4]) | (static_cast<u32>(reply[5]) << 8) |
                     (static_cast<u32>(reply[6]) << 16) | (static_cast<u32>(reply[7]) << 24);
  CHECK(spec.serial_num == serial && spec.router_serial_num == serial);
  CHECK(spec.model == reply[12]);
  CHECK(spec.ip_address == sender);
  CHECK(gv::SameDiscoveredDevice(spec, spec));
  return 0;
}
