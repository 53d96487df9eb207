// Transport front ends of the device simulator (device_sim.h): each carries the
// core's frames over one transport, on a thread of its own, and adds the
// faults that belong to the transport.
//   TcpDevice:    bare frames on a TCP connection it accepts on 127.0.0.1.
//   SerialDevice: COBS(frame + CRC-8) + 0x00 on a pseudo-terminal; the SDK
//                 opens path().
//   UsbDevice:    bare frames behind a fake USB backend (fake_usb.h), one IN
//                 transfer per frame.
#ifndef GVSIM_DEVICE_SIM_TRANSPORT_H
#define GVSIM_DEVICE_SIM_TRANSPORT_H

#include <poll.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/device_sim.h"
#include "tests/sim/fake_usb.h"

namespace gvsim::device {

// The loop every front end runs: waits on its descriptors and the core's wake
// descriptor, hands host bytes to the core and sends the core's due frames.
class FrontEnd {
 public:
  virtual ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  DeviceCore& core() const { return *core_; }

  // Sends every frame in two writes (or two IN transfers) 20 ms apart.
  void SetSplitFrames(bool split) { split_frames_ = split; }

 protected:
  explicit FrontEnd(std::shared_ptr<DeviceCore> core);
  // Starts the loop thread; derived constructors call it last.
  void Start();
  // Stops and joins the loop thread; derived destructors call it first.
  void Stop();
  // Runs `work` on the loop thread and waits for it (at once when called there).
  void RunOnLoop(const std::function<void()>& work);

  bool split_frames() const { return split_frames_; }

  // Loop-thread hooks.
  virtual void AddPollFds(std::vector<pollfd>* fds) = 0;
  // `fds` as polled; the front end's own entries start at `first`.
  virtual void HandlePoll(const std::vector<pollfd>& fds, size_t first) = 0;
  virtual void SendFrame(const Bytes& frame) = 0;

  // Writes all of `size` bytes to a non-blocking descriptor, waiting up to a
  // second for room each time; false when the descriptor failed.
  static bool WriteAll(int fd, const u8* data, size_t size);

 private:
  void Loop();

  const std::shared_ptr<DeviceCore> core_;
  const int stop_fd_;
  std::atomic<bool> split_frames_{false};
  std::atomic<bool> stopping_{false};
  std::mutex work_mutex_;
  std::deque<std::function<void()>> work_;
  std::thread thread_;
};

class TcpDevice final : public FrontEnd {
 public:
  // Listens on 127.0.0.1 (or `bindAddress`, network byte order) at a port
  // the kernel chooses (or `port`: a device that takes the place of one that
  // went); accepts one host connection at a time (a new one replaces the old).
  explicit TcpDevice(std::shared_ptr<DeviceCore> core, u32 bindAddress = address(), u16 port = 0);
  ~TcpDevice() override;

  u16 port() const { return port_; }
  // 127.0.0.1 in network byte order, as a linkSpec holds it.
  static u32 address();
  u32 accepted() const { return accepted_.load(); }
  bool connected() const { return connected_.load(); }

  // Faults.
  void CloseConnection();              // orderly close (the host reads an end of stream)
  void ResetConnection();              // abortive close (the host sees a reset)
  void SetReadPaused(bool paused);     // stop reading the host's bytes (its sends back up)
  bool WriteRaw(const Bytes& bytes);   // bytes straight onto the connection
  // Receive buffer of the connections accepted from now on, in bytes (a
  // small one makes a device that stops reading back the host up soon).
  void SetReceiveBuffer(int bytes);

  // The first bytes (up to 64 KiB) the host sent on the connection accepted
  // `index`-th (from 0); empty for one not accepted.
  Bytes ConnectionBytes(size_t index) const;

 private:
  void AddPollFds(std::vector<pollfd>* fds) override;
  void HandlePoll(const std::vector<pollfd>& fds, size_t first) override;
  void SendFrame(const Bytes& frame) override;
  void DropConnection(bool reset);

  int listen_fd_ = -1;
  int connection_fd_ = -1;  // loop thread only
  u16 port_ = 0;
  std::atomic<u32> accepted_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> read_paused_{false};
  mutable std::mutex connections_mutex_;
  std::vector<Bytes> connections_;  // under connections_mutex_
};

class SerialDevice final : public FrontEnd {
 public:
  // Opens a pseudo-terminal pair; the host opens path().
  explicit SerialDevice(std::shared_ptr<DeviceCore> core);
  ~SerialDevice() override;

  const std::string& path() const { return path_; }
  // Wire frames from the host that failed their COBS, length or CRC-8 checks.
  u32 bad_frames() const { return bad_frames_.load(); }

  // Faults.
  void CorruptNextCrc(u32 frames);     // the next `frames` frames go out with a wrong CRC-8
  void WriteRaw(const Bytes& bytes);   // line bytes as given
  void Hangup();                       // closes the line; the host's reads fail from then on
  void SetReadPaused(bool paused);     // stop reading the line (the host's writes back up)

 private:
  void AddPollFds(std::vector<pollfd>* fds) override;
  void HandlePoll(const std::vector<pollfd>& fds, size_t first) override;
  void SendFrame(const Bytes& frame) override;
  void WireFrameEnded();

  int master_fd_ = -1;  // loop thread only, after the constructor
  int slave_fd_ = -1;   // held so the line stays up while the host is away
  std::string path_;
  Bytes line_;          // wire bytes since the last delimiter
  std::atomic<u32> bad_frames_{0};
  std::atomic<u32> corrupt_crc_{0};
  std::atomic<bool> read_paused_{false};
};

class UsbDevice final : public FrontEnd {
 public:
  // Plugs a device with `serial` into `backend`.
  UsbDevice(std::shared_ptr<DeviceCore> core, std::shared_ptr<usb::FakeUsbBackend> backend,
            u32 serial, u8 model = 0x10, u32 in_packet = 64, u32 out_packet = 64);
  ~UsbDevice() override;

  usb::FakeUsbDevice& fake() const { return *device_; }
  void Unplug() { device_->Unplug(); }

 private:
  void AddPollFds(std::vector<pollfd>*) override {}
  void HandlePoll(const std::vector<pollfd>&, size_t) override {}
  void SendFrame(const Bytes& frame) override;

  const std::shared_ptr<usb::FakeUsbBackend> backend_;
  std::shared_ptr<usb::FakeUsbDevice> device_;
};

}  // namespace gvsim::device

#endif
