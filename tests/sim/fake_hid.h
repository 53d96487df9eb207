// A HID backend for tests that connects the tool's HID transport to a RomCore
// in the same process: output reports 1 (command) and 2 (data) go to the ROM,
// its replies come back as input reports 3 (id + 4 bytes) and 4 (id + 64
// bytes). Install it with gv::platform::SetHidBackendForTesting.
// Thread-safe: every call locks.
#ifndef GVSIM_FAKE_HID_H
#define GVSIM_FAKE_HID_H

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid_backend.h"
#include "tests/sim/sdp_rom_sim.h"

namespace gvsim::sdp {

class FakeHidBackend final : public gv::platform::HidBackend {
 public:
  // The ROM (borrowed; must outlive every device opened) answers as the
  // device with these ids.
  FakeHidBackend(RomCore* rom, u16 vendorId, u16 productId);

  int init() override;
  void exit() override;
  // Lists "fake-hid-0" .. "fake-hid-<n-1>" for the ROM's ids (n from
  // setDeviceCount); every one of them opens onto the same ROM.
  std::vector<std::string> enumerate(u16 vendorId, u16 productId) override;
  std::unique_ptr<gv::platform::HidDevice> open(const std::string& path) override;

  void setPresent(bool on);      // one device listed, or none
  void setDeviceCount(int n);    // how many devices are listed (1 at first)
  void setWriteFails(bool on);   // every write answers -1
  // Queues an input report as if the device had sent it earlier.
  void injectInputReport(const std::vector<u8>& report);
  // The paths opened, in order.
  std::vector<std::string> opened() const;
  // Every report written, as given (report id first).
  std::vector<std::vector<u8>> written() const;
  int initCount() const;
  int exitCount() const;

 private:
  friend class FakeHidDevice;
  int deviceWrite(const u8* data, size_t length);
  int deviceRead(u8* data, size_t size);

  RomCore* rom_;
  u16 vendorId_;
  u16 productId_;
  mutable std::mutex mutex_;
  int deviceCount_ = 1;
  std::vector<std::string> opened_;
  bool writeFails_ = false;
  int inits_ = 0;
  int exits_ = 0;
  std::vector<std::vector<u8>> written_;
  std::deque<std::vector<u8>> pending_;  // input reports not yet read
};

}  // namespace gvsim::sdp

#endif
