/*
 * Builds the reports the host sends to the boot ROM and reads the status word out of each
 * transport's reply. The transports pad a short report to the length FullReportLength gives for
 * its id.
 */
#include "tool/recovery/sdp_wire.h"

#include "common/coding.h"

namespace sdp {

// Bytes 1-2 hold the command and 3-6 the address; only WRITE_FILE fills byte 7 (format) and 8-11
// (count).
std::vector<u8> BuildCommand(u16 command, u32 address, u32 count) {
  std::vector<u8> report(kCommandReportSize, 0);
  report[0] = kReportCommand;
  gv::StoreBE16(&report[1], command);
  gv::StoreBE32(&report[3], address);
  if (command == kWriteFile) {
    report[7] = kWriteFileFormat;
    gv::StoreBE32(&report[8], count);
  }
  return report;
}

std::vector<u8> BuildDataReport(const u8* data, size_t n) {
  std::vector<u8> report;
  report.reserve(n + 1);
  report.push_back(kReportData);
  report.insert(report.end(), data, data + n);
  return report;
}

size_t FullReportLength(u8 reportId) {
  switch (reportId) {
    case kReportCommand: return kCommandReportSize;
    case kReportData: return kDataReportMax + 1;
    default: return 0;
  }
}

// Report 3 takes bytes 0-4 and report 4's id byte 5, so index 0 reads bytes 6..9; the word is
// ORed, keeping bits already in *status.
bool ParseHidStatus(const std::vector<u8>& reply, u32 index, u32* status) {
  if (reply.size() != kHidReplySize || index >= 16) return false;
  *status |= gv::LoadLE32(&reply[index + 6]);
  return true;
}

bool ParseSerialStatus(const std::vector<u8>& reply, u32 index, u32* status) {
  if (index >= 16 || reply.size() < 4u * index + 8u) return false;
  *status |= gv::LoadLE32(&reply[index + 4]);
  return true;
}

}  // namespace sdp
