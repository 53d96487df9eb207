// The bytes of discovery: the UDP discovery request and reply, and the
// beacon's texts and 128-byte record. Pure functions, callable from any thread.
#ifndef GRIDVAULT_COMMON_DISCOVERY_WIRE_H
#define GRIDVAULT_COMMON_DISCOVERY_WIRE_H

#include <cstddef>

#include "gridvault/tLinkSpec.h"

namespace gv {

// UDP discovery: a 16-byte request to the group 232.2.2.2 port 9888, answered
// by 16-byte replies sent to the host's port 9889.
inline constexpr u32 kUdpDiscoveryGroup = 0x020202E8;  // 232.2.2.2, network byte order
inline constexpr u16 kUdpDiscoveryRequestPort = 9888;
inline constexpr u16 kUdpDiscoveryReplyPort = 9889;
inline constexpr size_t kUdpDiscoveryMessageBytes = 16;

// The discovery beacon: finders publish the 20 characters below (no
// terminator), sharing servers their 128-byte record, on UDP port 8585.
inline constexpr u16 kBeaconPort = 8585;
inline constexpr char kBeaconDiscoveryText[] = "GridVault2-Discovery";
inline constexpr size_t kBeaconDiscoveryTextBytes = sizeof kBeaconDiscoveryText - 1;
inline constexpr size_t kBeaconRecordBytes = 128;

// 127.0.0.1 in network byte order, as a linkSpec holds it.
inline constexpr u32 kLoopbackAddress = 0x0100007F;

// Writes the request: byte 0 is 1, the rest 0.
void BuildUdpDiscoveryRequest(u8 out[kUdpDiscoveryMessageBytes]);

// Reads a reply of `size` bytes from `sender` (IPv4, network byte order) into
// `*spec`: a TCPIP specifier with the serial number (bytes 4-7, little-endian)
// as serial_num and router_serial_num, the module address (byte 1) as module
// and router, the model (byte 12), the sender's address and the TCP port
// (bytes 2-3, little-endian). False, `*spec` untouched, for a reply shorter
// than 16 bytes; bytes after the 16th are not read.
bool ParseUdpDiscoveryReply(const u8* data, size_t size, u32 sender, linkSpec* spec);

// Reads a beacon payload into `*spec`. False, `*spec` untouched, unless it is
// exactly 128 bytes and names a device of a sharing server (type 5 to 7).
bool ParseBeaconRecord(const u8* data, size_t size, linkSpec* spec);

// Whether two specifiers found by discovery name the same device: equal type,
// serial number, address and port.
bool SameDiscoveredDevice(const linkSpec& a, const linkSpec& b);

}  // namespace gv

#endif
