/*
 * Simulates the frame layer of a device behind a transport front end. Bytes from the front end
 * pass through OnBytes and FrameAssembler into whole frames. OnFrame counts sync, route and
 * heartbeat-answer frames itself, and it records every other frame and answers it through the
 * handler, which echoes by default. Queued frames wait in outgoing_, sorted by due time. Each
 * change is signalled on wake_fd_ and changed_, and the woken front end calls TakeDue to collect
 * due frames, fire heartbeats and learn its next wait. mutex_ guards the device state and
 * assembler_mutex_ the assembler.
 */
#include "tests/sim/device_sim.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace gvsim::device {
namespace {

constexpr u8 kSyncAddress = 0xAD;
constexpr u8 kRouteAddress = 0xAF;
constexpr u8 kMaxData = 28;

// Four bytes: data length 2, first data byte 0, second data byte 2 or 3.
bool IsHeartbeatAnswer(const Bytes& frame) {
  return frame.size() == 4 && frame[1] == 2 && frame[2] == 0 && (frame[3] == 2 || frame[3] == 3);
}

}  // namespace

// Address, data length, then the data: address 0x02 with data {7, 8} gives 02 02 07 08.
Bytes MakeFrame(u8 address, const Bytes& data) {
  Bytes frame;
  frame.reserve(data.size() + 2);
  frame.push_back(address);
  frame.push_back(static_cast<u8>(data.size()));
  for (const u8 byte : data) frame.push_back(byte);
  return frame;
}

void FrameAssembler::Feed(const u8* data, size_t size,
                          const std::function<void(const Bytes&)>& on_frame) {
  for (size_t i = 0; i < size; ++i) {
    const u8 byte = data[i];
    // A frame never starts with a zero byte; such bytes are counted and skipped, which lets the
    // assembler resynchronise.
    if (pending_.empty() && byte == 0) {
      ++refused_;
      continue;
    }
    // A length above kMaxData drops the address byte too, so the next byte is tried as a new
    // address.
    if (pending_.size() == 1 && byte > kMaxData) {
      ++refused_;
      pending_.clear();
      continue;
    }
    pending_.push_back(byte);
    // A frame is complete once its data length plus the two header bytes have arrived; a zero
    // length completes at two bytes, as in the sync frame AD 00.
    if (pending_.size() >= 2 && pending_.size() == static_cast<size_t>(pending_[1]) + 2) {
      const Bytes frame = std::move(pending_);
      pending_.clear();
      on_frame(frame);
    }
  }
}

DeviceCore::DeviceCore(u8 address)
    : address_(address), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

DeviceCore::~DeviceCore() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void DeviceCore::SetHandler(Handler handler) {
  std::lock_guard guard(mutex_);
  handler_ = std::move(handler);
}

void DeviceCore::SetHeartbeat(u32 period_ms, u8 direction) {
  std::lock_guard guard(mutex_);
  heartbeat_period_ms_ = period_ms;
  heartbeat_direction_ = direction;
  heartbeat_outstanding_ = false;
  // A period of 0 turns heartbeats off, as TakeDue checks.
  next_heartbeat_ = Clock::now() + std::chrono::milliseconds(period_ms);
  NotifyLocked();  // so the front end recomputes its wait
}

void DeviceCore::SetSilent(bool silent) {
  std::lock_guard guard(mutex_);
  silent_ = silent;
}

void DeviceCore::SetReplyDelay(u32 delay_ms) {
  std::lock_guard guard(mutex_);
  reply_delay_ms_ = delay_ms;
}

void DeviceCore::QueueLocked(Bytes frame, Clock::time_point due) {
  // upper_bound keeps outgoing_ sorted by due time, with frames of equal due time in the order
  // they were queued.
  auto at = std::upper_bound(outgoing_.begin(), outgoing_.end(), due,
                             [](Clock::time_point t, const Outgoing& o) { return t < o.due; });
  outgoing_.insert(at, Outgoing{due, std::move(frame)});
  NotifyLocked();
}

void DeviceCore::NotifyLocked() {
  const uint64_t one = 1;
  // Adds one to the eventfd counter, which wakes a front end polling it; TakeDue drains the
  // counter.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  changed_.notify_all();
}

void DeviceCore::OnBytes(const u8* data, size_t size) {
  std::vector<Bytes> frames;
  {
    std::lock_guard guard(assembler_mutex_);
    // Frames are collected under the assembler lock and handled after it is released, so OnFrame
    // and the handler never run under that lock.
    assembler_.Feed(data, size, [&](const Bytes& frame) { frames.push_back(frame); });
  }
  for (const Bytes& frame : frames) OnFrame(frame);
}

void DeviceCore::OnNewConnection() {
  std::lock_guard guard(assembler_mutex_);
  // Drops any partial frame left over from the previous connection.
  assembler_.Restart();
}

void DeviceCore::OnFrame(const Bytes& frame) {
  if (frame.size() < 2) return;
  {
    std::lock_guard guard(mutex_);
    const auto due = Clock::now() + std::chrono::milliseconds(reply_delay_ms_);
    if (frame[0] == kSyncAddress && frame[1] == 0) {
      ++sync_frames_;
      // A silent device still notifies, so waiters see sync_frames_ change.
      if (!silent_) QueueLocked(Bytes{address_, 0}, due);
      else NotifyLocked();
      return;
    }
    if (frame[0] == kRouteAddress) {
      ++route_frames_;
      NotifyLocked();
      return;
    }
    if (frame[0] == address_ && IsHeartbeatAnswer(frame)) {
      // Counted as answered only when a heartbeat is outstanding and the answer's direction byte
      // is the sent direction plus 2 (0 expects 2, 1 expects 3); either way nothing is outstanding
      // afterwards.
      if (heartbeat_outstanding_ && frame[3] == heartbeat_direction_ + 2) {
        ++heartbeat_stats_.answered;
      } else {
        ++heartbeat_stats_.wrong;
      }
      heartbeat_outstanding_ = false;
      NotifyLocked();
      return;
    }
    received_.push_back(frame);
    NotifyLocked();
  }
  // Called without mutex_, so a handler may call methods such as Send that lock it; silence and
  // the reply delay are read again afterwards.
  std::vector<Bytes> answers = Answer(frame);
  std::lock_guard guard(mutex_);
  if (silent_) return;
  const auto due = Clock::now() + std::chrono::milliseconds(reply_delay_ms_);
  for (Bytes& answer : answers) QueueLocked(std::move(answer), due);
}

std::vector<Bytes> DeviceCore::Answer(const Bytes& frame) {
  Handler handler;
  {
    std::lock_guard guard(mutex_);
    // The handler is copied under the lock and run outside it, so SetHandler may replace it in the
    // meantime.
    handler = handler_;
  }
  if (handler) return handler(frame);
  // Without a handler each frame is echoed back unchanged.
  return {frame};
}

void DeviceCore::Send(const Bytes& frame) {
  std::lock_guard guard(mutex_);
  QueueLocked(frame, Clock::now());
}

void DeviceCore::SendLater(const Bytes& frame, u32 delay_ms) {
  std::lock_guard guard(mutex_);
  QueueLocked(frame, Clock::now() + std::chrono::milliseconds(delay_ms));
}

int DeviceCore::TakeDue(std::vector<Bytes>* out) {
  uint64_t drained = 0;
  // Drained first, so any signal raised after this point wakes the front end again.
  [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &drained, sizeof drained);
  std::lock_guard guard(mutex_);
  const auto now = Clock::now();
  if (heartbeat_period_ms_ > 0 && now >= next_heartbeat_) {
    if (!silent_) {
      // A heartbeat still unanswered when the next one is due counts as missed; a silent device
      // sends none but keeps rescheduling.
      if (heartbeat_outstanding_) ++heartbeat_stats_.missed;
      QueueLocked(Bytes{address_, 2, 0, heartbeat_direction_}, now);
      heartbeat_outstanding_ = true;
      ++heartbeat_stats_.sent;
    }
    next_heartbeat_ = now + std::chrono::milliseconds(heartbeat_period_ms_);
    // QueueLocked signalled the wake descriptor; the frame is taken below.
    [[maybe_unused]] const ssize_t cleared = ::read(wake_fd_, &drained, sizeof drained);
  }
  while (!outgoing_.empty() && outgoing_.front().due <= now) {
    out->push_back(std::move(outgoing_.front().frame));
    outgoing_.pop_front();
  }
  auto next = Clock::time_point::max();
  if (!outgoing_.empty()) next = outgoing_.front().due;
  if (heartbeat_period_ms_ > 0) next = std::min(next, next_heartbeat_);
  if (next == Clock::time_point::max()) return -1;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // Milliseconds until the next frame or heartbeat, plus one because duration_cast truncates: 7.4
  // ms gives 8. An overdue event gives 0, and -1 means nothing is scheduled.
  return wait < 0 ? 0 : static_cast<int>(wait) + 1;
}

std::vector<Bytes> DeviceCore::received() const {
  std::lock_guard guard(mutex_);
  return received_;
}

size_t DeviceCore::received_count() const {
  std::lock_guard guard(mutex_);
  return received_.size();
}

u32 DeviceCore::sync_frames() const {
  std::lock_guard guard(mutex_);
  return sync_frames_;
}

u32 DeviceCore::route_frames() const {
  std::lock_guard guard(mutex_);
  return route_frames_;
}

u32 DeviceCore::refused_bytes() const {
  std::lock_guard guard(assembler_mutex_);
  return assembler_.refused();
}

HeartbeatStats DeviceCore::heartbeats() const {
  std::lock_guard guard(mutex_);
  return heartbeat_stats_;
}

bool DeviceCore::WaitFor(const std::function<bool()>& predicate, u32 timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The predicate runs without mutex_, because the getters it calls lock it.
    if (predicate()) return true;
    std::unique_lock lock(mutex_);
    // Re-checked at least every 20 ms, so a change made between the test and
    // the wait is never missed for long.
    if (changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline) {
      lock.unlock();
      // One last check after the deadline, so a change that lands at the timeout still counts.
      return predicate();
    }
  }
}

}  // namespace gvsim::device
