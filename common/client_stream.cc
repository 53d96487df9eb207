// The device-sharing client stream: a byte stream whose writes go to a sharing
// server as one ZeroMQ frame per packet and whose reads deliver the frames the
// server sends, byte by byte. The link's reader and writer threads use the
// connection to the server themselves, one at a time under a lock, so a
// request and its answer cross no other thread of this process: the reader
// waits on the socket's descriptor, and a writer whose send may have taken
// the notice of an answer wakes it.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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
constexpr long kRoomPollMs = 5;          // a writer waiting for room looks again this often

struct ClientContext {
  u32 check = kClientCheck;
  // The connection to the server, used by the link's reader and writer
  // threads in turn, under socketLock, without a task between them and it.
  zsock_t* frontend = nullptr;
  std::mutex socketLock;
  int frontendFd = -1;  // readable when the socket's state may have changed
  // The frame being read: reader thread only.
  zmq_msg_t current;
  bool hasCurrent = false;
  size_t position = 0;
  // Read wait, wake and stops of the link that drives the stream.
  gv::StreamSignals signals{0};
};

ClientContext* Context(void* ref) {
  auto* c = static_cast<ClientContext*>(ref);
  return c != nullptr && c->check == kClientCheck ? c : nullptr;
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

// Takes the next frame into c->current without waiting: 1 taken, 0 none,
// -1 the socket failed.
int TakeFrame(ClientContext* c) {
  std::lock_guard<std::mutex> lock(c->socketLock);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (zmq_msg_recv(&c->current, zsock_resolve(c->frontend), ZMQ_DONTWAIT) >= 0) return 1;
    if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return -1;
    // Nothing now; the check re-arms the descriptor the wait then watches.
    if ((gv::SocketEvents(c->frontend) & ZMQ_POLLIN) == 0) return 0;
  }
  return 0;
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
      const int taken = TakeFrame(c);
      if (taken < 0) return tErrIO;
      if (taken > 0) {
        // An empty frame is the server's word that its device is gone: the
        // link drops out of "running" and its waiting requests end at once.
        if (zmq_msg_size(&c->current) == 0) return tErrConnection;
        c->hasCurrent = true;
        c->position = 0;
        break;
      }
      long left = -1;
      if (!forever) {
        left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
        if (left <= 0) return tErrNotReady;
      }
      zmq_pollitem_t items[3] = {{nullptr, c->frontendFd, ZMQ_POLLIN, 0}};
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

// Sends one frame to the server, waiting for room until `deadline`.
tErr SendFrame(ClientContext* c, const u8* bytes, size_t size,
               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (c->signals.writes_stopped()) return tErrCancel;
    int events = 0;
    int sent = 0;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(c->socketLock);
      sent = zmq_send(zsock_resolve(c->frontend), bytes, size, ZMQ_DONTWAIT);
      error = zmq_errno();
      // The send may have taken the notice of an answer the reader waits
      // for on the socket's descriptor: it is woken to look.
      events = gv::SocketEvents(c->frontend);
    }
    if ((events & ZMQ_POLLIN) != 0) c->signals.Control(gvStreamWakeRead, 0);
    if (sent >= 0) return tErrNone;
    if (error != EAGAIN && error != EINTR) return tErrIO;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      gv::SdkTrace(kDebug, "--Client send error outgoing->frontend: %d\n", error);
      return tErrBusy;
    }
    // No room: the server is not reading. Look again after a short wait (the
    // socket's descriptor is the reader's to watch).
    zmq_pollitem_t items[3] = {{nullptr, -1, 0, 0}};
    zmq_poll(items + 1, AddCancel(items, c->signals.WriteCancel()) - 1,
             std::min<long>(static_cast<long>(left), kRoomPollMs));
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
  size_t size = sizeof c->frontendFd;
  if (zmq_getsockopt(zsock_resolve(c->frontend), ZMQ_FD, &c->frontendFd, &size) != 0) {
    return tErrResource;
  }
  in_addr in{};
  in.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return tErrParam;
  gv::SdkTrace(kDebug, "tStream_CreateClient address: %s\n", text);
  if (zsock_connect(c->frontend, "tcp://%s:%u", text, static_cast<unsigned>(port)) != 0) {
    gv::SdkTrace(kDebug, "Error connecting to socket: %d(rc)\n", zmq_errno());
    return tErrConnection;
  }
  return tErrNone;
}

}  // namespace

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
