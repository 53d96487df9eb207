// A USB backend for tests: devices that live in the test process, with
// switches for the faults a real bus shows (busy, set-up failure, partial and
// timed-out writes, a transfer completing while it is cancelled, unplugging).
// Install it with gv::SetUsbBackendForTesting; the device simulator's USB
// front end (device_sim_transport.h) plays the device side.
#ifndef GVSIM_FAKE_USB_H
#define GVSIM_FAKE_USB_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb_backend.h"

namespace gvsim::usb {

// The device side of one fake device. Thread-safe.
class FakeUsbDevice {
 public:
  FakeUsbDevice(u32 serial, u8 model, u32 in_packet, u32 out_packet);

  u32 serial() const { return serial_; }
  u8 model() const { return model_; }
  u32 in_packet() const { return in_packet_; }
  u32 out_packet() const { return out_packet_; }

  // ---- device side
  // Queues one IN transfer for the host. A host read takes at most its read
  // size of it; the rest stays first in line.
  void QueueIn(std::vector<u8> transfer);
  // Receives every OUT byte the host's transfers carried (on the host's
  // writing thread, with no lock held).
  void SetOutHandler(std::function<void(const u8* data, size_t size)> handler);

  // ---- switches
  void SetBusy(bool busy);               // Open answers tErrBusy
  void SetSetupFails(bool fails);        // Open answers tErrInitialization
  void SetWriteLimit(u32 bytes);         // each OUT transfer moves at most this many, then times out (0: no limit)
  void SetWriteTimeouts(u32 count);      // the next `count` OUT transfers time out with nothing sent
  void SetCompleteDuringCancel(bool on); // a read with data waiting reports a time-out, bytes included
  void SetWriteStall(bool on);           // each OUT transfer waits its whole time-out and moves nothing
  void FailNextTransfers(u32 count);     // the next `count` transfers (either way) fail with tErrIO, then all is well
  void Unplug();                         // every transfer from now on fails: the device is gone
  void SetSerialText(std::string text);  // the serial string listings report (default: the serial as %08X)

  // ---- observation
  std::vector<u32> out_transfers() const;  // sizes of the OUT transfers the host asked for, in order
  u32 in_transfers() const;                // host reads that ended, with or without data
  std::vector<u32> out_timeouts() const;   // the time-out each OUT transfer was given, in order
  u32 last_in_timeout() const;             // the time-out the last IN transfer was given
  bool plugged() const;
  std::string serial_text() const;

  // ---- the backend's side (used by the fake connection)
  tErr Read(u8* buffer, u32 size, u32* received, u32 timeout_ms);
  tErr Write(const u8* buffer, u32 size, u32* sent, u32 timeout_ms = 0);
  tErr CheckOpen() const;

 private:
  const u32 serial_;
  const u8 model_;
  const u32 in_packet_;
  const u32 out_packet_;
  mutable std::mutex mutex_;
  std::condition_variable in_ready_;
  std::deque<std::vector<u8>> in_;
  std::function<void(const u8*, size_t)> out_handler_;
  bool busy_ = false;
  bool setup_fails_ = false;
  u32 write_limit_ = 0;
  u32 write_timeouts_ = 0;
  bool complete_during_cancel_ = false;
  bool write_stall_ = false;
  std::condition_variable stall_changed_;
  u32 fail_transfers_ = 0;
  bool plugged_ = true;
  std::string serial_text_;
  std::vector<u32> out_transfers_;
  std::vector<u32> out_timeouts_;
  u32 in_transfers_ = 0;
  u32 last_in_timeout_ = 0;
};

class FakeUsbBackend final : public gv::UsbBackend {
 public:
  // Plugs in a new device and returns its device side.
  std::shared_ptr<FakeUsbDevice> AddDevice(u32 serial, u8 model, u32 in_packet = 64,
                                           u32 out_packet = 64);
  // Unplugs the device and forgets it (Open then answers tErrNotFound).
  void RemoveDevice(u32 serial);

  tErr Enumerate(std::vector<gv::UsbDeviceInfo>* devices) override;
  tErr Open(u32 serial, std::unique_ptr<gv::UsbConnection>* connection) override;

 private:
  std::mutex mutex_;
  std::map<u32, std::shared_ptr<FakeUsbDevice>> devices_;
};

// Installs a new fake backend for the scope's lifetime and puts the
// production backend back at its end.
class ScopedFakeUsb {
 public:
  ScopedFakeUsb();
  ~ScopedFakeUsb();
  ScopedFakeUsb(const ScopedFakeUsb&) = delete;
  ScopedFakeUsb& operator=(const ScopedFakeUsb&) = delete;
  const std::shared_ptr<FakeUsbBackend>& backend() const { return backend_; }
  FakeUsbBackend* operator->() const { return backend_.get(); }

 private:
  std::shared_ptr<FakeUsbBackend> backend_;
};

}  // namespace gvsim::usb

#endif
