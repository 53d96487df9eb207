#include "platform/hid_serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <thread>

#include "platform/tty_control.h"

namespace gv::platform {
namespace {

bool SpeedOf(u32 baud, speed_t* out) {
  switch (baud) {
    case 2400: *out = B2400; return true;
    case 4800: *out = B4800; return true;
    case 9600: *out = B9600; return true;
    case 19200: *out = B19200; return true;
    case 38400: *out = B38400; return true;
    case 57600: *out = B57600; return true;
    case 115200: *out = B115200; return true;
    case 230400: *out = B230400; return true;
    default: return false;
  }
}

u64 NowMs() { return tty::NowMilliseconds(); }

// Waits until the descriptor is ready for `events` or `deadline` passes.
// Returns 1 when ready, 0 on time-out, -1 on failure or hang-up.
int WaitFor(int fd, short events, u64 deadline) {
  for (;;) {
    const u64 now = NowMs();
    const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    if (p.revents & events) return 1;
    return -1;  // POLLHUP, POLLERR or POLLNVAL without the event
  }
}

// Bits of a character on this port's line (8N1).
constexpr u32 kBitsPerCharacter = 10;

// Puts back the settings found at open (when `saved` is given), gives up
// what this handle took and closes.
void RestoreAndClose(int fd, const termios* saved, tty::Hold* hold) {
  if (saved != nullptr) ::tcsetattr(fd, TCSANOW, saved);
  tty::Release(fd, hold);
  ::close(fd);
}

class PosixSdpSerialPort final : public SdpSerialPort {
 public:
  PosixSdpSerialPort(int fd, const termios& saved, const tty::Hold& hold, u32 baud)
      : fd_(fd), saved_(saved), hold_(hold), baud_(baud) {}
  ~PosixSdpSerialPort() override {
    // The last command must go out at this port's speed, not the former one.
    tty::DrainOutput(fd_, baud_, kBitsPerCharacter);
    RestoreAndClose(fd_, &saved_, &hold_);
  }

  long writeSome(const u8* data, size_t count, u32 timeoutMs) override {
    if (count == 0) return 0;
    const u64 deadline = NowMs() + timeoutMs;
    for (;;) {
      const ssize_t n = ::write(fd_, data, count);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      const int ready = WaitFor(fd_, POLLOUT, deadline);
      if (ready <= 0) return ready;
    }
  }

  bool waitSent(u32 timeoutMs) override {
    const u64 deadline = NowMs() + timeoutMs;
    for (;;) {
      const int queued = tty::OutputQueued(fd_);
      if (queued < 0) return false;
      if (queued <= 0) return true;
      const u64 now = NowMs();
      if (now >= deadline) return false;
      // The queue drains at the line's pace: sleep about as long as it needs
      // (10 bits a byte), at least 1 ms, never past the deadline.
      u64 ms = static_cast<u64>(queued) * kBitsPerCharacter * 1000u / baud_ + 1;
      if (ms > deadline - now) ms = deadline - now;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }

  void discardInput() override { ::tcflush(fd_, TCIFLUSH); }

  int readByte(u8* byte, u32 timeoutMs) override {
    const u64 deadline = NowMs() + timeoutMs;
    for (;;) {
      const ssize_t n = ::read(fd_, byte, 1);
      if (n == 1) return 1;
      if (n == 0) return -1;  // hang-up
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      const int ready = WaitFor(fd_, POLLIN, deadline);
      if (ready <= 0) return ready;
    }
  }

 private:
  int fd_;
  termios saved_;
  tty::Hold hold_;
  u32 baud_;
};

}  // namespace

std::unique_ptr<SdpSerialPort> OpenSdpSerialPort(const char* path, u32 baud) {
  speed_t speed;
  if (path == nullptr || !SpeedOf(baud, &speed)) return nullptr;
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // A terminal, held by no other handle of this system (root passes
  // TIOCEXCL, so the lock is what keeps a second opener out).
  termios saved{};
  tty::Hold hold;
  if (::tcgetattr(fd, &saved) != 0 || !tty::Take(fd, &hold)) {
    ::close(fd);
    return nullptr;
  }
  if (::tcgetattr(fd, &saved) != 0) {
    RestoreAndClose(fd, nullptr, &hold);
    return nullptr;
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  raw.c_cflag |= CS8 | CLOCAL | CREAD;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::cfsetispeed(&raw, speed) != 0 || ::cfsetospeed(&raw, speed) != 0 || !tty::Apply(fd, raw)) {
    RestoreAndClose(fd, &saved, &hold);
    return nullptr;
  }
  auto* port = new (std::nothrow) PosixSdpSerialPort(fd, saved, hold, baud);
  if (port == nullptr) {
    RestoreAndClose(fd, &saved, &hold);
    return nullptr;
  }
  return std::unique_ptr<SdpSerialPort>(port);
}

}  // namespace gv::platform
