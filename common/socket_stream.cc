// The TCP transport: a tStream over a TCP client connection to a device.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/sdk_trace.h"
#include "common/stream_signals.h"
#include "gridvault/tStreamTransports.h"
#include "platform/socket.h"

namespace gv {
namespace {

constexpr u16 kSocketCheck = 0xDEAD;
constexpr u32 kConnectTimeoutMs = 5000;
// A reconnect runs on a link's reader or writer thread; one that does not
// make it in time is tried again by the next read or write. A write's
// reconnect shares the write's own deadline.
constexpr u32 kReconnectTimeoutMs = 1000;
constexpr u32 kMaxReadWaitMs = 1000;
// The whole of one write (a reconnect included) ends within this.
constexpr u32 kWriteDeadlineMs = 1000;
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
  // Connected anew since the link last took the news (gvStreamTakeNewConnection).
  std::atomic<bool> fresh{false};
  StreamSignals signals{0};
  u16 check = kSocketCheck;

  // Bytes received and not yet delivered: touched only by the thread that
  // reads (one at a time; a link hands reading over under its own lock).
  u8 receive[kReceiveBufferSize] = {};
  u32 receive_count = 0;
  u32 receive_position = 0;
  // The last receive filled the buffer: more is likely there already.
  bool receive_full = false;
};

SocketContext* Context(void* ref) {
  auto* context = static_cast<SocketContext*>(ref);
  return context != nullptr && context->check == kSocketCheck ? context : nullptr;
}

// Connects the context's socket anew unless the other thread already did,
// waiting at most `timeout_ms`; ended early by `cancel`. Called without the
// lock held.
tErr Reconnect(SocketContext* c, u32 timeout_ms, const platform::WaitCancel& cancel) {
  // A reader waiting on the old socket holds the shared lock: wake it.
  c->signals.WakeReader();
  std::unique_lock guard(c->lock);
  if (c->connection.load() == Connection::kUp && c->socket) return tErrNone;
  c->signals.WatchForReads(-1);
  c->socket.reset();
  std::unique_ptr<platform::TcpSocket> fresh;
  const tErr error = platform::ConnectTcp(c->address, c->port, timeout_ms, &fresh, cancel);
  SdkTrace(0x01, "socket stream: reconnect to port %u: %d\n", c->port, static_cast<int>(error));
  if (error != tErrNone) return error;
  c->socket = std::move(fresh);
  c->signals.WatchForReads(c->socket->Descriptor());
  c->fresh.store(true);
  c->connection.store(Connection::kUp);
  return tErrNone;
}

// Makes sure a usable socket is there before an operation: tErrNone, or the
// error the operation returns (tErrCancel when a stop ended the reconnect).
tErr EnsureConnected(SocketContext* c, u32 timeout_ms, const platform::WaitCancel& cancel) {
  switch (c->connection.load()) {
    case Connection::kUp:
      return tErrNone;
    case Connection::kClosed:
      return tErrConnection;
    case Connection::kReset:
      break;
  }
  const tErr error = Reconnect(c, timeout_ms, cancel);
  if (error == tErrCancel) return tErrCancel;
  return error == tErrNone ? tErrNone : tErrConnection;
}

// Records how the connection ended; returns the error the caller reports.
// Called with the shared lock held, so no reconnect runs meanwhile and both
// threads speak of the same socket. The kernel hands a reset's error to one
// call only; the other thread then reads an end of stream (or cannot send)
// from the same socket, which is no orderly close. That thread may record its
// end of stream first, so a reset replaces a recorded close; a close never
// replaces a reset.
tErr ConnectionLost(SocketContext* c, tErr error) {
  if (error != tErrEOF && error != tErrConnection) return error;
  const Connection now = error == tErrEOF ? Connection::kClosed : Connection::kReset;
  Connection was = Connection::kUp;
  bool recorded = c->connection.compare_exchange_strong(was, now);
  if (!recorded && was == Connection::kClosed && now == Connection::kReset) {
    recorded = c->connection.compare_exchange_strong(was, now);
  }
  if (recorded) {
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
  if (c->signals.reads_stopped()) return tErrNotReady;
  // A reconnect wakes the reader itself, so only a stop may cut it short.
  tErr error = EnsureConnected(c, kReconnectTimeoutMs, c->signals.ReadStopOnly());
  if (error == tErrCancel) return tErrNotReady;
  if (error != tErrNone) return error;
  const platform::WaitCancel cancel = c->signals.ReadCancel();

  std::shared_lock guard(c->lock);
  if (!c->socket) return tErrConnection;
  u32 received = 0;
  // After a full buffer more bytes are likely there: take them without a
  // wait. Otherwise (a reply at a time) wait first and spare a receive that
  // would find nothing.
  const u32 wait = c->signals.read_wait_ms();
  error = tErrNotReady;
  if (c->receive_full || wait == 0) {
    error = c->socket->Receive(c->receive, kReceiveBufferSize, &received);
  }
  if (error == tErrNotReady) {
    if (wait == 0) return tErrNotReady;
    error = c->socket->WaitReadable(wait, cancel);
    if (error == tErrCancel) {
      c->signals.TakeWake(cancel);
      return tErrNotReady;
    }
    if (error != tErrNone) return error;  // tErrNotReady: nothing within the read time
    error = c->socket->Receive(c->receive, kReceiveBufferSize, &received);
  }
  if (error == tErrNotReady) return tErrNotReady;
  if (error != tErrNone) return ConnectionLost(c, error);
  c->receive_count = received;
  c->receive_position = 1;
  c->receive_full = received == kReceiveBufferSize;
  *byte = c->receive[0];
  return tErrNone;
}

// Sends `count` bytes within the write deadline; `*sent` counts what went.
// With `finish_started` the deadline holds only until the first byte has
// gone: from then on the write goes on until the buffer is whole, so that no
// frame is left cut (the device would join its first bytes to the next
// frame), ended sooner only by a stop or a failed connection. A stop inside
// a frame drops the connection (the next read or write connects anew), which
// makes the device discard what it got of the frame.
// A link's write (`link_write`) never connects anew, and fails while the
// link has not taken the news of a new connection: the link's reads mend the
// connection, and the link decides what the new one carries first.
tErr SocketWrite(SocketContext* c, const u8* buffer, u32 count, u32* sent_total,
                 bool finish_started, bool link_write) {
  *sent_total = 0;
  if (count == 0) return tErrNone;
  if (buffer == nullptr) return tErrParam;
  if (c->signals.writes_stopped()) return tErrCancel;
  if (link_write && (c->connection.load() != Connection::kUp || c->fresh.load())) {
    return tErrConnection;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteDeadlineMs);
  auto left_ms = [&deadline]() -> u32 {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<u32>(left.count()) : 0;
  };
  const platform::WaitCancel cancel = c->signals.WriteCancel();
  tErr error = EnsureConnected(c, left_ms(), cancel);
  if (error != tErrNone) return error;

  std::shared_lock guard(c->lock);
  if (!c->socket || (link_write && c->fresh.load())) return tErrConnection;
  while (count > 0) {
    u32 sent = 0;
    error = c->socket->Send(buffer, count, &sent);
    if (error == tErrNone && sent > 0) {
      buffer += sent;
      count -= sent;
      *sent_total += sent;
      continue;
    }
    if (error != tErrNone && error != tErrBusy) return ConnectionLost(c, error);
    const bool finishing = finish_started && *sent_total > 0;
    const u32 left = finishing ? platform::kWaitForever : left_ms();
    if (left == 0) return tErrBusy;  // the peer takes too little: a passing stall
    error = c->socket->WaitWritable(left, cancel);
    if (error == tErrIO) return error;
    if (error == tErrCancel) {
      if (finishing) {
        SdkTrace(0x01, "socket stream: port %u: write stopped inside a frame\n", c->port);
        ConnectionLost(c, tErrConnection);
      }
      return error;
    }
  }
  return tErrNone;
}

tErr _socketWrite(const u8* buffer, u32 count, void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  u32 sent = 0;
  return SocketWrite(c, buffer, count, &sent, true, false);
}

// The link's write: gives up at the deadline, telling how much went; the
// link sends the rest first when it writes again.
tErr _socketWriteSome(const u8* buffer, u32 count, u32* sent, void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  return SocketWrite(c, buffer, count, sent, false, true);
}

tErr _socketPut(const u8* byte, void* ref) { return _socketWrite(byte, 1, ref); }

tErr _socketDelete(void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrIO;
  {
    std::unique_lock guard(c->lock);
    c->signals.WatchForReads(-1);
    c->socket.reset();
  }
  c->check = 0;
  delete c;
  return tErrNone;
}

tErr _socketWait(u32 milliseconds, void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrIO;
  c->signals.set_read_wait_ms(milliseconds > kMaxReadWaitMs ? kMaxReadWaitMs : milliseconds);
  return tErrNone;
}

tErr _socketControl(u32 op, u32 value, void* ref) {
  SocketContext* c = Context(ref);
  if (c == nullptr) return tErrIO;
  switch (op) {
    case gvStreamAwaitReadable:
      if (!c->signals.has_gate()) return tErrMode;
      // A connection to mend or report is a get's business at once.
      if (c->connection.load() != Connection::kUp) return tErrNone;
      return c->signals.AwaitGate(value);
    case gvStreamTakeNewConnection:
      return c->fresh.exchange(false) ? tErrNone : tErrNotReady;
    case gvStreamHasBuffered:
      if (!c->signals.has_gate()) return tErrMode;
      return c->receive_position < c->receive_count ? tErrNone : tErrNotReady;
    default:
      return c->signals.Control(op, value);
  }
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
  try {
    c->signals.MakeGate();
  } catch (const std::bad_alloc&) {
    // Without a gate only the link's reader thread reads the stream.
  }
  c->signals.WatchForReads(c->socket->Descriptor());
  tStream* made = tStream_Create(gv::_socketRead, gv::_socketPut, gv::_socketWrite,
                                 gv::_socketDelete, c);
  if (made == nullptr) {
    gv::_socketDelete(c);
    return tErrResource;
  }
  tStream_SetWaitProc(made, gv::_socketWait);
  gvStream_SetControlProc(made, gv::_socketControl);
  gvStream_SetWriteSomeProc(made, gv::_socketWriteSome);
  *stream = made;
  return tErrNone;
}
