// Byte layouts of the serial download protocol of the i.MX boot ROM: the
// 17-byte command report, data reports, and the status word as each transport
// delivers it. Pure functions; callable from any thread.
#ifndef GRIDVAULT_TOOL_RECOVERY_SDP_WIRE_H
#define GRIDVAULT_TOOL_RECOVERY_SDP_WIRE_H

#include <cstddef>
#include <vector>

#include "gridvault/gv_defs.h"

namespace sdp {

// Report ids: host to ROM (command, data) and ROM to host (security mode, status).
constexpr u8 kReportCommand = 1;
constexpr u8 kReportData = 2;
constexpr u8 kReportHabMode = 3;
constexpr u8 kReportStatus = 4;

// Commands (the same byte twice on the wire).
constexpr u16 kWriteFile = 0x0404;
constexpr u16 kErrorStatus = 0x0505;
constexpr u16 kJumpAddress = 0x0B0B;

constexpr size_t kCommandReportSize = 17;   // report id + 16 command bytes
constexpr size_t kDataReportMax = 1024;     // image bytes per data report
constexpr size_t kHidStatusReportSize = 65; // report id + 64 bytes
constexpr size_t kHidReplySize = 70;        // report 3 (5 bytes) + report 4 (65 bytes)
constexpr size_t kSerialReplySize = 8;      // security-mode word + status word
constexpr u8 kWriteFileFormat = 0x20;       // 32-bit data format of WRITE_FILE

// The ROM's word after a complete WRITE_FILE data phase.
constexpr u32 kCompletionStatus = 0x88888888u;

// Returns the 17-byte command report: id 1, command, big-endian address,
// format and big-endian count (WRITE_FILE only; 0 otherwise), zero padded.
std::vector<u8> BuildCommand(u16 command, u32 address, u32 count);

// Returns the data report of `n` bytes (1..1024) from `data`: id 2, then them.
std::vector<u8> BuildDataReport(const u8* data, size_t n);

// The full length of a report with this id as the ROM's HID interface takes
// it (17 for commands, 1025 for data), 0 for another id.
size_t FullReportLength(u8 reportId);

// The status word as the HID transport delivers its reply (report 3 then
// report 4, exactly 70 bytes): bytes index+6 .. index+9, little-endian.
// False (nothing stored) for another length or an index of 16 or more.
bool ParseHidStatus(const std::vector<u8>& reply, u32 index, u32* status);

// The status word as the serial transport delivers its reply (the 4-byte
// security-mode word, then the status word): bytes index+4 .. index+7,
// little-endian. False when index >= 16 or fewer than 4 x index + 8 bytes.
bool ParseSerialStatus(const std::vector<u8>& reply, u32 index, u32* status);

}  // namespace sdp

#endif
