// The device-sharing client stream: a byte stream whose writes go to a sharing
// server as one ZeroMQ frame per packet and whose reads deliver the frames the
// server sends, byte by byte. A relay task of its own owns the connection to
// the server; the link's reader and writer threads each use one end of an
// in-process pair, so no socket is ever used by two threads.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <new>

#include "common/link_engine.h"
#include "common/sdk_trace.h"
#include "common/stream_signals.h"
#include "common/zmq_support.h"
#include "gridvault/tStreamTransports.h"

namespace {

constexpr u32 kClientCheck = 0xC11E;
constexpr u32 kWriteDeadlineMs = 1000;   // for a whole write
constexpr u32 kMaxReadWaitMs = 1000;
constexpr int kMaxServerMessage = 8192;  // a server sends at most 4095 bytes a frame
constexpr int kFrontendLingerMs = 200;   // frames already handed over still leave on close
constexpr u32 kDebug = 0x20;

struct ClientContext {
  u32 check = kClientCheck;
  zsock_t* frontend = nullptr;  // relay task
  zsock_t* outWriter = nullptr; // the link's writer thread
  zsock_t* outRelay = nullptr;  // relay task
  zsock_t* inRelay = nullptr;   // relay task
  zsock_t* inReader = nullptr;  // the link's reader thread
  zactor_t* relay = nullptr;
  // The frame being read: reader thread only.
  zmq_msg_t current;
  bool hasCurrent = false;
  size_t position = 0;
  // Read wait, wake and stops of the link that drives the stream.
  gv::StreamSignals signals{0};
  // Set by the relay task as it ends. The end signal travels through
  // ZeroMQ, which the thread sanitizer cannot see; this makes the order of the
  // task's last use of the context and its release visible to it.
  std::atomic<bool> relayEnded{false};
};

ClientContext* Context(void* ref) {
  auto* c = static_cast<ClientContext*>(ref);
  return c != nullptr && c->check == kClientCheck ? c : nullptr;
}

// Moves frames from `from` to `to` until `from` has none or `to` has no room;
// a frame that found no room stays in `held`.
void Pump(zsock_t* from, zsock_t* to, zmq_msg_t* held, bool* holding) {
  for (;;) {
    if (!*holding) {
      if (zmq_msg_recv(held, zsock_resolve(from), ZMQ_DONTWAIT) < 0) return;
      *holding = true;
    }
    if (zmq_msg_send(held, zsock_resolve(to), ZMQ_DONTWAIT) < 0) return;
    *holding = false;
  }
}

void RelayTask(zsock_t* pipe, void* args) {
  ClientContext* c = static_cast<ClientContext*>(args);
  zsock_signal(pipe, 0);
  zmq_msg_t up;
  zmq_msg_t down;
  zmq_msg_init(&up);
  zmq_msg_init(&down);
  bool holdingUp = false;
  bool holdingDown = false;
  for (;;) {
    Pump(c->outRelay, c->frontend, &up, &holdingUp);
    Pump(c->frontend, c->inRelay, &down, &holdingDown);
    zmq_pollitem_t items[4] = {
        {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
        {zsock_resolve(c->frontend), 0,
         static_cast<short>((holdingDown ? 0 : ZMQ_POLLIN) | (holdingUp ? ZMQ_POLLOUT : 0)), 0},
        {zsock_resolve(c->outRelay), 0, static_cast<short>(holdingUp ? 0 : ZMQ_POLLIN), 0},
        {zsock_resolve(c->inRelay), 0, static_cast<short>(holdingDown ? ZMQ_POLLOUT : 0), 0}};
    const int ready = zmq_poll(items, 4, -1);
    raiseConsoleInterrupt();
    if (ready < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) break;  // any message on the pipe ends the task
  }
  // What the writer handed over still goes to the server, as far as it fits.
  Pump(c->outRelay, c->frontend, &up, &holdingUp);
  zmq_msg_close(&up);
  zmq_msg_close(&down);
  gv::SdkTrace(kDebug, "Client task exit\n");
  c->relayEnded.store(true, std::memory_order_release);
}

// Adds the descriptors of `cancel` to `items` after the first; returns the
// number of items.
int AddCancel(zmq_pollitem_t* items, const gv::platform::WaitCancel& cancel) {
  int count = 1;
  for (int fd : cancel.fds) {
    if (fd >= 0) items[count++] = {nullptr, fd, ZMQ_POLLIN, 0};
  }
  return count;
}

tErr ClientRead(u8* byte, void* ref) {
  ClientContext* c = Context(ref);
  if (c == nullptr || byte == nullptr) return tErrParam;
  if (!c->hasCurrent) {
    const u32 waitMs = c->signals.read_wait_ms();
    const bool forever = waitMs == gvStreamWaitForever;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(
                                                                  forever ? 0 : waitMs);
    for (;;) {
      if (c->signals.reads_stopped()) return tErrNotReady;
      if (zmq_msg_recv(&c->current, zsock_resolve(c->inReader), ZMQ_DONTWAIT) >= 0) {
        if (zmq_msg_size(&c->current) == 0) continue;  // carries nothing: dropped
        c->hasCurrent = true;
        c->position = 0;
        break;
      }
      if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return tErrIO;
      long left = -1;
      if (!forever) {
        left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
        if (left <= 0) return tErrNotReady;
      }
      zmq_pollitem_t items[3] = {{zsock_resolve(c->inReader), 0, ZMQ_POLLIN, 0}};
      const int count = AddCancel(items, c->signals.ReadCancel());
      zmq_poll(items, count, left);
      raiseConsoleInterrupt();
      for (int i = 1; i < count; ++i) {
        if (items[i].revents & ZMQ_POLLIN) {
          c->signals.TakeWake();  // a wake ends this wait only; a stop stays
          return tErrNotReady;
        }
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

// Sends one frame to the relay, waiting for room until `deadline`.
tErr SendFrame(ClientContext* c, const u8* bytes, size_t size,
               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (c->signals.writes_stopped()) return tErrCancel;
    if (zmq_send(zsock_resolve(c->outWriter), bytes, size, ZMQ_DONTWAIT) >= 0) return tErrNone;
    if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return tErrIO;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      gv::SdkTrace(kDebug, "--Client send error outgoing->frontend: %d\n", zmq_errno());
      return tErrBusy;
    }
    zmq_pollitem_t items[3] = {{zsock_resolve(c->outWriter), 0, ZMQ_POLLOUT, 0}};
    zmq_poll(items, AddCancel(items, c->signals.WriteCancel()), static_cast<long>(left));
  }
}

// Sends every packet of `buffer` as a frame of its own; the buffer must hold
// whole packet frames only (tErrPacket otherwise, and nothing is sent).
// Sends whole frames, one message each, within one deadline; `*sent`
// counts the bytes of the frames that went.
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
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteDeadlineMs);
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

// The link's controls: read wait without a cap, wake, and stops.
tErr ClientControl(u32 op, u32 value, void* ref) {
  ClientContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  return c->signals.Control(op, value);
}

void Release(ClientContext* c) {
  if (c->relay != nullptr) {
    zactor_destroy(&c->relay);  // returns once the task has ended
    (void)c->relayEnded.load(std::memory_order_acquire);
  }
  zsock_destroy(&c->frontend);
  zsock_destroy(&c->inReader);
  zsock_destroy(&c->outWriter);
  zsock_destroy(&c->inRelay);
  zsock_destroy(&c->outRelay);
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
  c->outWriter = NewSocket(ZMQ_PAIR);
  c->outRelay = NewSocket(ZMQ_PAIR);
  c->inRelay = NewSocket(ZMQ_PAIR);
  c->inReader = NewSocket(ZMQ_PAIR);
  c->frontend = NewSocket(ZMQ_DEALER);
  if (!c->outWriter || !c->outRelay || !c->inRelay || !c->inReader || !c->frontend) {
    return tErrMemory;
  }
  if (!gv::JoinPair(c->outWriter, c->outRelay, "client-out")) {
    gv::SdkTrace(kDebug, "client: outgoing connecting fail\n");
    return tErrConnection;
  }
  if (!gv::JoinPair(c->inReader, c->inRelay, "client-in")) {
    gv::SdkTrace(kDebug, "client: incoming connecting fail\n");
    return tErrConnection;
  }
  zsock_set_maxmsgsize(c->frontend, kMaxServerMessage);
  zsock_set_linger(c->frontend, kFrontendLingerMs);
  in_addr in{};
  in.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return tErrParam;
  gv::SdkTrace(kDebug, "tStream_CreateClient address: %s\n", text);
  if (zsock_connect(c->frontend, "tcp://%s:%u", text, static_cast<unsigned>(port)) != 0) {
    gv::SdkTrace(kDebug, "Error connecting to socket: %d(rc)\n", zmq_errno());
    return tErrConnection;
  }
  c->relay = zactor_new(RelayTask, c);
  return c->relay != nullptr ? tErrNone : tErrResource;
}

}  // namespace

tErr tStream_CreateClient(u32 address, u16 port, tStream** stream) {
  if (stream == nullptr) return tErrParam;
  *stream = nullptr;
  if (port == 0) return tErrConnection;  // no server can listen there
  gv::ZmqSetUp();
  gv::SetClientStreamMaker(tStream_CreateClient);
  auto* c = new (std::nothrow) ClientContext;
  if (c == nullptr) return tErrMemory;
  zmq_msg_init(&c->current);
  const tErr err = Build(c, address, port);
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
