/*
 * Drives an i.MX boot ROM through one owned SDPLoader_Interface. setLoader hands over the
 * transport once and open opens it. errorStatus checks that the ROM acknowledges; writeImage runs
 * that check first, then sends WRITE_FILE and streams the image in data reports; jumpToAddress
 * starts the code. Each command comes from sdp::BuildCommand, and each exchange is dumped to the
 * debug log through LogBytes. loader_ is the only state, and every method except setLoader and the
 * destructor returns early or fails when it is unset.
 */
#include "tool/recovery/imx_serial_loader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tool/debug_log.h"
#include "tool/recovery/sdp_wire.h"

namespace {

// Logs the bytes as "%X " each, then a line end, in pieces that fit the log.
void LogBytes(const std::vector<u8>& bytes) {
  // Returns before any formatting when the channel is off, so large images cost nothing to log in
  // normal runs.
  if (!debugEnabled(DEBUG_iMXSerial)) return;
  std::string text;
  char item[8];
  for (u8 b : bytes) {
    snprintf(item, sizeof item, "%X ", b);
    text += item;
    // Flushes once the text passes 1900 characters, so no single debugLog call has to hold the
    // whole dump.
    if (text.size() > 1900) {
      debugLog(DEBUG_iMXSerial, "%s", text.c_str());
      text.clear();
    }
  }
  // Always logs the last piece with the line end, even when it is empty, so an empty reply still
  // shows up as a blank line.
  debugLog(DEBUG_iMXSerial, "%s\n", text.c_str());
}

}  // namespace

IMXSerialLoader::~IMXSerialLoader() { delete loader_; }

bool IMXSerialLoader::setLoader(SDPLoader_Interface* loader) {
  // A second loader is refused rather than replacing the first, so the owned pointer is never lost
  // without being deleted.
  if (loader == nullptr || loader_ != nullptr) return false;
  loader_ = loader;
  return true;
}

tErr IMXSerialLoader::open() {
  if (loader_ == nullptr) return tErrMemory;
  return loader_->open() ? tErrNone : tErrIO;
}

bool IMXSerialLoader::errorStatus() {
  if (loader_ == nullptr) return false;
  const std::vector<u8> command = sdp::BuildCommand(sdp::kErrorStatus, 0, 0);
  // Each attempt waits up to 100 for a reply, and the first reply that parseStatus accepts ends
  // the loop.
  for (int attempt = 0; attempt < kErrorStatusAttempts; ++attempt) {
    const int written = loader_->write(command);
    debugLog(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written > 0 ? written : 0));
    LogBytes(command);
    std::vector<u8> reply;
    const int got = loader_->read(reply, 100);
    debugLog(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    LogBytes(reply);
    u32 status = 0;
    // Only a parsable status word is needed here; its value is not checked.
    if (loader_->parseStatus(reply, 0, &status)) return true;
  }
  debugLog(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int IMXSerialLoader::writeImage(std::vector<u8> image, u32 address) {
  // Without a loader, errorStatus returns false, so this also covers the case where no transport
  // is set.
  if (!errorStatus()) return kWriteNoAck;
  const std::vector<u8> command =
      sdp::BuildCommand(sdp::kWriteFile, address, static_cast<u32>(image.size()));
  const int result = loader_->write(command);
  debugLog(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
  LogBytes(command);

  size_t position = 0;
  int total = 0;
  int loop = 0;
  while (position < image.size()) {
    std::vector<u8> early;
    // Polls with a zero wait: the ROM should stay silent until all data is in, so any bytes here
    // mean it gave up or refused.
    const int got = loader_->read(early, 0);
    debugLog(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    LogBytes(early);
    if (!early.empty()) {
      debugLog(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return kWriteEarlyReply;
    }
    // The last report carries the remainder, which is shorter than sdp::kDataReportMax.
    const size_t n = std::min(sdp::kDataReportMax, image.size() - position);
    const std::vector<u8> report = sdp::BuildDataReport(image.data() + position, n);
    const int written = loader_->write(report);
    // Only positive write results are added, so a failed write (negative) does not lower the
    // logged total.
    if (written > 0) total += written;
    position += n;
    debugLog(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(written), total, loop, static_cast<long>(position),
             static_cast<ssize_t>(report.size()));
    loop += 1;
    // A report that did not go out whole leaves the ROM short of data (and
    // the rest misplaced): the transfer cannot complete, and a stalled port
    // would otherwise cost its give-up wait once per remaining report.
    if (written < static_cast<int>(report.size()) - 1) {
      debugLog(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
      return kWriteNotComplete;
    }
  }
  debugLog(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  std::vector<u8> reply;
  loader_->read(reply, 100);
  debugLog(DEBUG_iMXSerial, "Data Read: \n");
  LogBytes(reply);
  u32 status = 0;
  // After the data phase, success needs both a parsable status and the completion word.
  if (loader_->parseStatus(reply, 0, &status) && status == sdp::kCompletionStatus) {
    debugLog(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return kWriteOk;
  }
  debugLog(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return kWriteNotComplete;
}

void IMXSerialLoader::jumpToAddress(u32 address) {
  if (loader_ == nullptr) return;
  const std::vector<u8> command = sdp::BuildCommand(sdp::kJumpAddress, address, 0);
  const int result = loader_->write(command);
  debugLog(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
  LogBytes(command);
  std::vector<u8> reply;
  // The reply is only logged; the jump reports no result to the caller.
  loader_->read(reply, 100);
  LogBytes(reply);
}
