// The stop and wake signals a descriptor-based transport keeps for the link
// that drives it (the gvStream_Control operations), and the waits they end.
// Internal to the library.
#ifndef GRIDVAULT_COMMON_STREAM_SIGNALS_H
#define GRIDVAULT_COMMON_STREAM_SIGNALS_H

#include <atomic>
#include <memory>

#include "common/stream_internal.h"
#include "platform/fd_wait.h"

namespace gv {

class StreamSignals {
 public:
  explicit StreamSignals(u32 read_wait_ms) : read_wait_ms_(read_wait_ms) {}

  // Carries out one gvStreamOp; tErrMode for an unknown one.
  tErr Control(u32 op, u32 value) {
    switch (op) {
      case gvStreamSetReadWait:
        read_wait_ms_.store(value);
        return tErrNone;
      case gvStreamWakeRead:
        wake_read_.Signal();
        return tErrNone;
      case gvStreamStopReads:
        reads_stopped_.store(value != 0);
        if (value != 0) {
          stop_reads_.Signal();
        } else {
          stop_reads_.Clear();
          wake_read_.Clear();
        }
        return tErrNone;
      case gvStreamGateReads:
        if (!has_gate()) return tErrMode;
        gate_->SetOpen(value != 0);
        return tErrNone;
      case gvStreamStopWrites:
        writes_stopped_.store(value != 0);
        if (value != 0) {
          stop_writes_.Signal();
        } else {
          stop_writes_.Clear();
        }
        return tErrNone;
      default:
        return tErrMode;
    }
  }

  u32 read_wait_ms() const { return read_wait_ms_.load(); }
  void set_read_wait_ms(u32 ms) { read_wait_ms_.store(ms); }
  bool reads_stopped() const { return reads_stopped_.load(); }
  bool writes_stopped() const { return writes_stopped_.load(); }

  // What ends a read's wait: a stop of reads or a wake.
  platform::WaitCancel ReadCancel() const {
    platform::WaitCancel cancel;
    cancel.fds[0] = stop_reads_.fd();
    cancel.fds[1] = wake_read_.fd();
    return cancel;
  }
  // A stop of reads alone (for waits that a wake must not end).
  platform::WaitCancel ReadStopOnly() const {
    platform::WaitCancel cancel;
    cancel.fds[0] = stop_reads_.fd();
    return cancel;
  }
  // What ends a write's wait: a stop of writes.
  platform::WaitCancel WriteCancel() const {
    platform::WaitCancel cancel;
    cancel.fds[0] = stop_writes_.fd();
    return cancel;
  }
  // Makes the gate; a transport that offers gvStreamAwaitReadable calls it
  // once, before the stream is handed to anyone.
  void MakeGate() { gate_ = std::make_unique<platform::ReadyGate>(); }
  // Whether the transport can offer gvStreamAwaitReadable.
  bool has_gate() const { return gate_ && gate_->ok(); }
  // The descriptor whose bytes gvStreamAwaitReadable waits for (-1: none).
  void WatchForReads(int fd) {
    if (has_gate()) gate_->Watch(fd);
  }
  // gvStreamAwaitReadable, once the transport found nothing that needs a get.
  tErr AwaitGate(u32 ms) {
    if (reads_stopped()) return tErrNotReady;
    const tErr error = gate_->Wait(ms, ReadCancel());
    if (error == tErrCancel) {
      TakeWake();
      return tErrNotReady;
    }
    return error == tErrNone ? tErrNone : tErrNotReady;
  }
  // After a read's wait was cancelled: takes a wake back so that it ends
  // one wait only (a stop stays).
  void TakeWake() { wake_read_.Clear(); }
  // Wakes a reader blocked in a wait, e.g. before replacing its descriptor.
  void WakeReader() { wake_read_.Signal(); }

 private:
  std::atomic<u32> read_wait_ms_;
  std::atomic<bool> reads_stopped_{false};
  std::atomic<bool> writes_stopped_{false};
  platform::EventFd stop_reads_;
  platform::EventFd stop_writes_;
  platform::EventFd wake_read_;
  std::unique_ptr<platform::ReadyGate> gate_;  // set once, by MakeGate
};

}  // namespace gv

#endif
