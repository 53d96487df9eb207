// The family's kernel device ("/dev/gridvault.%08X"): a character device whose
// reads and writes are the device's bulk transfers.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/fd_wait.h"
#include "platform/usb_backend.h"

namespace gv {
namespace {

// Transfer sizes on the kernel-device path, where no pipes are queried.
constexpr u32 kKernelTransferSize = 512;

// The one place where the kernel device's errno values become tErr.
tErr MapDeviceError(int error) {
  switch (error) {
    case EAGAIN:
      return tErrNotReady;
    case ECANCELED:
      return tErrCancel;
    default:
      return tErrIO;  // ENODEV, EIO, ESHUTDOWN...: the device is gone or failed
  }
}

class KernelDeviceConnection final : public UsbConnection {
 public:
  explicit KernelDeviceConnection(int fd) : fd_(fd) {}
  ~KernelDeviceConnection() override { ::close(fd_); }
  KernelDeviceConnection(const KernelDeviceConnection&) = delete;
  KernelDeviceConnection& operator=(const KernelDeviceConnection&) = delete;

  u32 InPacketSize() const override { return kKernelTransferSize; }
  u32 OutPacketSize() const override { return kKernelTransferSize; }

  tErr BulkRead(u8* buffer, u32 size, u32* received, u32 timeout_ms) override {
    *received = 0;
    const tErr waited = platform::WaitForFd(fd_, POLLIN, timeout_ms);
    if (waited != tErrNone) return waited;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, size);
      // End of file on a device that poll() called readable: it is gone
      // (answering "nothing yet" here would make the reader spin).
      if (got == 0) return tErrIO;
      if (got > 0) {
        *received = static_cast<u32>(got);
        return tErrNone;
      }
      if (errno != EINTR) return MapDeviceError(errno);
    }
  }

  tErr BulkWrite(const u8* buffer, u32 size, u32* sent, u32 timeout_ms) override {
    *sent = 0;
    const u64 deadline = platform::MonotonicMilliseconds() + timeout_ms;
    while (*sent < size) {
      const int left = platform::MillisecondsUntil(deadline);
      if (left == 0) return tErrTimeout;
      const tErr waited = platform::WaitForFd(fd_, POLLOUT, static_cast<u32>(left));
      if (waited == tErrNotReady) return tErrTimeout;
      if (waited != tErrNone) return waited;
      const ssize_t put = ::write(fd_, buffer + *sent, size - *sent);
      if (put > 0) {
        *sent += static_cast<u32>(put);
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        return tErrIO;
      }
    }
    return tErrNone;
  }

  tErr Reset() override { return tErrNone; }

 private:
  const int fd_;
};

}  // namespace

tErr OpenUsbKernelDevice(const std::string& path, std::unique_ptr<UsbConnection>* connection) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENXIO:
      case ENODEV:
      case ENOTDIR:
        return tErrNotFound;
      case EACCES:
      case EPERM:
      case EBUSY:
        return tErrBusy;  // held by another program, or not ours to open
      default:
        return tErrIO;
    }
  }
  // Not shared: a second opener of the same device is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? tErrBusy : tErrIO;
  }
  *connection = std::make_unique<KernelDeviceConnection>(fd);
  return tErrNone;
}

}  // namespace gv
