// The TCP transport: a tStream over a TCP client connection to a device.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/sdk_trace.h"
#include "gridvault/tStreamTransports.h"
#include "platform/socket.h"

namespace gv {
namespace {

constexpr u16 kSocketCheck = 0xDEAD;
constexpr u32 kConnectTimeoutMs = 5000;
// A reconnect runs on a link's reader or writer thread, whose blocking calls
// must end within about a second so a stop is always seen; a reconnect that
// does not make it in time is tried again by the next read or write.
constexpr u32 kReconnectTimeoutMs = 1000;
constexpr u32 kMaxReadWaitMs = 1000;
// A write gives up when no byte could be sent for this long (10 tries, 60 ms apart).
constexpr auto kWriteStallLimit = std::chrono::milliseconds(600);
constexpr u32 kWriteWaitStepMs = 60;
constexpr u32 kReceiveBufferSize = 512;

enum class Connection : u32 {
  kUp,      // the socket is usable
  kReset,   // the peer reset it; the next read or write connects anew
  kClosed,  // the peer closed it; nothing more will come
};

// Owned by the stream. The reader and the writer use the socket at the same
// time under the shared side of `lock`; replacing the socket takes the
// exclusive side, so a reconnect never closes a socket under the other thread.
struct SocketContext {
  u16 port = 0;
  u32 address = 0;  // network byte order
  std::shared_mutex lock;
  std::unique_ptr<platform::TcpSocket> socket;  // guarded by `lock`
  std::atomic<Connection> connection{Connection::kUp};
  std::atomic<u32> read_wait_ms{0};
  u16 check = kSocketCheck;

  // Bytes received and not yet delivered: the reader thread's alone.
  u8 receive[kReceiveBufferSize] = {};
  u32 receive_count = 0;
  u32 receive_position = 0;
};

SocketContext* Context(void* ref) {
  auto* context = static_cast<SocketContext*>(ref);
  return context != nullptr && context->check == kSocketCheck ? context : nullptr;
}

// Connects the context's socket anew unless the other thread already did.
// Called without the lock held.
tErr Reconnect(SocketContext* c) {
  std::unique_lock guard(c->lock);
  if (c->connection.load() == Connection::kUp && c->socket) return tErrNone;
  c->socket.reset();
  std::unique_ptr<platform::TcpSocket> fresh;
  const tErr error = platform::ConnectTcp(c->address, c->port, kReconnectTimeoutMs, &fresh);
  SdkTrace(0x01, "socket stream: reconnect to port %u: %d\n", c->port, static_cast<int>(error));
  if (error != tErrNone) return error;
  c->socket = std::move(fresh);
  c->connection.store(Connection::kUp);
  return tErrNone;
}

// Makes sure a usable socket is there before an operation: tErrNone, or the
// error the operation returns.
tErr EnsureConnected(SocketContext* c) {
  switch (c->connection.load()) {
    case Connection::kUp:
      return tErrNone;
    case Connection::kClosed:
      return tErrConnection;
    case Connection::kReset:
      break;
  }
  const tErr error = Reconnect(c);
  return error == tErrNone ? tErrNone : tErrConnection;
}

// Records how the connection ended; returns the error the caller reports.
// Called with the shared lock held, so no reconnect runs meanwhile. Only the
// first sign counts: once a reset was reported to one thread, the other may
// read an end of stream from the same socket, which is no orderly close.
tErr ConnectionLost(SocketContext* c, tErr error) {
  if (error != tErrEOF && error != tErrConnection) return error;
  Connection up = Connection::kUp;
  const Connection now = error == tErrEOF ? Connection::kClosed : Connection::kReset;
  if (c->connection.compare_exchange_strong(up, now)) {
    SdkTrace(0x01, "socket stream: port %u %s by the device\n", c->port,
             now == Connection::kClosed ? "closed" : "reset");
  }
  return tErrConnection;
}

tErr _socketRead(u8* byte, void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr || byte == nullptr) return tErrParam;
  if (c->receive_position < c->receive_count) {
    *byte = c->receive[c->receive_position++];
    return tErrNone;
  }
  tErr error = EnsureConnected(c);
  if (error != tErrNone) return error;

  std::shared_lock guard(c->lock);
  if (!c->socket) return tErrConnection;
  const u32 wait = c->read_wait_ms.load();
  if (wait > 0) {
    error = c->socket->WaitReadable(wait);
    if (error != tErrNone) return error;  // tErrNotReady: nothing within the read time
  }
  u32 received = 0;
  error = c->socket->Receive(c->receive, kReceiveBufferSize, &received);
  if (error == tErrNotReady) return tErrNotReady;
  if (error != tErrNone) return ConnectionLost(c, error);
  c->receive_count = received;
  c->receive_position = 1;
  *byte = c->receive[0];
  return tErrNone;
}

tErr _socketWrite(const u8* buffer, u32 count, void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  if (count == 0) return tErrNone;
  if (buffer == nullptr) return tErrParam;
  tErr error = EnsureConnected(c);
  if (error != tErrNone) return error;

  std::shared_lock guard(c->lock);
  if (!c->socket) return tErrConnection;
  auto last_progress = std::chrono::steady_clock::now();
  while (count > 0) {
    u32 sent = 0;
    error = c->socket->Send(buffer, count, &sent);
    if (error == tErrNone && sent > 0) {
      buffer += sent;
      count -= sent;
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (error != tErrNone && error != tErrBusy) return ConnectionLost(c, error);
    if (std::chrono::steady_clock::now() - last_progress >= kWriteStallLimit) return tErrBusy;
    error = c->socket->WaitWritable(kWriteWaitStepMs);
    if (error == tErrIO) return tErrIO;
  }
  return tErrNone;
}

tErr _socketPut(const u8* byte, void* ref) { return _socketWrite(byte, 1, ref); }

tErr _socketDelete(void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrIO;
  {
    std::unique_lock guard(c->lock);
    c->socket.reset();
  }
  c->check = 0;
  delete c;
  return tErrNone;
}

tErr _socketWait(u32 milliseconds, void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrIO;
  c->read_wait_ms.store(milliseconds > kMaxReadWaitMs ? kMaxReadWaitMs : milliseconds);
  return tErrNone;
}

}  // namespace
}  // namespace gv

tErr tStream_CreateSocket(u32 address, u16 port, tStream** stream) {
  if (stream == nullptr) return tErrResource;
  *stream = nullptr;
  auto* c = new (std::nothrow) gv::SocketContext;
  if (c == nullptr) return tErrResource;
  c->address = address;
  c->port = port;
  const tErr error = gv::platform::ConnectTcp(address, port, gv::kConnectTimeoutMs, &c->socket);
  if (error != tErrNone) {
    gv::SdkTrace(0x01, "socket stream: connect to port %u: %d\n", port, static_cast<int>(error));
    c->check = 0;
    delete c;
    return tErrResource;
  }
  tStream* made = tStream_Create(gv::_socketRead, gv::_socketPut, gv::_socketWrite,
                                 gv::_socketDelete, c);
  if (made == nullptr) {
    gv::_socketDelete(c);
    return tErrResource;
  }
  tStream_SetWaitProc(made, gv::_socketWait);
  *stream = made;
  return tErrNone;
}
