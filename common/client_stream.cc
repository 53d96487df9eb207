// The device-sharing client stream: a byte stream whose writes go to a sharing
// server as one ZeroMQ frame per packet and whose reads deliver the frames the
// server sends, byte by byte. The threads of the link use the connection to
// the server themselves, one at a time under a lock, so a request and its
// answer cross no other thread of this process: a caller's put sends on the
// caller's thread, and a caller waiting for its answer reads it itself (the
// link's read role, see link_engine.h) while the reader thread waits behind
// the closed read gate.
//
// The socket's descriptor tells of a change only once, and any use of the
// socket (a send, a receive, a look at its events) may take that notice
// while frames wait. So exactly one thread at a time is the one that notices
// frames (a caller that reads while the gate is closed, else the reader
// thread), and it looks at the socket's events before it waits, under the
// lock; every other use of the socket is followed, under the same lock, by a
// look at the events, and frames that wait wake that thread with its own
// wake. A caller that gives reading back looks once more and wakes the reader
// thread when frames wait.
//
// A stream lives for one connection to one server of one device. Its first
// message asks the server which device it serves, and nothing the server
// sends is read, and nothing is sent to it, until the answer names the
// device the stream expects (the first one named, or the one its link
// reached before it was made anew). A connection that ends (ZeroMQ's
// heartbeats end one whose server stopped answering), a second connection,
// another device, or no name in time break the stream for good: its reads
// and writes report tErrConnection from then on.
#include "common/client_stream.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/link_engine.h"
#include "common/sdk_trace.h"
#include "common/stream_signals.h"
#include "common/zmq_support.h"
#include "gridvault/tStreamTransports.h"
#include "platform/fd_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 kClientCheck = 0xC11E;
constexpr u32 kWriteDeadlineMs = 1000;   // for a whole write
constexpr u32 kMaxReadWaitMs = 1000;
constexpr int kMaxServerMessage = 8192;  // a server sends at most 4095 bytes a frame
constexpr int kFrontendLingerMs = 200;   // frames already handed over still leave on close
constexpr u32 kDebug = 0x20;
constexpr long kRoomPollMs = 5;          // a writer waiting for room looks again this often
// The server's heartbeats: a ping after this long without traffic, and the
// connection ends when nothing comes back within the time-out. The server
// drops the connection when it hears nothing from the client for the TTL.
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;
constexpr int kHeartbeatTtlMs = 6000;
// A first connection that failed is tried again after this long; a later one
// never is (the stream breaks when its connection ends).
constexpr int kReconnectMs = 1000;
// A server that has not named its device this long after the stream was
// made is not reached.
constexpr u32 kConfirmMs = 5000;
constexpr int kConnectionEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                                  ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                  ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                  ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

struct ClientContext {
  u32 check = kClientCheck;
  // The connection to the server, used by the link's reader and writer
  // threads in turn, under socketLock, without a task between them and it.
  zsock_t* frontend = nullptr;
  zsock_t* monitor = nullptr;  // the frontend's connection events
  std::string endpoint;
  std::mutex socketLock;
  int frontendFd = -1;  // readable when the socket's state may have changed
  int monitorFd = -1;   // the same for the connection events
  gv::platform::DescriptorSet waitSet;  // both descriptors, for the read gate
  bool watchedAsOne = false;            // both are in waitSet
  // The connection's state, under socketLock; `broken` is also read
  // without it.
  bool handshaken = false;
  bool confirmed = false;
  std::atomic<bool> broken{false};
  std::atomic<u64> device{0};  // the device expected; 0: the first one named
  gv::platform::EventFd settled;  // signalled once confirmed or broken, for writers
  Clock::time_point confirmBy;
  // The frame being read: the link's reader thread only.
  zmq_msg_t current;
  bool hasCurrent = false;
  size_t position = 0;
  // Read wait, wakes, stops and read gate of the link that drives the
  // stream. The gate is opened and closed under socketLock.
  gv::StreamSignals signals{0};
};

ClientContext* Context(void* ref) {
  auto* c = static_cast<ClientContext*>(ref);
  return c != nullptr && c->check == kClientCheck ? c : nullptr;
}

// Adds the descriptors of `cancel` to `items` from `first` on; returns the
// number of items.
int AddCancel(zmq_pollitem_t* items, int first, const gv::platform::WaitCancel& cancel) {
  int count = first;
  for (int fd : cancel.fds) {
    if (fd >= 0) items[count++] = {nullptr, fd, ZMQ_POLLIN, 0};
  }
  return count;
}

// Milliseconds until `when`, at least 0.
long MsUntil(Clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// Ends the connection for good. socketLock held.
void Break(ClientContext* c, const char* why) {
  if (c->broken.load()) return;
  gv::SdkTrace(kDebug, "client: connection to the server lost: %s\n", why);
  c->broken = true;
  c->settled.Signal();
  c->signals.WakeReader();  // a read that waits reports the end
  zmq_disconnect(zsock_resolve(c->frontend), c->endpoint.c_str());
}

// Takes the connection events that wait. A receive that finds none leaves
// the descriptor to signal the next. socketLock held.
void TakeEvents(ClientContext* c) {
  void* monitor = zsock_resolve(c->monitor);
  zmq_msg_t part;
  zmq_msg_init(&part);
  for (;;) {
    if (zmq_msg_recv(&part, monitor, ZMQ_DONTWAIT) < 0) break;
    u16 event = 0;
    if (zmq_msg_size(&part) >= sizeof event) std::memcpy(&event, zmq_msg_data(&part), sizeof event);
    while (zmq_msg_more(&part) && zmq_msg_recv(&part, monitor, 0) >= 0) {
    }
    if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
      if (c->handshaken) Break(c, "connected again");
      c->handshaken = true;
    } else if (event == ZMQ_EVENT_DISCONNECTED) {
      Break(c, "disconnected");
    } else if (event != 0) {
      Break(c, "handshake failed");
    }
  }
  zmq_msg_close(&part);
}

// Takes the rest of a message of several parts, a notice of the server:
// its name confirms the connection or, naming another device, breaks it.
// socketLock held.
void TakeNotice(ClientContext* c, zmq_msg_t* part) {
  void* frontend = zsock_resolve(c->frontend);
  const bool tagged =
      zmq_msg_size(part) == 1 && static_cast<const u8*>(zmq_msg_data(part))[0] == gv::kDeviceNameTag;
  u8 name[gv::kDeviceNameSize] = {};
  int parts = 1;
  bool named = false;
  while (zmq_msg_more(part)) {
    if (zmq_msg_recv(part, frontend, 0) < 0) break;  // the rest of a message is there at once
    ++parts;
    if (parts == 2 && tagged && zmq_msg_size(part) == sizeof name) {
      std::memcpy(name, zmq_msg_data(part), sizeof name);
      named = true;
    }
  }
  if (!named || parts != 2) return;  // a notice this stream does not know
  const u64 got = gv::UnpackDeviceName(name);
  u64 expected = 0;
  if (!c->device.compare_exchange_strong(expected, got) && expected != got) {
    gv::SdkTrace(kDebug, "client: the server serves another device (%llx, not %llx)\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected));
    Break(c, "another device");
    return;
  }
  c->confirmed = true;
  c->settled.Signal();
}

enum class Take { kNone, kFrame, kFailed, kBroken };

// Takes what the server sent without waiting: notices are handled, and the
// next frame for the reader goes to c->current (unless `confirmOnly`). The
// connection events are taken whenever nothing waits on the connection,
// before anyone waits, and a connection that ended is reported then. (A
// new connection after it would come only after the reconnect interval,
// long after a waiting reader took its end.) socketLock held.
Take TakeFrame(ClientContext* c, bool confirmOnly) {
  void* frontend = zsock_resolve(c->frontend);
  zmq_msg_t part;
  zmq_msg_init(&part);
  Take result = Take::kNone;
  for (;;) {
    if (c->broken.load()) {
      result = Take::kBroken;
      break;
    }
    if (confirmOnly && c->confirmed) break;
    // A receive that finds nothing leaves the descriptor to signal the next
    // frame.
    if (zmq_msg_recv(&part, frontend, ZMQ_DONTWAIT) < 0) {
      if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) {
        result = Take::kFailed;
        break;
      }
      TakeEvents(c);
      if (c->broken.load()) {
        result = Take::kBroken;
      } else if (!c->confirmed && Clock::now() >= c->confirmBy) {
        Break(c, "the server did not name its device");
        result = Take::kBroken;
      }
      break;
    }
    if (zmq_msg_more(&part)) {
      TakeNotice(c, &part);
      continue;
    }
    if (!c->confirmed) {
      Break(c, "the server did not name its device first");
      result = Take::kBroken;
      break;
    }
    zmq_msg_move(&c->current, &part);
    result = Take::kFrame;
    break;
  }
  zmq_msg_close(&part);
  return result;
}

tErr ClientRead(u8* byte, void* ref) {
  ClientContext* c = Context(ref);
  if (c == nullptr || byte == nullptr) return tErrParam;
  if (!c->hasCurrent) {
    const u32 waitMs = c->signals.read_wait_ms();
    const bool forever = waitMs == gvStreamWaitForever;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : waitMs);
    for (;;) {
      if (c->signals.reads_stopped()) return tErrNotReady;
      Take taken;
      bool confirmed;
      {
        std::lock_guard<std::mutex> lock(c->socketLock);
        taken = TakeFrame(c, false);
        confirmed = c->confirmed;
      }
      if (taken == Take::kBroken) return tErrConnection;
      if (taken == Take::kFailed) return tErrIO;
      if (taken == Take::kFrame) {
        // An empty frame is the server's word that its device is gone: the
        // link drops out of "running" and its waiting requests end at once.
        if (zmq_msg_size(&c->current) == 0) return tErrConnection;
        c->hasCurrent = true;
        c->position = 0;
        break;
      }
      long left = -1;
      if (!forever) {
        left = MsUntil(deadline);
        if (left <= 0) return tErrNotReady;
      }
      // A server that does not name its device in time is reported then.
      if (!confirmed) {
        const long toConfirm = MsUntil(c->confirmBy) + 1;
        left = left < 0 ? toConfirm : std::min(left, toConfirm);
      }
      const gv::platform::WaitCancel cancel = c->signals.ReadCancel();
      bool cancelled = false;
      if (c->watchedAsOne) {
        // One poll of the set (zmq_poll would poll twice).
        cancelled = gv::platform::WaitForFd(c->waitSet.fd(), POLLIN,
                                            left < 0 ? gv::platform::kWaitForever
                                                     : static_cast<u32>(left),
                                            cancel) == tErrCancel;
      } else {
        zmq_pollitem_t items[4] = {{nullptr, c->frontendFd, ZMQ_POLLIN, 0},
                                   {nullptr, c->monitorFd, ZMQ_POLLIN, 0}};
        const int count = AddCancel(items, 2, cancel);
        zmq_poll(items, count, left);
        for (int i = 2; i < count; ++i) cancelled = cancelled || (items[i].revents & ZMQ_POLLIN);
      }
      raiseConsoleInterrupt();
      if (cancelled) {
        c->signals.TakeWake(cancel);  // a wake ends this wait only; a stop stays
        return tErrNotReady;
      }
    }
  }
  const u8* data = static_cast<const u8*>(zmq_msg_data(&c->current));
  *byte = data[c->position++];
  if (c->position >= zmq_msg_size(&c->current)) {
    zmq_msg_close(&c->current);
    zmq_msg_init(&c->current);
    c->hasCurrent = false;
  }
  return tErrNone;
}

tErr ClientPut(const u8*, void*) { return tErrUnimplemented; }

// Sends one frame to the server, waiting for room, and for the server to
// name its device, until `deadline`.
tErr SendFrame(ClientContext* c, const u8* bytes, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (c->signals.writes_stopped()) return tErrCancel;
    int sent = -1;
    int error = 0;
    bool confirmed = false;
    {
      std::lock_guard<std::mutex> lock(c->socketLock);
      const bool failed = !c->confirmed && TakeFrame(c, true) == Take::kFailed;
      confirmed = c->confirmed;
      if (confirmed && !failed && !c->broken.load()) {
        sent = zmq_send(zsock_resolve(c->frontend), bytes, size, ZMQ_DONTWAIT);
        error = zmq_errno();
      }
      if (failed) return tErrIO;
      if (c->broken.load()) return tErrConnection;
      // The send (or the look for the server's name) may have taken the
      // notice of what came meanwhile, so no wait on the socket's descriptor
      // would end for it. The server's name, still awaited here, is taken at
      // once; frames for the thread that reads wake it to look.
      if ((gv::SocketEvents(c->frontend) & ZMQ_POLLIN) != 0) {
        if (!confirmed) continue;
        c->signals.WakeWhoReads();
      }
    }
    if (sent >= 0) return tErrNone;
    if (confirmed && error != EAGAIN && error != EINTR) return tErrIO;
    const long left = MsUntil(deadline);
    if (left <= 0) {
      gv::SdkTrace(kDebug, "--Client send error outgoing->frontend: %d\n", error);
      return tErrBusy;
    }
    // No room (the server is not reading): look again after a short wait.
    // No name yet: wait for it, or for another thread to take it.
    zmq_pollitem_t items[5] = {{nullptr, c->frontendFd, ZMQ_POLLIN, 0},
                               {nullptr, c->monitorFd, ZMQ_POLLIN, 0},
                               {nullptr, c->settled.fd(), ZMQ_POLLIN, 0}};
    const int first = confirmed ? 3 : 0;
    const int count = AddCancel(items, 3, c->signals.WriteCancel());
    zmq_poll(items + first, count - first, confirmed ? std::min(left, kRoomPollMs) : left);
  }
}

// Sends every packet of `buffer` as a frame (one message) of its own, within
// one deadline; the buffer must hold whole packet frames only (tErrPacket
// otherwise, and nothing is sent). `*sent` counts the bytes of the frames
// that went.
tErr ClientWriteFrames(const u8* buffer, u32 count, u32* sent, void* ref) {
  *sent = 0;
  ClientContext* c = Context(ref);
  if (c == nullptr || (buffer == nullptr && count != 0)) return tErrParam;
  for (u32 at = 0; at < count;) {
    if (count - at < 2 || buffer[at + 1] > TPACKET_MAX_DATA ||
        count - at < static_cast<u32>(buffer[at + 1]) + 2) {
      return tErrPacket;
    }
    at += static_cast<u32>(buffer[at + 1]) + 2;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteDeadlineMs);
  for (u32 at = 0; at < count;) {
    const u32 size = static_cast<u32>(buffer[at + 1]) + 2;
    const tErr err = SendFrame(c, buffer + at, size, deadline);
    if (err != tErrNone) return err;
    at += size;
    *sent = at;
  }
  return tErrNone;
}

tErr ClientWrite(const u8* buffer, u32 count, void* ref) {
  u32 sent = 0;
  return ClientWriteFrames(buffer, count, &sent, ref);
}

tErr ClientWait(u32 milliseconds, void* ref) {
  ClientContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  c->signals.set_read_wait_ms(milliseconds > kMaxReadWaitMs ? kMaxReadWaitMs : milliseconds);
  return tErrNone;
}

// The reader thread's wait, without taking anything, until the server sent
// something or the connection needs a get (it broke, or the server's name is
// overdue). While a caller reads, the socket is the caller's to look at (a
// look here could take the notice it waits for): the reader thread waits
// behind the closed gate until the caller gives reading back.
tErr AwaitReadable(ClientContext* c, u32 ms) {
  bool confirmed;
  {
    std::lock_guard<std::mutex> lock(c->socketLock);
    confirmed = c->confirmed;
    if (!c->signals.callers_read()) {
      TakeEvents(c);
      if (c->broken.load()) return tErrNone;
      if (!confirmed && Clock::now() >= c->confirmBy) return tErrNone;
      // The look leaves the descriptor to signal the next frame.
      if ((gv::SocketEvents(c->frontend) & ZMQ_POLLIN) != 0) return tErrNone;
    }
  }
  if (!confirmed) ms = std::min<u32>(ms, static_cast<u32>(MsUntil(c->confirmBy) + 1));
  const tErr waited = c->signals.AwaitGate(ms);
  if (waited == tErrNotReady && !confirmed && Clock::now() >= c->confirmBy) return tErrNone;
  return waited;
}

// The link's controls: read wait without a cap, wakes, stops, and reads by
// callers (the frontend's and the events' descriptors behind one gate).
tErr ClientControl(u32 op, u32 value, void* ref) {
  ClientContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  switch (op) {
    case gvStreamAwaitReadable:
      if (!c->signals.has_gate()) return tErrMode;
      return AwaitReadable(c, value);
    case gvStreamHasBuffered:
      if (!c->signals.has_gate()) return tErrMode;
      return c->hasCurrent ? tErrNone : tErrNotReady;
    case gvStreamGateReads: {
      if (!c->signals.has_gate()) return tErrMode;
      std::lock_guard<std::mutex> lock(c->socketLock);
      const tErr err = c->signals.Control(op, value);
      // A caller that read may have taken the notice of frames that still
      // wait: the reader thread, whose turn it is now, is woken to read them.
      if (value != 0 && (gv::SocketEvents(c->frontend) & ZMQ_POLLIN) != 0) {
        c->signals.WakeWhoReads();
      }
      return err;
    }
    default:
      return c->signals.Control(op, value);
  }
}

void Release(ClientContext* c) {
  c->signals.WatchForReads(-1);
  if (c->frontend != nullptr && c->monitor != nullptr) {
    zmq_socket_monitor(zsock_resolve(c->frontend), nullptr, 0);
  }
  zsock_destroy(&c->monitor);
  zsock_destroy(&c->frontend);
  zmq_msg_close(&c->current);
  c->check = 0;
  delete c;
}

tErr ClientDelete(void* ref) {
  ClientContext* c = Context(ref);
  if (c == nullptr) return tErrIO;
  gv::SdkTrace(kDebug, "Client delete: start\n");
  Release(c);
  gv::SdkTrace(kDebug, "Client delete: end\n");
  return tErrNone;
}

zsock_t* NewSocket(int type) {
  zsock_t* socket = zsock_new(type);
  if (socket != nullptr) zsock_set_linger(socket, 0);
  return socket;
}

tErr Build(ClientContext* c, u32 address, u16 port) {
  c->frontend = NewSocket(ZMQ_DEALER);
  if (c->frontend == nullptr) return tErrMemory;
  zsock_set_maxmsgsize(c->frontend, kMaxServerMessage);
  zsock_set_linger(c->frontend, kFrontendLingerMs);
  zsock_set_heartbeat_ivl(c->frontend, kHeartbeatIntervalMs);
  zsock_set_heartbeat_timeout(c->frontend, kHeartbeatTimeoutMs);
  zsock_set_heartbeat_ttl(c->frontend, kHeartbeatTtlMs);
  // No limit on frames received and not yet read: at a limit, ZeroMQ would
  // stop reading the connection, the server's heartbeat answers would wait
  // behind the frames, and a reader that stalls longer than the heartbeat
  // time-out (a long callback) would lose the connection, or the library
  // would abort on taking the stopped connection up again. What waits is
  // bounded by what the server sends meanwhile.
  zsock_set_rcvhwm(c->frontend, 0);
  zsock_set_reconnect_ivl(c->frontend, kReconnectMs);
  c->frontendFd = gv::SocketDescriptor(c->frontend);
  if (c->frontendFd < 0) return tErrResource;
  const std::string events = gv::UniqueInprocEndpoint("client-events");
  if (zmq_socket_monitor(zsock_resolve(c->frontend), events.c_str(), kConnectionEvents) != 0) {
    return tErrResource;
  }
  c->monitor = NewSocket(ZMQ_PAIR);
  if (c->monitor == nullptr) return tErrMemory;
  if (zsock_connect(c->monitor, "%s", events.c_str()) != 0) return tErrResource;
  c->monitorFd = gv::SocketDescriptor(c->monitor);
  if (c->monitorFd < 0) return tErrResource;
  in_addr in{};
  in.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return tErrParam;
  gv::SdkTrace(kDebug, "tStream_CreateClient address: %s\n", text);
  c->endpoint = std::string("tcp://") + text + ":" + std::to_string(port);
  c->confirmBy = Clock::now() + std::chrono::milliseconds(kConfirmMs);
  if (zsock_connect(c->frontend, "%s", c->endpoint.c_str()) != 0) {
    gv::SdkTrace(kDebug, "Error connecting to socket: %d(rc)\n", zmq_errno());
    return tErrConnection;
  }
  // The first message of the connection asks which device the server serves.
  if (zmq_send(zsock_resolve(c->frontend), "", 0, ZMQ_DONTWAIT) != 0) return tErrConnection;
  // Callers may read the stream when both descriptors can be watched as one.
  if (c->waitSet.Add(c->frontendFd) && c->waitSet.Add(c->monitorFd)) {
    c->watchedAsOne = true;
    try {
      c->signals.MakeGate();
      c->signals.WatchForReads(c->waitSet.fd());
    } catch (const std::bad_alloc&) {
      // Without a gate only the link's reader thread reads the stream.
    }
  }
  return tErrNone;
}

}  // namespace

namespace gv {

u64 ClientStreamDevice(tStream* stream) {
  ClientContext* c = Context(gvStream_ContextOf(stream, ClientRead));
  return c != nullptr ? c->device.load() : 0;
}

void ClientStreamExpectDevice(tStream* stream, u64 device) {
  ClientContext* c = Context(gvStream_ContextOf(stream, ClientRead));
  if (c == nullptr || device == 0) return;
  std::lock_guard<std::mutex> lock(c->socketLock);
  u64 expected = 0;
  if (!c->device.compare_exchange_strong(expected, device) && expected != device) {
    Break(c, "another device");
  }
}

}  // namespace gv

tErr tStream_CreateClient(u32 address, u16 port, tStream** stream) {
  if (stream == nullptr) return tErrParam;
  *stream = nullptr;
  if (port == 0) return tErrConnection;  // no server can listen there
  gv::ZmqSetUp();
  gv::SetClientStreamMaker(tStream_CreateClient);
  std::unique_lock<std::mutex> creating(gv::ZmqCreationMutex());
  if (!gv::ZmqDescriptorsFree(gv::kClientStreamDescriptors)) {
    gv::SdkTrace(kDebug, "client: too few free descriptors\n");
    return tErrResource;
  }
  auto* c = new (std::nothrow) ClientContext;
  if (c == nullptr) return tErrMemory;
  zmq_msg_init(&c->current);
  const tErr err = Build(c, address, port);
  creating.unlock();
  if (err != tErrNone) {
    Release(c);
    return err;
  }
  tStream* made = tStream_Create(ClientRead, ClientPut, ClientWrite, ClientDelete, c);
  if (made == nullptr) {
    Release(c);
    return tErrResource;
  }
  tStream_SetWaitProc(made, ClientWait);
  gvStream_SetControlProc(made, ClientControl);
  // The link learns which frames of a failed write went, and sends only the
  // others again.
  gvStream_SetWriteSomeProc(made, ClientWriteFrames);
  *stream = made;
  return tErrNone;
}
