/*
 * Connects the HID transport to a RomCore in the same process. Open hands out devices that all
 * point back at this one backend. A write of report 1 or 2 goes to the ROM at once, and each reply
 * is framed as an input report and queued for later reads. Every backend call takes mutex_, but
 * the lock is released while the ROM runs. Written reports, opened paths and init/exit counts are
 * kept for tests to inspect.
 */
#include "tests/sim/fake_hid.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/coding.h"

namespace gvsim::sdp {

class FakeHidDevice final : public gv::platform::HidDevice {
 public:
  explicit FakeHidDevice(FakeHidBackend* backend) : backend_(backend) {}
  int write(const u8* data, size_t length) override { return backend_->deviceWrite(data, length); }
  // Replies are made when the report is written, so a read never needs to wait.
  int read(u8* data, size_t size, int timeoutMs) override { return backend_->deviceRead(data, size); }

 private:
  // Not owned; the backend must outlive every device it opens.
  FakeHidBackend* backend_;
};

FakeHidBackend::FakeHidBackend(RomCore* rom, u16 vendorId, u16 productId)
    : rom_(rom), vendorId_(vendorId), productId_(productId) {}

int FakeHidBackend::init() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++inits_;
  return 0;
}

void FakeHidBackend::exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++exits_;
}

std::vector<std::string> FakeHidBackend::enumerate(u16 vendorId, u16 productId) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  // Any other vendor/product pair lists nothing, so a search for a different device finds no fake.
  if (vendorId != vendorId_ || productId != productId_) return paths;
  // With deviceCount_ 3 the list is "fake-hid-0", "fake-hid-1", "fake-hid-2".
  for (int i = 0; i < deviceCount_; ++i) paths.push_back("fake-hid-" + std::to_string(i));
  return paths;
}

std::unique_ptr<gv::platform::HidDevice> FakeHidBackend::open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a path that enumerate would list for the current count opens; after setDeviceCount(1),
  // "fake-hid-1" gives nullptr.
  for (int i = 0; i < deviceCount_; ++i) {
    if (path == "fake-hid-" + std::to_string(i)) {
      opened_.push_back(path);
      return std::make_unique<FakeHidDevice>(this);
    }
  }
  return nullptr;
}

int FakeHidBackend::deviceWrite(const u8* data, size_t length) {
  std::vector<Reply> replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The report is recorded before the failure switch and the length checks, so written() also
    // holds failed and empty writes.
    written_.emplace_back(data, data + length);
    if (writeFails_) return -1;
  }
  if (length == 0) return -1;
  // Report 1 needs its id plus 16 command bytes, and report 2 passes at most 1024 data bytes after
  // its id. Any other id, or a shorter report, is accepted with no reply.
  if (data[0] == 1 && length >= 17) {
    replies = rom_->command(data + 1);
  } else if (data[0] == 2 && length >= 2) {
    replies = rom_->data(data + 1, std::min<size_t>(length - 1, 1024));
  }
  // The lock is taken again only after the ROM call has returned its replies.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Reply& r : replies) {
    // A HAB-mode reply becomes a 5-byte report 3 and any other reply a 65-byte report 4; both
    // carry the word little-endian in bytes 1..4, with zeros after.
    std::vector<u8> report(r.kind == Reply::kHabMode ? 5 : 65, 0);
    report[0] = r.kind == Reply::kHabMode ? 3 : 4;
    gv::StoreLE32(&report[1], r.word);
    pending_.push_back(std::move(report));
  }
  // The full length is reported even when the ROM gave no reply.
  return static_cast<int>(length);
}

int FakeHidBackend::deviceRead(u8* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 means nothing is queued; reads never block, so the caller's time-out has no effect.
  if (pending_.empty()) return 0;
  std::vector<u8> report = std::move(pending_.front());
  pending_.pop_front();
  // A report larger than the buffer is cut and the rest is dropped: a 65-byte report read into 64
  // bytes loses its last byte.
  const size_t n = std::min(size, report.size());
  memcpy(data, report.data(), n);
  return static_cast<int>(n);
}

void FakeHidBackend::setPresent(bool on) { setDeviceCount(on ? 1 : 0); }
void FakeHidBackend::setDeviceCount(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceCount_ = n;
}
void FakeHidBackend::injectInputReport(const std::vector<u8>& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(report);
}
std::vector<std::string> FakeHidBackend::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}
void FakeHidBackend::setWriteFails(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeFails_ = on;
}
std::vector<std::vector<u8>> FakeHidBackend::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}
int FakeHidBackend::initCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inits_;
}
int FakeHidBackend::exitCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exits_;
}

}  // namespace gvsim::sdp
