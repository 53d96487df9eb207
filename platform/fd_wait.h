// Waiting on file descriptors with a time-out, for the Linux layer's
// descriptor-based transports, and an event descriptor that ends such waits
// from another thread.
#ifndef GRIDVAULT_PLATFORM_FD_WAIT_H
#define GRIDVAULT_PLATFORM_FD_WAIT_H

#include <mutex>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

namespace gv::platform {

// A time-out that never passes: the wait ends only when the descriptor is
// ready or a cancel descriptor is signalled.
inline constexpr u32 kWaitForever = 0xFFFFFFFFu;

// Descriptors whose readability ends a wait early (negative entries are
// unused).
struct WaitCancel {
  int fds[2] = {-1, -1};
};

// poll()s `fd` for `events` (POLLIN, POLLOUT...) for at most `timeout_ms`
// (kWaitForever: no limit), restarted after signals with the time that is
// left. Returns tErrNone when ready (also on an error or hang-up, which the
// next read or write then reports), tErrNotReady on time-out, tErrCancel when
// a descriptor of `cancel` is readable (checked first), tErrIO when poll()
// itself fails. Callable from any thread.
tErr WaitForFd(int fd, short events, u32 timeout_ms, const WaitCancel& cancel = WaitCancel{});

// An eventfd that is readable while signalled. Signal and Clear may be called
// from any thread; a wait that lists fd() in its WaitCancel ends at once
// while it is signalled.
class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  // False when the descriptor could not be made (then fd() is -1 and waits
  // are simply not cancelled).
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Signal();
  // Takes the signal back (nothing happens when none is pending).
  void Clear();

 private:
  int fd_;
};

// A descriptor that is readable while a watched descriptor is readable and
// the gate is open. A thread waits on fd() for the watched descriptor's bytes
// while another thread, which reads that descriptor itself meanwhile, closes
// the gate: closing wakes no one, and opening wakes the waiter only when bytes
// are there. A closed gate still ends a wait when the watched descriptor
// hangs up or fails. Watch and SetOpen may be called from any thread.
class ReadyGate {
 public:
  ReadyGate();
  ~ReadyGate();
  ReadyGate(const ReadyGate&) = delete;
  ReadyGate& operator=(const ReadyGate&) = delete;

  // False when the descriptor could not be made (then fd() is -1).
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Watches `fd` (-1: nothing) instead of the descriptor watched so far.
  void Watch(int fd);
  // Open (the initial state) or closed.
  void SetOpen(bool open);
  // Waits as WaitForFd for the gate to become readable.
  tErr Wait(u32 timeout_ms, const WaitCancel& cancel) const;

 private:
  bool Control(int op);  // mutex_ held
  void Register();       // mutex_ held

  int fd_;
  std::mutex mutex_;
  int watched_ = -1;
  bool open_ = true;
  bool registered_ = false;
};

// A descriptor that is readable while any descriptor added to it is, so one
// wait (or a ReadyGate) can watch several. Add from one thread at a time.
class DescriptorSet {
 public:
  DescriptorSet();
  ~DescriptorSet();
  DescriptorSet(const DescriptorSet&) = delete;
  DescriptorSet& operator=(const DescriptorSet&) = delete;

  // False when the descriptor could not be made (then fd() is -1).
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Watches `fd` for bytes (and hang-ups); false when it cannot.
  bool Add(int fd);

 private:
  int fd_;
};

}  // namespace gv::platform

#endif
