// TCP client sockets of the Linux layer (IPv4). errno never leaves this layer:
// every result is a tErr.
#ifndef GRIDVAULT_PLATFORM_SOCKET_H
#define GRIDVAULT_PLATFORM_SOCKET_H

#include <memory>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"
#include "platform/fd_wait.h"

namespace gv::platform {

// One connected, non-blocking TCP socket (close-on-exec, no Nagle delay,
// lingering 0 so closing resets the connection at once). Closed by the
// destructor. One thread may receive while another sends; everything else
// (destruction included) must not overlap another call.
class TcpSocket {
 public:
  virtual ~TcpSocket() = default;

  // Waits at most `timeout_ms` (kWaitForever: no limit) for bytes to read or
  // for the connection to end. tErrNone when Receive will not block,
  // tErrNotReady when the time passed, tErrCancel when a descriptor of
  // `cancel` was signalled, tErrIO when the wait itself failed.
  virtual tErr WaitReadable(u32 timeout_ms, const WaitCancel& cancel = WaitCancel{}) = 0;

  // Waits at most `timeout_ms` for room to send. tErrNone, tErrNotReady on
  // time-out, tErrCancel when `cancel` was signalled, tErrIO when the wait
  // failed.
  virtual tErr WaitWritable(u32 timeout_ms, const WaitCancel& cancel = WaitCancel{}) = 0;

  // Takes up to `size` bytes without blocking. tErrNone with `*received` > 0;
  // tErrNotReady when nothing is there now; tErrEOF when the peer closed the
  // connection; tErrConnection when it was reset, aborted or timed out;
  // tErrIO for any other failure.
  virtual tErr Receive(u8* buffer, u32 size, u32* received) = 0;

  // Sends up to `size` bytes without blocking and without SIGPIPE. tErrNone
  // with `*sent` (possibly fewer than `size`); tErrBusy when no byte could go
  // now; tErrConnection when the connection was reset, aborted or is not
  // connected; tErrEOF when it can take nothing more without a reset being
  // seen here (the peer closed it first and then refused what came after, or
  // another thread already took the reset's error); tErrIO for any other
  // failure.
  virtual tErr Send(const u8* buffer, u32 size, u32* sent) = 0;

  // The socket's descriptor, for a ReadyGate to watch; valid while the
  // socket lives.
  virtual int Descriptor() const = 0;
};

// Connects to `address` (IPv4, network byte order) and `port` (host order),
// waiting at most `timeout_ms`. tErrNone and `*socket` set on success;
// tErrConnection when the peer refused, reset or the wait timed out; tErrIO
// for any other failure (`*socket` untouched then); tErrCancel when a
// descriptor of `cancel` was signalled first. Blocks the calling thread for at
// most `timeout_ms`.
tErr ConnectTcp(u32 address, u16 port, u32 timeout_ms, std::unique_ptr<TcpSocket>* socket,
                const WaitCancel& cancel = WaitCancel{});

// Whether descriptor `fd` is a connected TCP socket whose local port is
// `localPort` (a connection that a listener of this process on that port
// accepted). Any thread.
bool IsAcceptedConnection(int fd, u16 localPort);

// Ends the TCP connection on descriptor `fd`, which a listener of this
// process on `localPort` accepted (another library owns the descriptor and
// closes it when it sees the end): only when `fd` is such a connection (a
// connected TCP socket whose local port is `localPort`), so a descriptor
// that was closed and reused meanwhile is left alone. True when it was
// ended. Any thread.
bool CutAcceptedConnection(int fd, u16 localPort);

}  // namespace gv::platform

#endif
