// Waiting on file descriptors with a time-out, for the Linux layer's
// descriptor-based transports, and an event descriptor that ends such waits
// from another thread.
#ifndef GRIDVAULT_PLATFORM_FD_WAIT_H
#define GRIDVAULT_PLATFORM_FD_WAIT_H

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

}  // namespace gv::platform

#endif
