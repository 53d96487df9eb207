#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gridvault/tTime.h"
#include "platform/hid_backend.h"
#include "platform/hid_serial_port.h"
#include "tool/debug_log.h"
#include "tool/recovery/sdp_loader.h"
#include "tool/recovery/sdp_wire.h"

// ---- HID

HID_SDPLoader::HID_SDPLoader(u16 vendorId, u16 productId)
    : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
  device_.reset();
  if (initialised_) gv::platform::CurrentHidBackend().exit();
}

bool HID_SDPLoader::open() {
  gv::platform::HidBackend& backend = gv::platform::CurrentHidBackend();
  if (!initialised_) {
    if (backend.init() != 0) return false;
    initialised_ = true;
  }
  device_.reset();
  // Which of several boot ROMs would be written is up to the enumeration
  // order: refuse rather than guess.
  const std::vector<std::string> paths = backend.enumerate(vendorId_, productId_);
  debugLog(DEBUG_iMXSerial, "HID devices %04X:%04X found: %zu\n", vendorId_, productId_,
           paths.size());
  if (paths.size() > 1) {
    fprintf(stderr,
            "More than one boot ROM device %04X:%04X is attached (%zu found); attach only the one "
            "to recover\n",
            vendorId_, productId_, paths.size());
    return false;
  }
  if (paths.size() == 1) device_ = backend.open(paths.front());
  debugLog(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device_.get()));
  return device_ != nullptr;
}

int HID_SDPLoader::write(const std::vector<u8>& report) {
  if (!device_ || report.empty()) return -1;
  // A command starts a new exchange: input reports still waiting answer an
  // earlier one (a late reply to a retried ERROR_STATUS) and must not be
  // read as the answer to this one.
  if (report[0] == sdp::kReportCommand) dropStaleInput();
  // hidraw sends a report as long as it is given; the ROM expects full ones.
  const size_t full = sdp::FullReportLength(report[0]);
  if (report.size() >= full) {
    return device_->write(report.data(), report.size());
  }
  std::vector<u8> padded(report);
  padded.resize(full, 0);
  const int written = device_->write(padded.data(), padded.size());
  if (written == static_cast<int>(full)) return static_cast<int>(report.size());
  return written;
}

void HID_SDPLoader::dropStaleInput() {
  int dropped = 0;
  u8 buf[sdp::kHidStatusReportSize];
  while (dropped < kMaxReadReports && device_->read(buf, sizeof buf, 0) > 0) ++dropped;
  if (dropped > 0) debugLog(DEBUG_iMXSerial, "Dropped %d stale input reports\n", dropped);
}

int HID_SDPLoader::read(std::vector<u8>& reply, u32 timeoutMs) {
  if (!device_) return 0;
  int total = 0;
  for (int i = 0; i < kMaxReadReports; ++i) {
    u8 buf[sdp::kHidStatusReportSize] = {};
    const int n = device_->read(buf, sizeof buf, static_cast<int>(timeoutMs));
    if (n <= 0) break;
    const int take = buf[0] == sdp::kReportHabMode ? 5 : n;
    reply.insert(reply.end(), buf, buf + take);
    total += take;
  }
  return total;
}

bool HID_SDPLoader::parseStatus(const std::vector<u8>& reply, u32 index, u32* status) {
  return sdp::ParseHidStatus(reply, index, status);
}

// ---- serial

Serial_SDPLoader::Serial_SDPLoader(const char* portName)
    : path_(portName != nullptr ? portName : "") {}

// Defined here, where SdpSerialPort is a complete type.
Serial_SDPLoader::~Serial_SDPLoader() = default;

bool Serial_SDPLoader::open() {
  port_ = gv::platform::OpenSdpSerialPort(path_.c_str(), kBaud);
  if (!port_) {
    printf("Unable to open Serial Port: %s\n", path_.c_str());
    return false;
  }
  return true;
}

int Serial_SDPLoader::write(const std::vector<u8>& report) {
  if (report.size() < 2) return 0;
  if (!port_) return -1;
  // A command starts a new exchange: whatever arrived before it answers an
  // earlier one (a late reply to a retried ERROR_STATUS) and must not be read
  // as the answer to this one.
  if (report[0] == sdp::kReportCommand) port_->discardInput();
  const u8* data = report.data() + 1;
  const size_t count = report.size() - 1;
  size_t done = 0;
  u32 stalls = 0;
  while (done < count) {
    const long n = port_->writeSome(data + done, count - done, stallMs_);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stalls = 0;
      continue;
    }
    if (++stalls >= kWriteStalls || n < 0) {
      debugLog(DEBUG_iMXSerial, "Serial write gave up after %zu of %zu bytes\n", done, count);
      break;
    }
  }
  // The bytes reach the ROM only at the line's pace (10 bits a byte).
  const u32 now = tTime_GetMSTicks();
  owedUs_ = owedMicros(now) + static_cast<u64>(done) * 10u * 1000000u / kBaud;
  owedSince_ = now;
  return done > 0 ? static_cast<int>(done) : -1;
}

u64 Serial_SDPLoader::owedMicros(u32 now) const {
  const u64 passed = static_cast<u64>(now - owedSince_) * 1000u;
  return owedUs_ > passed ? owedUs_ - passed : 0;
}

int Serial_SDPLoader::read(std::vector<u8>& reply, u32 timeoutMs) {
  if (!port_) return 0;
  // A wait for an answer starts once what was sent has crossed the line: the
  // kernel queues writes, so a write returns before the ROM has the bytes.
  // A check with no time-out looks at what is there.
  if (timeoutMs > 0) {
    const u64 owed = lineTime_ ? owedMicros(tTime_GetMSTicks()) : 0;
    if (owed > 0) tTime_MSSleep(static_cast<u32>(std::min<u64>(owed / 1000 + 1, kDrainMs)));
    port_->waitSent(kDrainMs);
  }
  // The first byte may take the caller's time-out plus one byte wait; each
  // later byte one byte wait; the whole read has a deadline so a babbling
  // port cannot hold the tool. The ROM answers a command with the
  // security-mode word and at most one status word, sent together: once both
  // are in, the reply is whole and no gap is waited for. A read with no
  // time-out only looks at what has arrived and never waits.
  const u32 start = tTime_GetMSTicks();
  const u32 total = timeoutMs + kReadTotalMs;
  const u32 byteWait = timeoutMs > 0 ? byteWaitMs_ : 0;
  u32 wait = timeoutMs + byteWait;
  int count = 0;
  while (count < static_cast<int>(kReadMaxBytes)) {
    const u32 elapsed = tTime_GetMSTicks() - start;
    if (elapsed >= total) break;
    if (wait > total - elapsed) wait = total - elapsed;
    u8 b = 0;
    if (port_->readByte(&b, wait) <= 0) break;
    reply.push_back(b);
    ++count;
    if (count >= static_cast<int>(sdp::kSerialReplySize)) break;
    wait = byteWait;
  }
  return count;
}

bool Serial_SDPLoader::parseStatus(const std::vector<u8>& reply, u32 index, u32* status) {
  return sdp::ParseSerialStatus(reply, index, status);
}
