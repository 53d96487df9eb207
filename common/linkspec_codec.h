// The linkSpec record as bytes (the discovery beacon's reply record): its
// 32-bit words little-endian, the serial port name's characters in order.
// Pure functions, callable from any thread.
#ifndef GRIDVAULT_COMMON_LINKSPEC_CODEC_H
#define GRIDVAULT_COMMON_LINKSPEC_CODEC_H

#include <string>

#include "gridvault/tLinkSpec.h"

namespace gv {

inline constexpr size_t kLinkSpecBytes = 128;

// Writes `spec` into `out` as 128 bytes: bytes 0-27 are the words type to
// ip_address/baudrate, little-endian; bytes 28-31 are ip_port little-endian,
// except for a SERIAL specifier, where they are the first four characters of
// port_name; bytes 32-127 are the rest of port_name as it is.
void LinkSpecToBytes(const linkSpec& spec, u8 out[kLinkSpecBytes]);

// Reads 128 bytes laid out as LinkSpecToBytes writes them into `*spec` (the
// type word decides how bytes 28-31 are read). Nothing is checked here.
void LinkSpecFromBytes(const u8 in[kLinkSpecBytes], linkSpec* spec);

// Copies the serial port name of `spec` into `*out`. Returns false, leaving
// `*out` unchanged, when the 100-byte field holds no NUL terminator.
bool LinkSpecPortName(const linkSpec& spec, std::string* out);

}  // namespace gv

#endif
