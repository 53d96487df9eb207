// Transports of the serial download protocol: one report out, what arrives
// back in. HID_SDPLoader speaks USB HID reports through the HID backend;
// Serial_SDPLoader the same protocol on a serial port (report ids are not sent).
// Used on the main thread only.
#ifndef GRIDVAULT_TOOL_RECOVERY_SDP_LOADER_H
#define GRIDVAULT_TOOL_RECOVERY_SDP_LOADER_H

#include <memory>
#include <string>
#include <vector>

#include "gridvault/gv_defs.h"

namespace gv::platform {
class HidDevice;
class SdpSerialPort;
}  // namespace gv::platform

class SDPLoader_Interface {
 public:
  // Releases the transport.
  virtual ~SDPLoader_Interface() = default;
  // Opens the transport; true on success.
  virtual bool open() = 0;
  // Sends one report (byte 0 is the report id). Returns the count written,
  // 0 or less when nothing could be sent; the report went out whole when the
  // count is at least its size - 1 (the serial form does not send the id).
  virtual int write(const std::vector<u8>& report) = 0;
  // Appends what arrives within `timeoutMs` (and while it keeps coming) to
  // `reply`; returns the count appended.
  virtual int read(std::vector<u8>& reply, u32 timeoutMs) = 0;
  // ORs the status word found in `reply` into *status; false when the reply
  // does not hold one at `index`.
  virtual bool parseStatus(const std::vector<u8>& reply, u32 index, u32* status) = 0;
};

class HID_SDPLoader final : public SDPLoader_Interface {
 public:
  HID_SDPLoader(u16 vendorId, u16 productId);
  // Closes the device if open, then releases the HID library.
  ~HID_SDPLoader() override;
  // Most input reports one read takes, and one drop of stale input, so a
  // babbling device cannot hold the tool.
  static constexpr int kMaxReadReports = 64;

  // Initialises the HID library and opens the device with the ids when
  // exactly one is present; with more than one prints "More than one boot
  // ROM device VVVV:PPPP is attached (N found); attach only the one to
  // recover" to standard error and opens none. True when a device is open.
  bool open() override;
  // Sends the report padded with zeros to its full length (17 or 1025 bytes);
  // returns the caller's report size when all went out, else the backend's
  // result. Before a command report (id 1) input reports still waiting are
  // dropped: they belong to an earlier exchange.
  int write(const std::vector<u8>& report) override;
  // Reads input reports, each waiting up to timeoutMs (0: only those already
  // there), until none comes: 5 bytes of a security-mode report, the whole of
  // any other; at most kMaxReadReports.
  int read(std::vector<u8>& reply, u32 timeoutMs) override;
  bool parseStatus(const std::vector<u8>& reply, u32 index, u32* status) override;

 private:
  // Reads and discards the input reports already waiting.
  void dropStaleInput();

  std::unique_ptr<gv::platform::HidDevice> device_;
  bool initialised_ = false;
  u16 vendorId_;
  u16 productId_;
};

class Serial_SDPLoader final : public SDPLoader_Interface {
 public:
  // How long one read waits after the caller's time-out for the first byte,
  // and for each next byte (10 ms a byte plus 50 ms); the whole read ends
  // after kReadTotalMs beyond the caller's time-out; a write gives up after
  // kWriteStalls waits of kStallMs without progress.
  static constexpr u32 kByteWaitMs = 60;
  static constexpr u32 kReadTotalMs = 1000;
  static constexpr u32 kReadMaxBytes = 1024;
  static constexpr u32 kWriteStalls = 3;
  static constexpr u32 kStallMs = 1000;
  // Longest wait for written bytes to cross the line before a read with a
  // time-out (the kernel may hold tens of KiB: 20 KiB take 1.8 s at 115200).
  static constexpr u32 kDrainMs = 5000;
  static constexpr u32 kBaud = 115200;

  // `portName` is the tty path (e.g. /dev/ttyUSB0).
  explicit Serial_SDPLoader(const char* portName);
  ~Serial_SDPLoader() override;
  // Opens and configures the port at 115200 8N1 (refused when another
  // handle holds it); on failure prints "Unable to open Serial Port: %s\n"
  // to standard output and returns false.
  bool open() override;
  // Sends the report without its id byte; returns the bytes sent (size - 1),
  // 0 for a report of fewer than 2 bytes, or what went out before the port
  // failed or stalled (-1 when nothing did). Before a command report (id 1)
  // unread input is dropped: it belongs to an earlier exchange.
  int write(const std::vector<u8>& report) override;
  // Waits until what was written has crossed the line (timeoutMs > 0 only),
  // then up to timeoutMs + the byte wait for the first byte and the byte wait
  // for each next one; ends early once 8 bytes (the security-mode word and a
  // status word: a whole reply) are in, and after kReadMaxBytes or
  // timeoutMs + kReadTotalMs in any case. With timeoutMs 0 it only takes
  // what has already arrived and never waits.
  int read(std::vector<u8>& reply, u32 timeoutMs) override;
  bool parseStatus(const std::vector<u8>& reply, u32 index, u32* status) override;

  // Shortens the per-byte read wait and the wait of each stalled write try,
  // and with `lineTime` false stops waiting for written bytes to cross the
  // line (tests only, so unpaced simulators need not wait for the line).
  void setWaitsForTesting(u32 byteWaitMs, u32 stallMs, bool lineTime) {
    byteWaitMs_ = byteWaitMs;
    stallMs_ = stallMs;
    lineTime_ = lineTime;
  }

 private:
  // Microseconds of line time still owed for bytes written, as of `now`.
  u64 owedMicros(u32 now) const;

  u32 byteWaitMs_ = kByteWaitMs;
  u32 stallMs_ = kStallMs;
  bool lineTime_ = true;
  u64 owedUs_ = 0;     // line time owed at owedSince_
  u32 owedSince_ = 0;  // tick of the last write
  std::string path_;
  std::unique_ptr<gv::platform::SdpSerialPort> port_;
};

#endif
