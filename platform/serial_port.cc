#include "platform/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <new>

#include "platform/clock.h"
#include "platform/fd_wait.h"
#include "platform/tty_control.h"

namespace gv::platform {
namespace {

bool BaudConstant(u32 baud, speed_t* out) {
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

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, const termios& saved, const tty::Hold& hold, u32 baud, u32 bits)
      : fd_(fd), saved_(saved), hold_(hold), baud_(baud), bits_(bits) {}
  ~PosixSerialPort() override { Close(); }

  tErr Read(u8* buffer, u32 size, u32 timeout_ms, u32* got, const WaitCancel& cancel) override {
    *got = 0;
    if (fd_ < 0) return tErrIO;
    const bool forever = timeout_ms == kWaitForever;
    const u64 deadline = forever ? 0 : MonotonicMilliseconds() + timeout_ms;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n > 0) {
        *got = static_cast<u32>(n);
        return tErrNone;
      }
      // In raw non-blocking mode an empty port answers EAGAIN; 0 bytes is a
      // hang-up and EIO a peer that is gone.
      if (n == 0) return tErrIO;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return tErrIO;
      const u32 wait = forever ? kWaitForever : static_cast<u32>(MillisecondsUntil(deadline));
      if (wait == 0) return tErrNotReady;
      // Readable, hung up or timed out: the next read tells which.
      const tErr waited = WaitForFd(fd_, POLLIN, wait, cancel);
      if (waited == tErrIO) return tErrIO;
      if (waited == tErrCancel) return tErrNotReady;
    }
  }

  tErr Write(const u8* buffer, u32 count, u32 timeout_ms, const WaitCancel& cancel) override {
    if (fd_ < 0) return tErrIO;
    const u64 deadline = MonotonicMilliseconds() + timeout_ms;
    u32 done = 0;
    while (done < count) {
      ssize_t n = ::write(fd_, buffer + done, count - done);
      if (n > 0) {
        done += static_cast<u32>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) return tErrIO;
      const int wait = MillisecondsUntil(deadline);
      if (wait == 0) return tErrTimeout;
      const tErr waited = WaitForFd(fd_, POLLOUT, static_cast<u32>(wait), cancel);
      if (waited == tErrIO || waited == tErrCancel) return waited;
    }
    return tErrNone;
  }

  tErr Close() override {
    if (fd_ < 0) return tErrNone;
    // What was written leaves at this port's speed and framing: the former
    // ones go back only once it has gone (or the bounded wait gave up).
    tty::DrainOutput(fd_, baud_, bits_);
    tErr result = ::tcsetattr(fd_, TCSANOW, &saved_) == 0 ? tErrNone : tErrIO;
    tty::Release(fd_, &hold_);
    ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
  termios saved_;
  tty::Hold hold_;
  u32 baud_;
  u32 bits_;
};

// Gives back what OpenSerialPort took before it failed: the former settings
// when they were changed, the hold, the descriptor.
void Abandon(int fd, const termios* saved, tty::Hold* hold) {
  if (saved) ::tcsetattr(fd, TCSANOW, saved);
  tty::Release(fd, hold);
  ::close(fd);
}

}  // namespace

tErr OpenSerialPort(const char* path, const SerialSettings& settings,
                    std::unique_ptr<SerialPort>* port) {
  speed_t speed;
  if (!BaudConstant(settings.baud, &speed)) return tErrParam;
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tErrIO;
  // A terminal (tcgetattr answers), held by no other handle of this system.
  termios saved;
  tty::Hold hold;
  if (::tcgetattr(fd, &saved) != 0 || !tty::Take(fd, &hold)) {
    ::close(fd);
    return tErrIO;
  }
  // Read again under the hold: these are the settings to give back.
  if (::tcgetattr(fd, &saved) != 0) {
    Abandon(fd, nullptr, &hold);
    return tErrIO;
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  raw.c_cflag |= settings.seven_data_bits ? CS7 : CS8;
  if (settings.odd_parity) {
    raw.c_cflag |= PARENB | PARODD;
    raw.c_iflag |= INPCK;
  }
  if (settings.two_stop_bits) raw.c_cflag |= CSTOPB;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::cfsetispeed(&raw, speed) != 0 || ::cfsetospeed(&raw, speed) != 0 ||
      !tty::Apply(fd, raw)) {
    Abandon(fd, &saved, &hold);
    return tErrIO;
  }
  const u32 bits = tty::BitsPerCharacter(settings.seven_data_bits, settings.odd_parity,
                                         settings.two_stop_bits);
  auto* opened = new (std::nothrow) PosixSerialPort(fd, saved, hold, settings.baud, bits);
  if (!opened) {
    Abandon(fd, &saved, &hold);
    return tErrIO;
  }
  port->reset(opened);
  return tErrNone;
}

}  // namespace gv::platform
