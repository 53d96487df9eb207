/*
 * Waits on one descriptor with poll(), while extra cancel descriptors can end the wait early.
 * EventFd serves as such a cancel source. ReadyGate and DescriptorSet each own an epoll descriptor
 * that turns readable through what they watch, so WaitForFd can wait on it like any other
 * descriptor. ReadyGate's watched descriptor, open flag and registration are kept under its mutex.
 */
#include "platform/fd_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/clock.h"

namespace gv::platform {

tErr WaitForFd(int fd, short events, u32 timeout_ms, const WaitCancel& cancel) {
  const bool forever = timeout_ms == kWaitForever;
  // The deadline is fixed once, so a restart after a signal polls only for the time left.
  const u64 deadline = forever ? 0 : MonotonicMilliseconds() + timeout_ms;
  for (;;) {
    pollfd entries[3];
    nfds_t count = 0;
    for (int c : cancel.fds) {
      if (c >= 0) entries[count++] = pollfd{c, POLLIN, 0};
    }
    // Cancel entries come first, so entries[own] is always the waited descriptor; two cancel slots
    // plus it fill the three entries.
    const nfds_t own = count;
    entries[count++] = pollfd{fd, events, 0};
    const int ready = ::poll(entries, count, forever ? -1 : MillisecondsUntil(deadline));
    if (ready > 0) {
      for (nfds_t i = 0; i < own; ++i) {
        // A readable cancel descriptor wins even when fd became ready in the same poll.
        if (entries[i].revents != 0) return tErrCancel;
      }
      return tErrNone;
    }
    if (ready == 0) return tErrNotReady;
    if (errno != EINTR) return tErrIO;
  }
}

// Non-blocking, so Signal on a full counter and Clear with nothing pending return at once instead
// of blocking.
EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

void EventFd::Signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void EventFd::Clear() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  ssize_t n;
  do {
    n = ::read(fd_, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

ReadyGate::ReadyGate() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadyGate::~ReadyGate() {
  if (fd_ >= 0) ::close(fd_);
}

// The events the gate asks of the watched descriptor: its bytes while open;
// a hang-up or an error always. Mutex held.
bool ReadyGate::Control(int op) {
  epoll_event event{};
  event.events = open_ ? static_cast<u32>(EPOLLIN) : 0u;
  event.data.fd = watched_;
  return ::epoll_ctl(fd_, op, watched_, &event) == 0;
}

void ReadyGate::Register() {
  if (fd_ < 0 || watched_ < 0) return;
  registered_ = Control(EPOLL_CTL_ADD);
}

void ReadyGate::Watch(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A descriptor already closed has left the set by itself.
  if (registered_) ::epoll_ctl(fd_, EPOLL_CTL_DEL, watched_, nullptr);
  registered_ = false;
  watched_ = fd;
  // registered_ stays false when the add fails or nothing is watched, so SetOpen then makes no
  // epoll change.
  Register();
}

void ReadyGate::SetOpen(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open == open_) return;
  open_ = open;
  if (!registered_) return;
  // Changing the events is cheaper than leaving and joining the set.
  Control(EPOLL_CTL_MOD);
}

tErr ReadyGate::Wait(u32 timeout_ms, const WaitCancel& cancel) const {
  if (fd_ < 0) return tErrIO;
  return WaitForFd(fd_, POLLIN, timeout_ms, cancel);
}

DescriptorSet::DescriptorSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

DescriptorSet::~DescriptorSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool DescriptorSet::Add(int fd) {
  if (fd_ < 0 || fd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace gv::platform
