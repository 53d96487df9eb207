/*
 * Implements the fake USB bus. FakeUsbBackend maps serials to shared FakeUsbDevice objects, and
 * Open wraps one in a FakeConnection whose bulk calls go straight to the device's Read and Write.
 * The switch setters change how those two calls fail. Each device guards its state with its own
 * mutex and uses two condition variables: one wakes reads when data is queued or the device
 * unplugs, the other wakes stalled writes when the stall lifts or the device unplugs. A connection
 * holds a shared_ptr to its device, so after RemoveDevice an open connection stays valid but its
 * transfers fail.
 */
#include "tests/sim/fake_usb.h"

#include <chrono>
#include <cstdio>

namespace gvsim::usb {
namespace {

class FakeConnection final : public gv::UsbConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeUsbDevice> device) : device_(std::move(device)) {}
  u32 InPacketSize() const override { return device_->in_packet(); }
  u32 OutPacketSize() const override { return device_->out_packet(); }
  tErr BulkRead(u8* buffer, u32 size, u32* received, u32 timeout_ms) override {
    return device_->Read(buffer, size, received, timeout_ms);
  }
  tErr BulkWrite(const u8* buffer, u32 size, u32* sent, u32 timeout_ms) override {
    return device_->Write(buffer, size, sent, timeout_ms);
  }
  // Succeeds while plugged and fails with tErrIO after Unplug; it changes nothing else.
  tErr Reset() override { return device_->plugged() ? tErrNone : tErrIO; }

 private:
  // Shared ownership keeps the device alive after the backend forgets it.
  const std::shared_ptr<FakeUsbDevice> device_;
};

}  // namespace

FakeUsbDevice::FakeUsbDevice(u32 serial, u8 model, u32 in_packet, u32 out_packet)
    : serial_(serial), model_(model), in_packet_(in_packet), out_packet_(out_packet) {}

void FakeUsbDevice::QueueIn(std::vector<u8> transfer) {
  std::lock_guard guard(mutex_);
  in_.push_back(std::move(transfer));
  // Wakes a Read that is waiting in wait_for.
  in_ready_.notify_all();
}

void FakeUsbDevice::SetOutHandler(std::function<void(const u8*, size_t)> handler) {
  std::lock_guard guard(mutex_);
  out_handler_ = std::move(handler);
}

void FakeUsbDevice::SetBusy(bool busy) {
  std::lock_guard guard(mutex_);
  busy_ = busy;
}

void FakeUsbDevice::SetSetupFails(bool fails) {
  std::lock_guard guard(mutex_);
  setup_fails_ = fails;
}

void FakeUsbDevice::SetWriteLimit(u32 bytes) {
  std::lock_guard guard(mutex_);
  write_limit_ = bytes;
}

void FakeUsbDevice::SetWriteTimeouts(u32 count) {
  std::lock_guard guard(mutex_);
  write_timeouts_ = count;
}

void FakeUsbDevice::SetCompleteDuringCancel(bool on) {
  std::lock_guard guard(mutex_);
  complete_during_cancel_ = on;
}

void FakeUsbDevice::FailNextTransfers(u32 count) {
  std::lock_guard guard(mutex_);
  fail_transfers_ = count;
}

void FakeUsbDevice::Unplug() {
  std::lock_guard guard(mutex_);
  plugged_ = false;
  // Both variables are notified, so blocked reads and stalled writes return tErrIO at once instead
  // of waiting out their time-outs.
  in_ready_.notify_all();
  stall_changed_.notify_all();
}

void FakeUsbDevice::SetWriteStall(bool on) {
  std::lock_guard guard(mutex_);
  write_stall_ = on;
  stall_changed_.notify_all();
}

std::vector<u32> FakeUsbDevice::out_transfers() const {
  std::lock_guard guard(mutex_);
  return out_transfers_;
}

u32 FakeUsbDevice::in_transfers() const {
  std::lock_guard guard(mutex_);
  return in_transfers_;
}

std::vector<u32> FakeUsbDevice::out_timeouts() const {
  std::lock_guard guard(mutex_);
  return out_timeouts_;
}

u32 FakeUsbDevice::last_in_timeout() const {
  std::lock_guard guard(mutex_);
  return last_in_timeout_;
}

void FakeUsbDevice::SetSerialText(std::string text) {
  std::lock_guard guard(mutex_);
  serial_text_ = std::move(text);
}

std::string FakeUsbDevice::serial_text() const {
  std::lock_guard guard(mutex_);
  // With no text set, serial 0x1A2B lists as "00001A2B".
  if (!serial_text_.empty()) return serial_text_;
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial_);
  return text;
}

bool FakeUsbDevice::plugged() const {
  std::lock_guard guard(mutex_);
  return plugged_;
}

tErr FakeUsbDevice::CheckOpen() const {
  std::lock_guard guard(mutex_);
  // Checks run in order: unplugged first, then busy, then set-up failure. With both busy and
  // set-up failure on, Open answers tErrBusy.
  if (!plugged_) return tErrNotFound;
  if (busy_) return tErrBusy;
  if (setup_fails_) return tErrInitialization;
  return tErrNone;
}

tErr FakeUsbDevice::Read(u8* buffer, u32 size, u32* received, u32 timeout_ms) {
  *received = 0;
  std::unique_lock lock(mutex_);
  // Recorded even when the transfer then fails.
  last_in_timeout_ = timeout_ms;
  // An injected failure returns before any wait and counts as an ended read. It uses up one of the
  // count that Write shares.
  if (fail_transfers_ > 0) {
    --fail_transfers_;
    ++in_transfers_;
    return tErrIO;
  }
  // Waits up to timeout_ms for data or an unplug; with a time-out of 0 the condition is checked
  // once, without waiting.
  const bool ready = in_ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [&] { return !plugged_ || !in_.empty(); });
  ++in_transfers_;
  // An unplug wins over queued data.
  if (!plugged_) return tErrIO;
  if (!ready) return tErrNotReady;
  std::vector<u8>& front = in_.front();
  // Takes the smaller of size and the transfer: a 100-byte transfer read with size 64 gives 64
  // bytes now and leaves 36 first in line for the next read.
  const u32 take = front.size() < size ? static_cast<u32>(front.size()) : size;
  std::copy(front.begin(), front.begin() + take, buffer);
  front.erase(front.begin(), front.begin() + take);
  if (front.empty()) in_.pop_front();
  *received = take;
  // One-shot: the bytes are copied and *received is set, but the status is tErrNotReady, and then
  // the switch clears itself.
  if (complete_during_cancel_) {
    complete_during_cancel_ = false;
    return tErrNotReady;
  }
  return tErrNone;
}

tErr FakeUsbDevice::Write(const u8* buffer, u32 size, u32* sent, u32 timeout_ms) {
  *sent = 0;
  std::function<void(const u8*, size_t)> handler;
  tErr result = tErrNone;
  {
    std::lock_guard guard(mutex_);
    // Recorded before any failure check, so out_transfers and out_timeouts also list failed
    // writes.
    out_transfers_.push_back(size);
    out_timeouts_.push_back(timeout_ms);
    // An unplugged write fails before the injected faults are checked, so it uses up no failure or
    // time-out count.
    if (!plugged_) return tErrIO;
    if (fail_transfers_ > 0) {
      --fail_transfers_;
      return tErrIO;
    }
    // The time-out count is used only once fail_transfers_ has run out.
    if (write_timeouts_ > 0) {
      --write_timeouts_;
      return tErrTimeout;
    }
    if (write_stall_) {
      // Wraps the mutex that is already held so the condition variable can wait on it. release()
      // then hands it back to the lock_guard, which unlocks it once at the end of the block.
      std::unique_lock lock(mutex_, std::adopt_lock);
      stall_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return !write_stall_ || !plugged_; });
      lock.release();
      if (!plugged_) return tErrIO;
      // Still stalled after the whole time-out: time out with nothing sent.
      if (write_stall_) return tErrTimeout;
    }
    *sent = size;
    // With a limit of 512, a 2048-byte transfer sends 512 and returns tErrTimeout; the handler
    // sees only those 512 bytes.
    if (write_limit_ != 0 && size > write_limit_) {
      *sent = write_limit_;
      result = tErrTimeout;
    }
    // Copied under the lock and called after it is released, so a handler may call back into the
    // device (for example QueueIn) without deadlocking on the non-recursive mutex.
    handler = out_handler_;
  }
  // A partial, timed-out write still delivers its bytes; the early failure returns never reach the
  // handler.
  if (handler) handler(buffer, *sent);
  return result;
}

std::shared_ptr<FakeUsbDevice> FakeUsbBackend::AddDevice(u32 serial, u8 model, u32 in_packet,
                                                         u32 out_packet) {
  auto device = std::make_shared<FakeUsbDevice>(serial, model, in_packet, out_packet);
  std::lock_guard guard(mutex_);
  // A repeated serial replaces the earlier map entry without unplugging it.
  devices_[serial] = device;
  return device;
}

void FakeUsbBackend::RemoveDevice(u32 serial) {
  std::shared_ptr<FakeUsbDevice> device;
  {
    std::lock_guard guard(mutex_);
    auto found = devices_.find(serial);
    if (found == devices_.end()) return;
    device = found->second;
    devices_.erase(found);
  }
  // Unplugged outside the backend lock; the device takes its own mutex.
  device->Unplug();
}

tErr FakeUsbBackend::Enumerate(std::vector<gv::UsbDeviceInfo>* devices) {
  std::lock_guard guard(mutex_);
  for (const auto& [serial, device] : devices_) {
    // A device that was unplugged but is still in the map is left out of the listing.
    if (!device->plugged()) continue;
    gv::UsbDeviceInfo info;
    info.model = device->model();
    info.serial_text = device->serial_text();
    // Text that does not parse, as SetSerialText can give, lists with serial 0, while Open is
    // still keyed by the numeric serial.
    if (!gv::ParseUsbSerial(info.serial_text, &info.serial)) info.serial = 0;
    devices->push_back(std::move(info));
  }
  return tErrNone;
}

tErr FakeUsbBackend::Open(u32 serial, std::unique_ptr<gv::UsbConnection>* connection) {
  std::shared_ptr<FakeUsbDevice> device;
  {
    std::lock_guard guard(mutex_);
    auto found = devices_.find(serial);
    if (found == devices_.end()) return tErrNotFound;
    device = found->second;
  }
  // Checked outside the backend mutex. A device still in the map but unplugged answers
  // tErrNotFound here.
  const tErr error = device->CheckOpen();
  if (error != tErrNone) return error;
  *connection = std::make_unique<FakeConnection>(std::move(device));
  return tErrNone;
}

ScopedFakeUsb::ScopedFakeUsb() : backend_(std::make_shared<FakeUsbBackend>()) {
  // The destructor passes nullptr to undo this.
  gv::SetUsbBackendForTesting(backend_);
}

ScopedFakeUsb::~ScopedFakeUsb() { gv::SetUsbBackendForTesting(nullptr); }

}  // namespace gvsim::usb
