// The stop and wake signals a descriptor-based transport keeps for the link
// that drives it (the gvStream_Control operations), and the waits they end.
// Internal to the library.
//
// Wakes: each thread that may wait for the stream's bytes has a wake of its
// own, so a wake meant for one is never taken by another. The link's reader
// thread waits with the reader's wake (in gvStreamAwaitReadable, and in its
// own reads); a caller that reads the stream while the gate is closed
// (gvStreamGateReads 0 .. 1, one caller at a time) waits with the callers'
// wake. gvStreamWakeRead gives both; a wake nobody waits for stays until the
// next wait of its kind, which it ends at once.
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
        WakeReader();
        return tErrNone;
      case gvStreamStopReads:
        reads_stopped_.store(value != 0);
        if (value != 0) {
          stop_reads_.Signal();
        } else {
          stop_reads_.Clear();
          wake_read_.Clear();
          wake_caller_.Clear();
        }
        return tErrNone;
      case gvStreamGateReads:
        if (!has_gate()) return tErrMode;
        SetCallersRead(value == 0);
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

  // What ends a read's wait: a stop of reads or the wake of the thread that
  // reads (a caller while the gate is closed, else the reader thread).
  platform::WaitCancel ReadCancel() const {
    platform::WaitCancel cancel;
    cancel.fds[0] = stop_reads_.fd();
    cancel.fds[1] = callers_read_.load() ? wake_caller_.fd() : wake_read_.fd();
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
  // gvStreamAwaitReadable, once the transport found nothing that needs a get:
  // the reader thread's wait, ended by the reader's wake.
  tErr AwaitGate(u32 ms) {
    if (reads_stopped()) return tErrNotReady;
    platform::WaitCancel cancel;
    cancel.fds[0] = stop_reads_.fd();
    cancel.fds[1] = wake_read_.fd();
    const tErr error = gate_->Wait(ms, cancel);
    if (error == tErrCancel) {
      TakeWake(cancel);
      return tErrNotReady;
    }
    return error == tErrNone ? tErrNone : tErrNotReady;
  }
  // After a wait with `cancel` (a ReadCancel) was cancelled: takes its wake
  // back so that it ends one wait only (a stop stays).
  void TakeWake(const platform::WaitCancel& cancel) {
    if (cancel.fds[1] == wake_caller_.fd()) {
      wake_caller_.Clear();
    } else {
      wake_read_.Clear();
    }
  }
  // Wakes every thread blocked in a wait for the stream's bytes (the reader
  // thread and a caller that reads), e.g. before replacing its descriptor.
  void WakeReader() {
    wake_read_.Signal();
    if (has_gate()) wake_caller_.Signal();
  }
  // Wakes the thread whose turn it is to notice the stream's bytes: the
  // caller that reads while the gate is closed, else the reader thread. For
  // a transport whose look at its descriptor can take the notice of bytes
  // that wait; the transport serialises this with its gate changes.
  void WakeWhoReads() {
    if (callers_read_.load()) {
      wake_caller_.Signal();
    } else {
      wake_read_.Signal();
    }
  }
  // Whether a caller reads now (the gate is closed).
  bool callers_read() const { return callers_read_.load(); }

 private:
  std::atomic<u32> read_wait_ms_;
  std::atomic<bool> reads_stopped_{false};
  std::atomic<bool> writes_stopped_{false};
  platform::EventFd stop_reads_;
  platform::EventFd stop_writes_;
  // Closes (true) or opens the gate.
  void SetCallersRead(bool callers) {
    callers_read_.store(callers);
    gate_->SetOpen(!callers);
  }

  platform::EventFd wake_read_;    // the reader thread's
  platform::EventFd wake_caller_;  // a caller's that reads
  std::atomic<bool> callers_read_{false};
  std::unique_ptr<platform::ReadyGate> gate_;  // set once, by MakeGate
};

}  // namespace gv

#endif
