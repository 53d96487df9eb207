/*
 * Encodes and decodes the discovery wire formats: the fixed UDP request, the UDP reply read into a
 * TCPIP linkSpec, and the beacon record read into a shared linkSpec. Also defines the identity
 * test that both enumerations use to drop repeats. The static asserts tie the beacon sizes to the
 * linkSpec codec.
 */
#include "common/discovery_wire.h"

#include <cstring>

#include "common/coding.h"
#include "common/linkspec_codec.h"

namespace gv {

static_assert(kBeaconDiscoveryTextBytes == 20);
static_assert(kBeaconRecordBytes == kLinkSpecBytes);

void BuildUdpDiscoveryRequest(u8 out[kUdpDiscoveryMessageBytes]) {
  std::memset(out, 0, kUdpDiscoveryMessageBytes);
  // The request is all zero except its first byte.
  out[0] = 0x01;
}

bool ParseUdpDiscoveryReply(const u8* data, size_t size, u32 sender, linkSpec* spec) {
  if (data == nullptr || size < kUdpDiscoveryMessageBytes) return false;
  linkSpec found{};
  found.type = TCPIP;
  // Byte 1 feeds both module and router; the port, serial and model follow at offsets 2, 4 and 12,
  // while the IP address comes from the datagram's sender, not the payload.
  found.module = data[1];
  found.router = data[1];
  found.ip_port = LoadLE16(data + 2);
  found.serial_num = LoadLE32(data + 4);
  found.router_serial_num = found.serial_num;
  found.model = data[12];
  found.ip_address = sender;
  *spec = found;
  return true;
}

bool ParseBeaconRecord(const u8* data, size_t size, linkSpec* spec) {
  // The record must have exactly the codec's size, and its first 32-bit field must lie in the
  // range SHARED_USB to SHARED_SERIAL.
  if (data == nullptr || size != kBeaconRecordBytes) return false;
  const u32 type = LoadLE32(data);
  if (type < SHARED_USB || type > SHARED_SERIAL) return false;
  LinkSpecFromBytes(data, spec);
  return true;
}

// Identity is type, serial, IP address and port; model and module do not distinguish devices.
bool SameDiscoveredDevice(const linkSpec& a, const linkSpec& b) {
  return a.type == b.type && a.serial_num == b.serial_num && a.ip_address == b.ip_address &&
         a.ip_port == b.ip_port;
}

}  // namespace gv
