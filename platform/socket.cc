/*
 * Implements the IPv4 TCP client of socket.h over POSIX sockets. ConnectTcp makes a non-blocking
 * socket, waits through WaitForFd while a connect is in progress, turns off Nagle, sets zero
 * linger, and hands the descriptor to a PosixTcpSocket that closes it. Receive and Send never
 * block, and each errno goes through MapSocketError: Send turns EPIPE into tErrEOF and a
 * would-block into tErrBusy. IsAcceptedConnection and CutAcceptedConnection check a descriptor
 * owned elsewhere by its local port and its peer before shutting it down.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fd_wait.h"

namespace gv::platform {
namespace {

// The one place where socket errno values become tErr.
tErr MapSocketError(int error) {
  // Any errno not listed below becomes tErrIO.
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return tErrNotReady;
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ETIMEDOUT:
    case ENOTCONN:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return tErrConnection;
    default:
      return tErrIO;
  }
}

class PosixTcpSocket final : public TcpSocket {
 public:
  explicit PosixTcpSocket(int fd) : fd_(fd) {}
  ~PosixTcpSocket() override { ::close(fd_); }

  int Descriptor() const override { return fd_; }
  PosixTcpSocket(const PosixTcpSocket&) = delete;
  PosixTcpSocket& operator=(const PosixTcpSocket&) = delete;

  tErr WaitReadable(u32 timeout_ms, const WaitCancel& cancel) override {
    return WaitForFd(fd_, POLLIN, timeout_ms, cancel);
  }
  tErr WaitWritable(u32 timeout_ms, const WaitCancel& cancel) override {
    return WaitForFd(fd_, POLLOUT, timeout_ms, cancel);
  }

  tErr Receive(u8* buffer, u32 size, u32* received) override {
    *received = 0;
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
      if (got > 0) {
        *received = static_cast<u32>(got);
        return tErrNone;
      }
      // recv returns 0 both for a closed peer and for a zero-length buffer, so size 0 gives
      // tErrNone with nothing received instead of tErrEOF.
      if (got == 0) return size == 0 ? tErrNone : tErrEOF;
      if (errno != EINTR) return MapSocketError(errno);
    }
  }

  tErr Send(const u8* buffer, u32 size, u32* sent) override {
    *sent = 0;
    for (;;) {
      const ssize_t put = ::send(fd_, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put >= 0) {
        *sent = static_cast<u32>(put);
        return tErrNone;
      }
      if (errno == EINTR) continue;
      // The kernel reports a reset once, as ECONNRESET, to whichever call
      // comes first; EPIPE only says the connection is over, and is what a
      // peer's close followed by a refusal of our bytes gives.
      if (errno == EPIPE) return tErrEOF;
      const tErr error = MapSocketError(errno);
      // MapSocketError turns EAGAIN into tErrNotReady, and Send reports that as tErrBusy.
      return error == tErrNotReady ? tErrBusy : error;
    }
  }

 private:
  const int fd_;
};

// No Nagle delay, lingering 0 (a close resets at once).
bool ConfigureConnected(int fd) {
  const int on = 1;
  const linger no_linger{1, 0};
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger) == 0;
}

}  // namespace

tErr ConnectTcp(u32 address, u16 port, u32 timeout_ms, std::unique_ptr<TcpSocket>* socket,
                const WaitCancel& cancel) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return tErrIO;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  tErr result = tErrNone;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    // A connect interrupted by a signal still goes on in the background, so it is waited for in
    // the same way as EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR) {
      result = WaitForFd(fd, POLLOUT, timeout_ms, cancel);
      if (result == tErrNotReady) {
        result = tErrConnection;  // the connection did not complete in time
      } else if (result == tErrNone) {
        // Writability only says the connect finished. SO_ERROR says how it finished: a refused
        // peer leaves ECONNREFUSED here, which maps to tErrConnection.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
          result = tErrIO;
        } else if (pending != 0) {
          result = MapSocketError(pending);
        }
      }
    } else {
      result = MapSocketError(errno);
    }
    // A not-ready result from connect itself cannot be retried by the caller, so it becomes
    // tErrIO. A tErrCancel from the wait passes through unchanged.
    if (result == tErrNotReady) result = tErrIO;
  }
  if (result == tErrNone && !ConfigureConnected(fd)) result = tErrIO;
  // On every failure path the descriptor is closed here and `*socket` is not touched.
  if (result != tErrNone) {
    ::close(fd);
    return result;
  }
  *socket = std::make_unique<PosixTcpSocket>(fd);
  return tErrNone;
}

bool IsAcceptedConnection(int fd, u16 localPort) {
  if (fd < 0) return false;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) {
    return false;
  }
  sockaddr_in peer{};
  size = sizeof peer;
  // getpeername succeeds only on a connected socket. A listener, or an unconnected socket bound to
  // the same port, therefore fails the check.
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

bool CutAcceptedConnection(int fd, u16 localPort) {
  // shutdown ends the connection without closing the descriptor, which another owner still holds.
  return IsAcceptedConnection(fd, localPort) && shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace gv::platform
