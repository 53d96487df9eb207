// A device for tests, at the packet level: it answers the link's sync frames,
// ignores route frames, sends heartbeats and checks their answers, and answers
// every other frame as the test scripts it (echo by default). The transports
// (TCP, serial with COBS + CRC-8, fake USB) are thin front ends in
// device_sim_transport.h that feed host frames in and send the device's frames
// out. Later models (UEI values, store slots, upgrade commands, routers) grow
// by installing handlers or by deriving from DeviceCore and overriding Answer.
#ifndef GVSIM_DEVICE_SIM_H
#define GVSIM_DEVICE_SIM_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "gridvault/gv_defs.h"

namespace gvsim::device {

// One packet frame: address, length, then `length` data bytes.
using Bytes = std::vector<u8>;

// Frame builders.
Bytes MakeFrame(u8 address, const Bytes& data);
inline const Bytes kSyncFrame = {0xAD, 0x00};

// Splits a bare byte stream (TCP, USB) into packet frames. A byte that cannot
// start a frame (address 0, length above 28) is counted and skipped, so the
// assembler finds the next frame as the link's sync would.
class FrameAssembler {
 public:
  // Feeds `size` bytes; calls `on_frame` for every frame completed.
  void Feed(const u8* data, size_t size, const std::function<void(const Bytes&)>& on_frame);
  u32 refused() const { return refused_; }
  // Forgets a frame begun and not finished (a new connection starts afresh).
  void Restart() { pending_.clear(); }

 private:
  Bytes pending_;
  u32 refused_ = 0;
};

struct HeartbeatStats {
  u32 sent = 0;      // heartbeats the device sent
  u32 answered = 0;  // answered with the right reply (second data byte + 2)
  u32 wrong = 0;     // answered with a wrong reply, or answered when none was due
  u32 missed = 0;    // not answered before the next one was due
};

// The device's behaviour; thread-safe. Front ends call OnFrame / OnBytes from
// their own thread (or the host's, for the fake USB) and pull the frames to
// send with TakeDue when wake_fd() is readable or the returned delay passed.
class DeviceCore {
 public:
  // Answers a host frame with zero or more frames. Runs on a front end's
  // thread with no lock of the core held, so it may call Send.
  using Handler = std::function<std::vector<Bytes>(const Bytes& frame)>;

  explicit DeviceCore(u8 address = 0x02);
  virtual ~DeviceCore();
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;

  u8 address() const { return address_; }

  // ---- script and faults (any thread)
  // Replaces the answer to ordinary frames; null restores the echo.
  void SetHandler(Handler handler);
  // Sends a heartbeat [address, 2, 0, direction] every `period_ms` (0: none).
  void SetHeartbeat(u32 period_ms, u8 direction = 0);
  // Answers nothing at all (sync frames, scripted frames, heartbeats) while set.
  void SetSilent(bool silent);
  // Delays every answer by `delay_ms`.
  void SetReplyDelay(u32 delay_ms);

  // ---- host to device (front ends)
  void OnFrame(const Bytes& frame);
  void OnBytes(const u8* data, size_t size);
  // A new connection: the bare-stream parse starts afresh, as on a device
  // that restarted.
  void OnNewConnection();

  // ---- device to host
  // Queues a frame to send at once (unsolicited: stream packets and the like).
  void Send(const Bytes& frame);
  // Queues a frame to send `delay_ms` from now.
  void SendLater(const Bytes& frame, u32 delay_ms);
  // Moves the frames due now to `out` and returns the milliseconds until the
  // next is due (-1 for none). Front ends only.
  int TakeDue(std::vector<Bytes>* out);
  // Readable while frames wait to be taken; TakeDue clears it.
  int wake_fd() const { return wake_fd_; }

  // ---- observation (any thread)
  std::vector<Bytes> received() const;  // ordinary frames, in order of arrival
  size_t received_count() const;        // how many received() would hold, without the copy
  u32 sync_frames() const;
  u32 route_frames() const;
  u32 refused_bytes() const;  // bare-stream bytes that could start no frame
  HeartbeatStats heartbeats() const;
  // Waits until `predicate` holds (tested whenever the core's state changes,
  // under no lock) or `timeout_ms` passed; returns its last value.
  bool WaitFor(const std::function<bool()>& predicate, u32 timeout_ms) const;

 protected:
  // The answer to an ordinary frame; the default calls the handler, or echoes.
  virtual std::vector<Bytes> Answer(const Bytes& frame);

 private:
  using Clock = std::chrono::steady_clock;
  struct Outgoing {
    Clock::time_point due;
    Bytes frame;
  };
  void QueueLocked(Bytes frame, Clock::time_point due);
  void NotifyLocked();

  const u8 address_;
  const int wake_fd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  bool silent_ = false;
  u32 reply_delay_ms_ = 0;
  u32 heartbeat_period_ms_ = 0;
  u8 heartbeat_direction_ = 0;
  bool heartbeat_outstanding_ = false;
  Clock::time_point next_heartbeat_;
  HeartbeatStats heartbeat_stats_;
  std::deque<Outgoing> outgoing_;  // in order of due time
  std::vector<Bytes> received_;
  u32 sync_frames_ = 0;
  u32 route_frames_ = 0;
  FrameAssembler assembler_;  // guarded by assembler_mutex_
  mutable std::mutex assembler_mutex_;
};

}  // namespace gvsim::device

#endif
