#include "common/sharing_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/beacon.h"
#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/linkspec_codec.h"
#include "common/packet_queue.h"
#include "common/sdk_trace.h"
#include "common/sharing_frames.h"
#include "common/zmq_support.h"
#include "gridvault/tDiscovery.h"
#include "gridvault/tLinkSpec.h"
#include "platform/descriptors.h"
#include "platform/socket.h"

using gv::sharing::Frame;
using gv::sharing::Request;

namespace {

constexpr u32 kServerCheck = 0x5E4E;
constexpr u32 kMaxInterfaces = 50;
constexpr int kBeaconPort = 8585;
constexpr char kBeaconText[] = "GridVault2-Discovery";
constexpr size_t kBeaconTextSize = 20;
constexpr int kPublishIntervalMs = 100;
constexpr u64 kAnswerLifetimeMs = 2000;
constexpr int kBeaconConfigureWaitMs = 2000;
constexpr u32 kReplyWaitMs = 2000;           // per packet of an answer
constexpr size_t kStreamBatch = 4096;
constexpr size_t kStreamBatchFlush = 4065;   // a batch is sent once it holds more than this
constexpr u32 kDebug = 0x04;
// What one client may cost: requests waiting or on the device link (more are
// refused), messages queued towards it (about 128 KB of stream batches), and
// stream batches in a row that found its queue full before its subscription
// is dropped.
constexpr size_t kClientRequests = 8;
constexpr int kClientSendHighWater = 32;
constexpr u32 kSubscriberMisses = 16;
// Streams whose holds are counted for one client; past this its further
// subscriptions still go to the device but are not counted for it.
constexpr size_t kClientStreams = 256;
// Requests on the device link at once (no two that one packet could answer),
// and requests waiting at the server for all clients together.
constexpr size_t kMaxOutstanding = 32;
constexpr size_t kMaxQueuedRequests = 1024;
// The longest a client waits for an answer (a large byte-string transfer),
// whatever the link timing: a request that waited longer than this is
// dropped unsent.
constexpr u32 kClientLongestWaitMs = 4000;
// After a request's answer did not come in time, what would answer it is
// held for this long more (a late answer then reaches nobody), so that no
// other request takes it for its own.
constexpr u32 kLateAnswerHoldMs = 3000;
// While requests are on the device link the broker looks at least this often
// whether the device link fell, so that they are told at once.
constexpr u64 kDeviceWatchMs = 100;
// A new connection that has not finished the ZeroMQ greeting by then ends.
constexpr int kHandshakeMs = 3000;
// A client whose host went silent (no end of its connection ever comes) gives
// its connection and its waiting work up within seconds: an idle connection is
// probed after kKeepaliveIdleS, kKeepaliveCount times kKeepaliveIntervalS
// apart, and data the client has not acknowledged for kMaxRetransmitMs ends
// its connection (this also bounds the probes).
constexpr int kKeepaliveIdleS = 2;
constexpr int kKeepaliveIntervalS = 1;
constexpr int kKeepaliveCount = 3;
constexpr int kMaxRetransmitMs = 5000;
// Client connections at once, and descriptors that must stay free for the
// rest of the program (the device link among them) when one is accepted.
constexpr size_t kMaxClientConnections = 256;
constexpr u32 kConnectionReserve = 8;
// Messages the broker takes from one socket before it looks at the others.
constexpr int kBurst = 64;
// An answer of several packets is passed on in frames of about this size.
constexpr size_t kAnswerFrame = 4000;
// Past this many keys the owners of unasked packets are forgotten and
// learned again from the requests that follow.
constexpr size_t kMaxOwners = 4096;
// Kinds of message from the link's reader thread to the broker.
constexpr u8 kStreamBatchKind = 0;  // [batch]
constexpr u8 kPokeKind = 2;         // []: look at the frontend and the finished requests
// A device link that fell (its transport failed or its peer closed) is made
// anew: at most kReviveTries resets a round, kRevivePauseMs apart, and a new
// round only when a request finds the device gone at least kReviveSpacingMs
// after the last round ended.
constexpr u32 kReviveTries = 3;
constexpr u32 kRevivePauseMs = 200;
constexpr u64 kReviveSpacingMs = 1000;

// A request on the device link: whose it is, what answers it, and when it
// is given up. A late one is no longer waited for: its answer is dropped
// when it comes, and what answers it stays held until its deadline.
struct Outstanding {
  u64 serial = 0;
  gv::sharing::ReplyMatch match;
  std::string identity;
  u64 deadline = 0;
  std::string held;  // answer packets gathered into one frame for the client
  bool late = false;
};

std::atomic<zactor_fn*> g_beaconActor{nullptr};

u8 AlwaysTrue(const tPacket*, const void*) { return 1; }

}  // namespace

struct tServer {
  u32 check = kServerCheck;
  tLinkRef link = 0;
  std::shared_ptr<gv::LinkState> state;
  u32 serial = 0;
  std::atomic<u8> model{0};
  std::atomic<u8> moduleAddress{0};
  u32 advertisedType = 0;
  bool localOnly = false;
  u32 interfaceAddress = 0;
  u32 beaconAddress = 0;
  u16 frontendPort = 0;

  // The client-facing socket: the broker reads it, and the broker and the
  // link's reader thread (answers go straight to their client) send on it,
  // one at a time under frontendLock. The broker waits on frontendFd.
  zsock_t* frontend = nullptr;
  std::mutex frontendLock;
  int frontendFd = -1;
  zsock_t* monitor = nullptr;       // broker: the frontend's connection events
  zsock_t* streamBroker = nullptr;  // broker
  zsock_t* streamFilter = nullptr;  // the link's reader thread, under its filter lock
  zactor_t* broker = nullptr;
  zactor_t* beacon = nullptr;
  bool beaconStarted = false;

  // Requests on the device link, and who owns what the device sends unasked;
  // under ownersMutex (the broker and the link's reader thread).
  std::mutex ownersMutex;
  std::vector<Outstanding> outstanding;
  std::unordered_map<u32, std::string> owners;
  // Requests the link's reader thread saw answered, [identity, serial], for
  // the broker to take on its next pass; it is woken for them only while a
  // request waits (wakeOnDone, which it sets before it sleeps).
  std::vector<std::pair<std::string, u64>> finished;
  bool wakeOnDone = false;

  // Stream batch: the link's reader thread only.
  u8 batch[kStreamBatch] = {};
  size_t batchFill = 0;
  u32 filterToken = 0;

  std::atomic<bool> stopping{false};
  // The reviver: resets the device link when a request found it down.
  std::thread reviver;
  std::mutex reviveMutex;
  std::condition_variable reviveChanged;
  bool reviveAsked = false;  // under reviveMutex
  // Moves on at every flush; requests of an older generation are dropped.
  std::atomic<u32> generation{0};
  std::atomic<u64> answered{0};
  std::atomic<u64> unanswered{0};
  std::atomic<u64> badFrames{0};
  std::atomic<u64> subscribers{0};
  std::atomic<u64> deviceGone{0};
  std::atomic<u64> resets{0};
  std::atomic<u64> refused{0};
  std::atomic<u64> routed{0};
  std::atomic<u64> connections{0};
  std::atomic<u64> cutConnections{0};
  std::atomic<u64> droppedSubscribers{0};
  std::atomic<u64> abandoned{0};
  // Set by the broker as it ends. Its end signal travels through ZeroMQ,
  // which the thread sanitizer cannot see; this makes the order of the
  // task's last use of the server and its release visible to it.
  std::atomic<bool> brokerEnded{false};
};

namespace {

bool Valid(const tServer* s) { return s != nullptr && s->check == kServerCheck; }

bool DeviceUp(const tServer* s) { return s->state->status.load() == linkStatusRunning; }

// True when the device link fell (not merely synchronising or starting).
bool DeviceFell(const tServer* s) {
  const u32 status = s->state->status.load();
  return status != linkStatusRunning && status != linkStatusSyncing &&
         status != linkStatusStarting;
}

// The module and command part of the keys below.
u32 KeyBase(u8 address, u8 command) {
  return static_cast<u32>(address) << 16 | static_cast<u32>(command) << 8;
}

// The key of a packet's owner: its module, command and, for UEI payloads,
// entity index.
u32 OwnerKey(const tPacket* packet) {
  const u32 base = KeyBase(packet->address, packet->data[0]);
  if (packet->length >= 3 && tUEI_isUEIPayload(packet)) return base | (packet->data[2] & 0x1F);
  return base | 0xFF;
}


// ---- The reviver.

// Asks the reviver to make the device link anew.
void AskRevive(tServer* s) {
  {
    std::lock_guard<std::mutex> lock(s->reviveMutex);
    s->reviveAsked = true;
  }
  s->reviveChanged.notify_all();
}

// The reviver thread: sleeps until asked, then resets the device link a
// bounded number of times until it runs again.
void ReviverTask(tServer* s) {
  std::unique_lock<std::mutex> lock(s->reviveMutex);
  u64 lastRound = 0;
  for (;;) {
    s->reviveChanged.wait(lock, [s] { return s->stopping.load() || s->reviveAsked; });
    if (s->stopping.load()) break;
    s->reviveAsked = false;
    const u64 now = gv::MonotonicMs();
    if (lastRound != 0 && now - lastRound < kReviveSpacingMs) continue;
    for (u32 attempt = 0; attempt < kReviveTries && !s->stopping.load(); ++attempt) {
      const u32 status = s->state->status.load();
      if (status == linkStatusRunning) break;
      lock.unlock();
      gv::SdkTrace(kDebug, "device link down (status %u): reset %u\n", status, attempt + 1);
      s->resets.fetch_add(1);
      tLink_Reset(s->link);
      lock.lock();
      if (DeviceUp(s)) break;
      s->reviveChanged.wait_for(lock, std::chrono::milliseconds(gv::LinkMs(kRevivePauseMs)),
                                [s] { return s->stopping.load(); });
    }
    lastRound = gv::MonotonicMs();
  }
}

// ---- The broker task: the client-facing socket, the requests on the device
// link, the beacon and the stream copies.

struct ClientState {
  std::deque<Request> pending;  // waiting for their turn, oldest first
  u64 busy = 0;                 // serial of its request on the device link; 0: none
  bool queued = false;          // in the round-robin ring
};

// A connection of the frontend: the clients whose frames came on it (one,
// but for frames of a connection that ended that came late), when it last
// sent anything, and whether its start was seen (false: its first frame came
// before the connection event).
struct Connection {
  std::vector<std::string> identities;
  u64 lastActive = 0;
  bool announced = true;
};

// A client that subscribed to streams of the device. It gets every stream
// batch while it holds at least one.
struct Subscriber {
  std::string identity;
  u32 misses = 0;          // batches in a row that found its queue full
  std::vector<u64> keys;   // the streams it holds (StreamKeyOf), each once
};

struct Broker {
  tServer* s;
  std::vector<Subscriber> subscribers;
  gv::sharing::RequestAssembler assembler;
  std::unordered_map<std::string, ClientState> clients;
  std::deque<std::string> ring;  // clients with a request waiting, in turn
  u64 nextSerial = 1;
  u32 generation = 0;
  std::unordered_map<int, Connection> connections;  // by descriptor
  std::unordered_map<std::string, int> clientFds;   // a client's connection, by identity
  // Clients whose connection ended, until when their frames still on their
  // way are dropped; oldest first.
  std::unordered_map<std::string, u64> gone;
  std::deque<std::pair<std::string, u64>> goneOrder;
  std::unordered_set<std::string> toldGone;  // clients told of this outage
  bool answering = false;
  u64 answerTime = 0;
  size_t queued = 0;  // requests waiting in all clients' pending lists
  // frontendFd may not signal client frames that wait: a send on the
  // frontend (the broker's own, or one of the link's reader thread that
  // found frames waiting) may have taken its notice. The broker then looks
  // at the frontend without waiting for it.
  bool frontendUnarmed = true;
};

// Sends [identity][data] on the frontend without waiting. False when the
// client is gone (its identity is unknown to the frontend) or cannot take
// more; zmq_errno() then tells which. *input (when given) says whether
// client frames wait: the send may have taken the notice the broker waits
// for. Any thread.
bool SendToClient(tServer* s, const std::string& identity, const void* data, size_t size,
                  bool* input = nullptr) {
  std::lock_guard<std::mutex> lock(s->frontendLock);
  void* frontend = zsock_resolve(s->frontend);
  bool sent = false;
  int error = 0;
  if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    error = zmq_errno();
    gv::SdkTrace(kDebug, "failed to send id\n");
  } else if (zmq_send(frontend, data, size, ZMQ_DONTWAIT) < 0) {
    error = zmq_errno();
    gv::SdkTrace(kDebug, "failed to send sync message\n");
  } else {
    sent = true;
  }
  if (input != nullptr) *input = (gv::SocketEvents(s->frontend) & ZMQ_POLLIN) != 0;
  errno = error;
  return sent;
}

// SendToClient on the broker's thread.
bool BrokerSend(Broker& b, const std::string& identity, const void* data, size_t size) {
  b.frontendUnarmed = true;
  return SendToClient(b.s, identity, data, size);
}

// Tells the client at once that the device is gone (an empty frame, which
// its client stream reports as a connection error), and has the device link
// made anew.
void TellDeviceGone(Broker& b, const std::string& identity) {
  b.s->deviceGone.fetch_add(1);
  AskRevive(b.s);
  // Once per client and outage: its link then waits for the device to be
  // back, and a second word could find it synchronising again.
  if (b.toldGone.size() >= kMaxOwners) b.toldGone.clear();
  if (b.toldGone.insert(identity).second) BrokerSend(b, identity, "", 0);
}

// Puts the client in the round-robin ring when it has a request waiting and
// none on the device link.
void Enqueue(Broker& b, const std::string& identity, ClientState& client) {
  if (client.queued || client.busy != 0 || client.pending.empty()) return;
  client.queued = true;
  b.ring.push_back(identity);
}

// The client's request on the device link has ended (answered, timed out or
// flushed): its next request may go.
void Finish(Broker& b, const std::string& identity, u64 serial) {
  auto found = b.clients.find(identity);
  if (found == b.clients.end() || found->second.busy != serial) return;
  found->second.busy = 0;
  if (found->second.pending.empty()) {
    b.clients.erase(found);
  } else {
    Enqueue(b, identity, found->second);
  }
}

// Takes the requests the link's reader thread saw answered.
void TakeFinished(Broker& b) {
  std::vector<std::pair<std::string, u64>> done;
  {
    std::lock_guard<std::mutex> lock(b.s->ownersMutex);
    done.swap(b.s->finished);
  }
  for (const auto& [identity, serial] : done) Finish(b, identity, serial);
}

// Whether a client has a request waiting, which a finished request may let go.
bool AnyWaiting(const Broker& b) { return b.queued != 0; }

// True when a packet could answer both `match` and a request on the link (or
// a late one whose answer is still held). Under ownersMutex.
bool MatchInUse(tServer* s, const gv::sharing::ReplyMatch& match) {
  for (const Outstanding& o : s->outstanding) {
    if (gv::sharing::Overlaps(o.match, match)) return true;
  }
  return false;
}

// Requests waited for on the device link. Under ownersMutex.
size_t Waited(const tServer* s) {
  return static_cast<size_t>(std::count_if(s->outstanding.begin(), s->outstanding.end(),
                                           [](const Outstanding& o) { return !o.late; }));
}

void PopPending(Broker& b, ClientState& client) {
  client.pending.pop_front();
  --b.queued;
}

// Puts a request's packets on the device link in order; false when one
// failed.
bool PutAll(tServer* s, const Request& request) {
  for (const Frame& frame : request.packets) {
    static const u8 kNoData = 0;
    tPacket* packet =
        tPacket_CreateWithData(frame.address, frame.length, frame.length ? frame.data : &kNoData);
    const tErr err = packet != nullptr ? tLink_PutPacket(s->link, packet) : tErrMemory;
    tPacket_Destroy(&packet);
    if (err != tErrNone) {
      gv::SdkTrace(kDebug, "Failed to PUT packet: err: %d\n", static_cast<int>(err));
      return false;
    }
  }
  return true;
}

// The module answers sync frames itself when its address is known: a
// client's sync frame never reaches the device link. False when the address
// is not known yet.
bool AnswerSync(Broker& b, const std::string& identity, const Request& request) {
  tServer* s = b.s;
  const Frame& last = request.packets.back();
  if (request.packets.size() != 1 || last.address != gv::kSyncAddress || last.length != 0 ||
      s->moduleAddress.load() == 0) {
    return false;
  }
  if (DeviceUp(s)) {
    const u8 echo[2] = {s->moduleAddress.load(), 0};
    BrokerSend(b, identity, echo, sizeof echo);
    s->answered.fetch_add(1);
  } else {
    TellDeviceGone(b, identity);
  }
  return true;
}

// Puts one client's request on the device link. False when it must wait (a
// request with the same key is on the link, or too many are).
bool Dispatch(Broker& b, const std::string& identity, ClientState& client) {
  tServer* s = b.s;
  const Request& request = client.pending.front();
  const Frame& last = request.packets.back();
  // Nobody waits for a request older than its client's longest wait.
  if (gv::MonotonicMs() - request.receivedMs > kClientLongestWaitMs) {
    s->abandoned.fetch_add(1);
    PopPending(b, client);
    return true;
  }
  if (AnswerSync(b, identity, request)) {
    PopPending(b, client);
    return true;
  }
  if (!DeviceUp(s)) {
    TellDeviceGone(b, identity);
    PopPending(b, client);
    return true;
  }
  // A frame that expects no answer takes the client's turn and nothing more.
  if (!request.expectReply) {
    if (!PutAll(s, request) && !DeviceUp(s)) TellDeviceGone(b, identity);
    PopPending(b, client);
    return true;
  }
  const u64 serial = b.nextSerial++;
  {
    std::lock_guard<std::mutex> lock(s->ownersMutex);
    const gv::sharing::ReplyMatch match = gv::sharing::MatchOf(last);
    if (Waited(s) >= kMaxOutstanding || MatchInUse(s, match)) return false;
    s->outstanding.push_back(Outstanding{serial, match, identity,
                                         gv::MonotonicMs() + gv::LinkMs(kReplyWaitMs), {}, false});
    if (last.length > 0) {
      const tPacket packet = last.AsPacket();
      if (s->owners.size() >= kMaxOwners) s->owners.clear();
      s->owners[OwnerKey(&packet)] = identity;
    }
  }
  client.busy = serial;
  gv::SdkTrace(kDebug, "dispatch %llu: %u packets, last 0x%02X/%u\n",
               static_cast<unsigned long long>(serial), static_cast<unsigned>(request.packets.size()),
               last.address, last.length);
  const bool sent = PutAll(s, request);
  PopPending(b, client);
  if (!sent) {
    {
      std::lock_guard<std::mutex> lock(s->ownersMutex);
      std::erase_if(s->outstanding, [serial](const Outstanding& o) { return o.serial == serial; });
    }
    if (!DeviceUp(s)) TellDeviceGone(b, identity);
    else s->unanswered.fetch_add(1);
    client.busy = 0;
  }
  return true;
}

// Gives the client at the front of the ring its turn; true when it put a
// request on the link or had one answered at once.
bool ServeOne(Broker& b) {
  const std::string identity = b.ring.front();
  b.ring.pop_front();
  auto found = b.clients.find(identity);
  if (found == b.clients.end()) return false;
  ClientState& client = found->second;
  client.queued = false;
  if (client.busy != 0 || client.pending.empty()) return false;
  if (!Dispatch(b, identity, client)) {
    Enqueue(b, identity, client);  // its key is busy: next round
    return false;
  }
  if (client.busy == 0 && client.pending.empty()) {
    b.clients.erase(found);
  } else {
    Enqueue(b, identity, client);
  }
  return true;
}

// Serves the clients in turn: each client whose turn it is puts its oldest
// request on the device link, so a client's backlog costs the others at
// most one request of its own at a time.
void Serve(Broker& b) {
  // Passes of one turn per waiting client, while a pass gets anything done
  // (a request answered at once leaves its client free for the next pass).
  bool progress = true;
  while (progress) {
    progress = false;
    for (size_t turns = b.ring.size(); turns > 0 && !b.ring.empty(); --turns) {
      if (ServeOne(b)) progress = true;
    }
  }
}

// A flush drops every waiting request; what is on the device link was
// dropped by the flush itself.
void TakeFlush(Broker& b) {
  const u32 generation = b.s->generation.load();
  if (generation == b.generation) return;
  b.generation = generation;
  b.clients.clear();
  b.ring.clear();
  b.queued = 0;
}

// Requests whose answer did not come in time end, and all of them when the
// device link fell; the client's own wait reports it (or the device is gone,
// which the client is told). They stay as late ones for kLateAnswerHoldMs,
// and late ones past that go.
void ExpireOutstanding(Broker& b, u64 now) {
  std::vector<Outstanding> expired;
  const bool fell = DeviceFell(b.s);
  {
    std::lock_guard<std::mutex> lock(b.s->ownersMutex);
    for (auto it = b.s->outstanding.begin(); it != b.s->outstanding.end();) {
      if (it->late && it->deadline <= now) {
        it = b.s->outstanding.erase(it);
        continue;
      }
      if (!it->late && (it->deadline <= now || fell)) {
        expired.push_back(*it);
        it->late = true;
        it->held.clear();
        it->deadline = now + gv::LinkMs(kLateAnswerHoldMs);
      }
      ++it;
    }
  }
  for (const Outstanding& o : expired) {
    if (!DeviceUp(b.s)) {
      TellDeviceGone(b, o.identity);
    } else {
      b.s->unanswered.fetch_add(1);
      gv::SdkTrace(kDebug, "DROPPED PACKET!\n");
    }
    Finish(b, o.identity, o.serial);
  }
}

// When the broker must look at the requests on the link next: the earliest
// deadline, and within kDeviceWatchMs while any is waited for.
u64 NextDeadline(tServer* s) {
  std::lock_guard<std::mutex> lock(s->ownersMutex);
  u64 next = 0;
  const u64 watch = gv::MonotonicMs() + kDeviceWatchMs;
  for (const Outstanding& o : s->outstanding) {
    const u64 due = o.late ? o.deadline : std::min(o.deadline, watch);
    if (next == 0 || due < next) next = due;
  }
  return next;
}

// Takes one client message off the frontend without waiting: false when
// none waits. *wellFormed is false for anything but [identity][content].
bool RecvFrontend(tServer* s, std::string* identity, std::string* content, bool* wellFormed,
                  int* fd) {
  std::lock_guard<std::mutex> lock(s->frontendLock);
  void* frontend = zsock_resolve(s->frontend);
  zmq_msg_t part;
  zmq_msg_init(&part);
  if (zmq_msg_recv(&part, frontend, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);
    return false;
  }
  int parts = 0;
  *wellFormed = true;
  *fd = zmq_msg_get(&part, ZMQ_SRCFD);
  for (;;) {
    std::string* into = parts == 0 ? identity : content;
    if (parts < 2) into->assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
    ++parts;
    if (!zmq_msg_more(&part)) break;
    if (zmq_msg_recv(&part, frontend, 0) < 0) break;  // the rest of a message is there at once
  }
  zmq_msg_close(&part);
  *wellFormed = parts == 2;
  return true;
}

// Drops the waiting work of a client whose connection ended: its requests,
// its unfinished set. What it has on the device link ends as any request
// does.
void ForgetClient(Broker& b, const std::string& identity) {
  if (identity.empty()) return;
  b.assembler.Drop(identity);
  auto found = b.clients.find(identity);
  if (found == b.clients.end()) return;
  b.s->abandoned.fetch_add(found->second.pending.size());
  b.queued -= found->second.pending.size();
  found->second.pending.clear();
  if (found->second.busy == 0) b.clients.erase(found);
}

// Remembers for a while that a client has gone: frames of its connection
// may still wait at the frontend after the connection's end was seen, and
// come after frames of a new connection on the same descriptor.
void MarkGone(Broker& b, const std::string& identity, u64 now) {
  if (b.gone.size() >= kMaxOwners) {
    b.gone.erase(b.goneOrder.front().first);
    b.goneOrder.pop_front();
  }
  const u64 until = now + kClientLongestWaitMs;
  if (b.gone.insert_or_assign(identity, until).second) b.goneOrder.emplace_back(identity, until);
}

bool IsGone(Broker& b, const std::string& identity, u64 now) {
  while (!b.goneOrder.empty() && b.goneOrder.front().second <= now) {
    auto found = b.gone.find(b.goneOrder.front().first);
    if (found != b.gone.end() && found->second <= now) b.gone.erase(found);
    b.goneOrder.pop_front();
  }
  return b.gone.count(identity) != 0;
}

// A connection of the frontend ended: the work of its clients is dropped,
// and so are their subscriptions and their frames still on their way.
void EndConnection(Broker& b, std::unordered_map<int, Connection>::iterator connection) {
  const u64 now = gv::MonotonicMs();
  for (const std::string& identity : connection->second.identities) {
    ForgetClient(b, identity);
    std::erase_if(b.subscribers,
                  [&identity](const Subscriber& sub) { return sub.identity == identity; });
    b.clientFds.erase(identity);
    MarkGone(b, identity, now);
  }
  b.s->subscribers = b.subscribers.size();
  b.connections.erase(connection);
  b.s->connections = b.connections.size();
}

void HandleMonitor(Broker& b, zmsg_t* msg);
zmsg_t* RecvNoWait(zsock_t* socket);

// Takes every connection event that waits.
void TakeConnectionEvents(Broker& b) {
  while (zmsg_t* msg = RecvNoWait(b.s->monitor)) HandleMonitor(b, msg);
}

// Whether a frame of `identity` on descriptor `fd` comes from a connection
// that is still there, noting its activity; false for a frame of a client
// that has gone (dropped).
//
// Connection events and frames come by two ways, in no order between them:
// a frame may come before the event of its connection's start, and frames
// of a connection that ended may come after that end and after frames of a
// new connection on the same descriptor. A client is known by its identity
// (the frontend gives each connection its own; a client that names itself
// and connects again is not heard until its old connection is forgotten);
// its connection is learned from its first frame, once the connection events
// made before that frame are taken: ZeroMQ's I/O thread reports a connection
// as accepted before it reads anything from it.
bool Admit(Broker& b, const std::string& identity, int fd) {
  if (fd < 0) return true;  // nothing to learn
  const u64 now = gv::MonotonicMs();
  auto known = b.clientFds.find(identity);
  if (known == b.clientFds.end()) {
    if (IsGone(b, identity, now)) return false;
    TakeConnectionEvents(b);
    auto found = b.connections.find(fd);
    if (found == b.connections.end()) {
      // No connection on the descriptor: its end was seen, unless its start
      // is still on its way (an I/O thread of ZeroMQ other than the one that
      // accepted it runs it); the descriptor tells which.
      if (!gv::platform::IsAcceptedConnection(fd, b.s->frontendPort)) {
        MarkGone(b, identity, now);
        return false;
      }
      found = b.connections.emplace(fd, Connection{{}, now, false}).first;
    }
    found->second.identities.push_back(identity);
    known = b.clientFds.emplace(identity, fd).first;
    b.s->connections = b.connections.size();
  }
  auto connection = b.connections.find(known->second);
  if (connection != b.connections.end()) connection->second.lastActive = now;
  return true;
}

// Names the served device to the client that asked: [identity][tag][name].
void SendDeviceName(Broker& b, const std::string& identity) {
  tServer* s = b.s;
  u8 name[gv::kDeviceNameSize];
  gv::PackDeviceName(gv::DeviceName(s->advertisedType, s->serial), name);
  b.frontendUnarmed = true;
  std::lock_guard<std::mutex> lock(s->frontendLock);
  void* frontend = zsock_resolve(s->frontend);
  if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
      zmq_send(frontend, &gv::kDeviceNameTag, 1, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
      zmq_send(frontend, name, sizeof name, ZMQ_DONTWAIT) < 0) {
    gv::SdkTrace(kDebug, "failed to send the device's name\n");
  }
}

// The client `identity` holds the stream `key` (once however often it asks,
// and among at most kClientStreams).
void Subscribe(Broker& b, const std::string& identity, u64 key) {
  auto sub = std::find_if(b.subscribers.begin(), b.subscribers.end(),
                          [&](const Subscriber& entry) { return entry.identity == identity; });
  if (sub == b.subscribers.end()) {
    b.subscribers.push_back(Subscriber{identity, 0, {}});
    sub = b.subscribers.end() - 1;
    b.s->subscribers = b.subscribers.size();
    gv::SdkTrace(kDebug, "Added stream entry\n");
  }
  if (sub->keys.size() < kClientStreams &&
      std::find(sub->keys.begin(), sub->keys.end(), key) == sub->keys.end()) {
    sub->keys.push_back(key);
  }
}

// The client `identity` gives up the stream `key`; a client that holds no
// stream any more gets no more batches. True when another client still holds
// the key: the device's stream of it must go on.
bool Unsubscribe(Broker& b, const std::string& identity, u64 key) {
  bool held = false;
  for (auto sub = b.subscribers.begin(); sub != b.subscribers.end();) {
    if (sub->identity != identity) {
      held = held || std::find(sub->keys.begin(), sub->keys.end(), key) != sub->keys.end();
      ++sub;
      continue;
    }
    std::erase(sub->keys, key);
    sub = sub->keys.empty() ? b.subscribers.erase(sub) : sub + 1;
  }
  b.s->subscribers = b.subscribers.size();
  return held;
}

void HandleFrontend(Broker& b, const std::string& identity, const std::string& content,
                    bool wellFormed, int fd) {
  tServer* s = b.s;
  if (!Admit(b, identity, fd)) return;
  if (!wellFormed) {
    s->badFrames.fetch_add(1);
    return;
  }
  // An empty frame asks which device this server serves.
  if (content.empty()) {
    SendDeviceName(b, identity);
    return;
  }
  std::vector<Request> requests;
  const gv::sharing::FeedResult fed =
      b.assembler.Feed(identity, reinterpret_cast<const u8*>(content.data()), content.size(),
                       gv::MonotonicMs(), &requests);
  if (fed.bad) {
    s->badFrames.fetch_add(1);
    gv::SdkTrace(kDebug, "Bad content packet: dSize: %d\n", static_cast<int>(content.size()));
  }
  if (fed.blocked) gv::SdkTrace(kDebug, "Blocking cmdFORCEROUTE from remote client\n");
  if (fed.refused) {
    gv::SdkTrace(kDebug, "Refusing a byte-string set the server cannot hold\n");
    const std::vector<u8> answer = fed.refusal.Bytes();
    BrokerSend(b, identity, answer.data(), answer.size());
  }
  if (fed.subscribe) Subscribe(b, identity, fed.streamKey);
  if (fed.unsubscribe && Unsubscribe(b, identity, fed.streamKey)) {
    // Another client still holds the stream: the device keeps it, and the
    // sender gets the answer the device gives.
    const std::vector<u8> answer =
        gv::sharing::StreamSetAnswer(requests.back().packets.front()).Bytes();
    BrokerSend(b, identity, answer.data(), answer.size());
    requests.pop_back();
  }
  for (Request& request : requests) {
    // Sync frames are answered at once and cost the client nothing.
    if (AnswerSync(b, identity, request)) continue;
    ClientState& client = b.clients[identity];
    // A small number of requests per client wait or run, and a bounded
    // number for all clients; more are refused (the client's own wait
    // reports them).
    if (client.pending.size() + (client.busy != 0 ? 1 : 0) >= kClientRequests ||
        b.queued >= kMaxQueuedRequests) {
      s->refused.fetch_add(1);
      continue;
    }
    client.pending.push_back(std::move(request));
    ++b.queued;
    Enqueue(b, identity, client);
  }
  auto found = b.clients.find(identity);
  if (found != b.clients.end() && found->second.pending.empty() && found->second.busy == 0) {
    b.clients.erase(found);
  }
}

// Messages from the link's reader thread: [kind][...].
void HandleStreamPair(Broker& b, zmsg_t* msg) {
  zframe_t* kind = msg != nullptr ? zmsg_pop(msg) : nullptr;
  if (kind == nullptr || zframe_size(kind) != 1) {
    gv::SdkTrace(kDebug, "your content has no content!\n");
    zframe_destroy(&kind);
    zmsg_destroy(&msg);
    return;
  }
  const u8 what = zframe_data(kind)[0];
  if (what == kStreamBatchKind) {
    zframe_t* batch = zmsg_pop(msg);
    if (batch != nullptr) {
      // A subscriber that has gone is forgotten; one whose queue stays full
      // (it does not read) loses its subscription.
      std::erase_if(b.subscribers, [&](Subscriber& sub) {
        if (BrokerSend(b, sub.identity, zframe_data(batch), zframe_size(batch))) {
          sub.misses = 0;
          return false;
        }
        if (zmq_errno() == EHOSTUNREACH) return true;
        if (++sub.misses < kSubscriberMisses) return false;
        b.s->droppedSubscribers.fetch_add(1);
        return true;
      });
      b.s->subscribers = b.subscribers.size();
    }
    zframe_destroy(&batch);
  } else if (what == kPokeKind) {
    b.frontendUnarmed = true;
  }
  zframe_destroy(&kind);
  zmsg_destroy(&msg);
}

// Cuts the connection that has been idle the longest to make room for a new
// one (one that never sent anything before one that did); false when there
// is none to cut.
bool CutIdlest(Broker& b) {
  while (!b.connections.empty()) {
    // Connections that never sent anything go first, oldest first.
    auto idlest = std::min_element(b.connections.begin(), b.connections.end(),
                                   [](const auto& x, const auto& y) {
                                     return std::make_pair(!x.second.identities.empty(),
                                                           x.second.lastActive) <
                                            std::make_pair(!y.second.identities.empty(),
                                                           y.second.lastActive);
                                   });
    const int fd = idlest->first;
    EndConnection(b, idlest);
    if (gv::platform::CutAcceptedConnection(fd, b.s->frontendPort)) {
      b.s->cutConnections.fetch_add(1);
      return true;
    }
  }
  return false;
}

// Connections of the frontend: past the cap, or with too few descriptors
// left for the rest of the program, the connection idle the longest gives
// way to a new one (the new one is cut when there is none).
void HandleMonitor(Broker& b, zmsg_t* msg) {
  zframe_t* head = msg != nullptr ? zmsg_first(msg) : nullptr;
  if (head != nullptr && zframe_size(head) >= 6) {
    u16 event = 0;
    u32 value = 0;
    std::memcpy(&event, zframe_data(head), 2);
    std::memcpy(&value, zframe_data(head) + 2, 4);
    const int fd = static_cast<int>(value);
    auto known = b.connections.find(fd);
    if (event == ZMQ_EVENT_ACCEPTED) {
      if (known != b.connections.end() && !known->second.announced) {
        known->second.announced = true;  // the start of a connection whose frames came first
      } else {
        if (known != b.connections.end()) EndConnection(b, known);  // its end was not seen
        const bool full = b.connections.size() >= kMaxClientConnections ||
                          gv::platform::FreeDescriptors() < kConnectionReserve;
        if (!full || CutIdlest(b)) {
          b.connections[fd] = Connection{{}, gv::MonotonicMs(), true};
        } else if (gv::platform::CutAcceptedConnection(fd, b.s->frontendPort)) {
          b.s->cutConnections.fetch_add(1);
        }
      }
    } else if ((event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_CLOSED) &&
               known != b.connections.end()) {
      // Its subscriptions go now, not at the device's next stream packet.
      EndConnection(b, known);
    }
    b.s->connections = b.connections.size();
  }
  zmsg_destroy(&msg);
}

void BeaconRecord(const tServer* s, u8 out[gv::kLinkSpecBytes]) {
  linkSpec spec{};
  spec.type = s->advertisedType;
  spec.serial_num = s->serial;
  spec.module = s->moduleAddress.load();
  spec.model = s->model.load();
  spec.ip_address = s->localOnly ? htonl(INADDR_LOOPBACK) : s->beaconAddress;
  spec.ip_port = s->frontendPort;
  gv::LinkSpecToBytes(spec, out);
  gv::SdkTrace(0x200, "Creating Network Spec: Address: %u, Port: %u\n", spec.ip_address,
               spec.ip_port);
}

void HandleBeacon(Broker& b, zmsg_t* msg) {
  tServer* s = b.s;
  char* sender = zmsg_popstr(msg);
  zframe_t* payload = zmsg_pop(msg);
  if (s->model.load() == 0) {
    gv::SdkTrace(kDebug, "Discovery not allowed (beacon), model not set.\n");
  } else if (sender != nullptr && payload != nullptr && zframe_size(payload) >= kBeaconTextSize &&
             std::memcmp(zframe_data(payload), kBeaconText, kBeaconTextSize) == 0) {
    in_addr from{};
    const bool parsed = inet_pton(AF_INET, sender, &from) == 1;
    if (s->localOnly && (!parsed || from.s_addr != s->beaconAddress)) {
      gv::SdkTrace(kDebug, "Heard outside beacon, ignoring because we are local\n");
      if (!b.answering) {
        b.answering = true;
        b.answerTime = gv::MonotonicMs();
      }
    } else if (!b.answering) {
      u8 record[gv::kLinkSpecBytes];
      BeaconRecord(s, record);
      zsock_send(zactor_sock(s->beacon), "sbi", "PUBLISH", record, gv::kLinkSpecBytes,
                 kPublishIntervalMs);
      b.answering = true;
      b.answerTime = gv::MonotonicMs();
    }
  }
  zstr_free(&sender);
  zframe_destroy(&payload);
  zmsg_destroy(&msg);
}

// Takes one whole message off `socket` without waiting; null when none waits
// (and the socket's descriptor then signals the next one).
zmsg_t* RecvNoWait(zsock_t* socket) {
  void* handle = zsock_resolve(socket);
  zmq_msg_t part;
  zmq_msg_init(&part);
  if (zmq_msg_recv(&part, handle, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);
    return nullptr;
  }
  zmsg_t* msg = zmsg_new();
  for (;;) {
    zmsg_addmem(msg, zmq_msg_data(&part), zmq_msg_size(&part));
    if (!zmq_msg_more(&part) || zmq_msg_recv(&part, handle, 0) < 0) break;  // the rest is there
  }
  zmq_msg_close(&part);
  return msg;
}

void BrokerTask(zsock_t* pipe, void* args) {
  tServer* s = static_cast<tServer*>(args);
  Broker b{s, {}, {}, {}, {}, 1, s->generation.load(), {}, {}, {}, {}, {}, false, 0};
  zsock_signal(pipe, 0);
  // The broker waits on the sockets' own descriptors. A socket's descriptor
  // signals new messages only once the socket was read until none waited;
  // a socket not read to the end (or whose descriptor another send may have
  // taken the signal of) is "unarmed" and read without waiting for it.
  enum { kPipe, kStream, kFrontend, kMonitor, kBeacon, kItems };
  zsock_t* sockets[kItems] = {pipe, s->streamBroker, s->frontend, s->monitor,
                              s->beaconStarted ? zactor_sock(s->beacon) : nullptr};
  int fds[kItems];
  bool unarmed[kItems];
  for (int i = 0; i < kItems; ++i) {
    fds[i] = i == kFrontend ? s->frontendFd : sockets[i] != nullptr ? gv::SocketDescriptor(sockets[i]) : -1;
    unarmed[i] = fds[i] >= 0;
  }
  for (;;) {
    TakeFlush(b);
    if (!b.toldGone.empty() && DeviceUp(s)) b.toldGone.clear();
    TakeFinished(b);
    Serve(b);
    {
      // Requests answered meanwhile are taken before the wait; while none
      // waits for its turn, the next answers wake no one.
      std::lock_guard<std::mutex> lock(s->ownersMutex);
      s->wakeOnDone = s->finished.empty() && AnyWaiting(b);
      if (!s->finished.empty()) continue;
    }
    if (b.frontendUnarmed) unarmed[kFrontend] = true;
    b.frontendUnarmed = false;

    // Sleep until something arrives, or a set, an answer or a request runs
    // out.
    const u64 now = gv::MonotonicMs();
    u64 due = b.assembler.NextExpiry();
    const u64 reply = NextDeadline(s);
    if (reply != 0 && (due == 0 || reply < due)) due = reply;
    if (b.answering && (due == 0 || b.answerTime + kAnswerLifetimeMs + 1 < due)) {
      due = b.answerTime + kAnswerLifetimeMs + 1;
    }
    long timeout = due == 0 ? -1 : (due > now ? static_cast<long>(due - now) : 0);
    zmq_pollitem_t items[kItems];
    int count = 0;
    int which[kItems];
    for (int i = 0; i < kItems; ++i) {
      if (fds[i] < 0) continue;
      if (unarmed[i]) timeout = 0;
      which[count] = i;
      items[count++] = {nullptr, fds[i], ZMQ_POLLIN, 0};
    }
    const int ready = zmq_poll(items, count, timeout);
    raiseConsoleInterrupt();
    if (ready < 0 && zmq_errno() != EINTR) break;
    for (int n = 0; n < count && ready > 0; ++n) {
      if (items[n].revents != 0) unarmed[which[n]] = true;
    }
    if (unarmed[kPipe]) {
      zmsg_t* msg = RecvNoWait(pipe);
      if (msg != nullptr) {
        zmsg_destroy(&msg);
        break;  // a stop, or czmq's termination
      }
      unarmed[kPipe] = false;
    }
    TakeFlush(b);
    // Answers first: each frees a client's turn.
    for (int n = 0; unarmed[kStream]; ++n) {
      if (n == kBurst) break;  // the rest on the next pass
      zmsg_t* msg = RecvNoWait(s->streamBroker);
      if (msg == nullptr) {
        unarmed[kStream] = false;
      } else {
        HandleStreamPair(b, msg);
      }
    }
    TakeFinished(b);
    // The connection events that wait, then the frames (a client's first
    // frame takes the events made meanwhile itself: see Admit).
    while (unarmed[kMonitor]) {
      zmsg_t* msg = RecvNoWait(s->monitor);
      if (msg == nullptr) {
        unarmed[kMonitor] = false;
      } else {
        HandleMonitor(b, msg);
      }
    }
    std::string identity;
    std::string content;
    bool wellFormed = false;
    int fd = -1;
    for (int n = 0; unarmed[kFrontend]; ++n) {
      if (n == kBurst) break;  // the rest on the next pass
      if (!RecvFrontend(s, &identity, &content, &wellFormed, &fd)) {
        unarmed[kFrontend] = false;
      } else {
        HandleFrontend(b, identity, content, wellFormed, fd);
      }
    }
    while (unarmed[kBeacon]) {
      zmsg_t* msg = RecvNoWait(sockets[kBeacon]);
      if (msg == nullptr) {
        unarmed[kBeacon] = false;
      } else {
        HandleBeacon(b, msg);
      }
    }
    const u64 after = gv::MonotonicMs();
    ExpireOutstanding(b, after);
    b.assembler.Expire(after);
    if (b.answering && after - b.answerTime > kAnswerLifetimeMs) {
      zstr_send(zactor_sock(s->beacon), "SILENCE");
      b.answering = false;
      gv::SdkTrace(kDebug, "Beacon silenced\n");
    }
  }
  gv::SdkTrace(kDebug, "broker task exit\n");
  s->brokerEnded.store(true, std::memory_order_release);
}

// ---- The link side.

// Sends one message [kind][parts...] from the link's reader thread to the
// broker without waiting.
void SendFromFilter(tServer* s, u8 kind, const void* a, size_t aSize, const void* b,
                    size_t bSize) {
  void* socket = zsock_resolve(s->streamFilter);
  if (socket == nullptr) return;
  const bool two = b != nullptr;
  if (zmq_send(socket, &kind, 1, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
      zmq_send(socket, a, aSize, (two ? ZMQ_SNDMORE : 0) | ZMQ_DONTWAIT) < 0 ||
      (two && zmq_send(socket, b, bSize, ZMQ_DONTWAIT) < 0)) {
    gv::SdkTrace(kDebug, "stream batch lost\n");
  }
}

// A packet that answers a request on the link goes to its client; one the
// device sent unasked goes to the client that owns its key. True when taken.
bool RouteAnswer(tServer* s, const tPacket* packet) {
  u8 frame[TPACKET_MAX_FRAME];
  u32 size = 0;
  if (tPacket_GetBytes(packet, frame, sizeof frame, &size) != tErrNone) return false;
  enum { kUnasked, kAnswer, kLastAnswer } kind = kUnasked;
  std::string to;
  std::string out;
  u64 serial = 0;
  {
    std::lock_guard<std::mutex> lock(s->ownersMutex);
    auto it = std::find_if(s->outstanding.begin(), s->outstanding.end(), [&](const Outstanding& o) {
      return gv::sharing::IsReplyTo(o.match, packet);
    });
    if (it != s->outstanding.end()) {
      const bool more = packet->length > 0 && tUEI_isUEIPayload(packet) &&
                        tUEI_getBytesFullPacket(packet) && tUEI_getBytesContinue(packet);
      if (it->late) {  // nobody waits for it: dropped, and its match freed at its end
        if (!more) s->outstanding.erase(it);
        return true;
      }
      // The chunks of a long answer travel together, a few KB a frame, so a
      // long answer costs the client's queue a few messages only.
      it->held.append(reinterpret_cast<const char*>(frame), size);
      if (more) {
        it->deadline = gv::MonotonicMs() + gv::LinkMs(kReplyWaitMs);
        if (it->held.size() < kAnswerFrame) return true;
        kind = kAnswer;
      } else {
        kind = kLastAnswer;
        serial = it->serial;
      }
      to = it->identity;
      out.swap(it->held);
      if (!more) s->outstanding.erase(it);
    } else if (packet->length > 0) {
      auto found = s->owners.find(OwnerKey(packet));
      if (found == s->owners.end()) return false;
      to = found->second;
      out.assign(reinterpret_cast<const char*>(frame), size);
      s->routed.fetch_add(1);
    } else {
      return false;
    }
  }
  // Straight to the client; the broker is woken for client frames the send
  // may have hidden from it, and for a finished request while another waits.
  bool input = false;
  SendToClient(s, to, out.data(), out.size(), &input);
  bool wake = input;
  if (kind == kLastAnswer) {
    s->answered.fetch_add(1);
    std::lock_guard<std::mutex> lock(s->ownersMutex);
    s->finished.emplace_back(std::move(to), serial);
    wake = wake || s->wakeOnDone;
    s->wakeOnDone = false;
  }
  if (wake) SendFromFilter(s, kPokeKind, "", 0, nullptr, 0);
  return true;
}

u8 StreamFilter(const tPacket* packet, void* ref) {
  tServer* s = static_cast<tServer*>(ref);
  u8 taken = 0;
  if (tUEI_isStreamPacket(packet) != 0) {
    u32 size = 0;
    if (tPacket_GetBytes(packet, s->batch + s->batchFill, kStreamBatch - s->batchFill, &size) ==
        tErrNone) {
      s->batchFill += size;
    }
    taken = 1;
  }
  const bool heartbeat = packet->length == 2 && packet->data[0] == 0;
  if ((heartbeat && s->batchFill > 0) || s->batchFill > kStreamBatchFlush) {
    SendFromFilter(s, kStreamBatchKind, s->batch, s->batchFill, nullptr, 0);
    s->batchFill = 0;
  }
  if (taken != 0 || heartbeat) return taken;
  // Nobody else reads this link's queue: what no client is owed is dropped.
  RouteAnswer(s, packet);
  return 1;
}

void RemoveStreamFilter(tServer* s) {
  if (s->filterToken == 0 || !s->state || s->state->userFilterMutex == nullptr) return;
  tMutex_Lock(s->state->userFilterMutex);
  if (std::erase_if(s->state->userFilters,
                    [s](const gv::UserFilterEntry& e) { return e.token == s->filterToken; }) != 0) {
    gv::LinkReaderOnlyFilterGone(*s->state);  // callers may read the link again
  }
  tMutex_Unlock(s->state->userFilterMutex);
  s->filterToken = 0;
}

zsock_t* NewSocket(int type) {
  zsock_t* socket = zsock_new(type);
  if (socket != nullptr) zsock_set_linger(socket, 0);
  return socket;
}

// An in-process pair without high-water marks: its sends never wait.
bool MakeUnboundedPair(zsock_t** a, zsock_t** b, const char* what) {
  *a = NewSocket(ZMQ_PAIR);
  *b = NewSocket(ZMQ_PAIR);
  for (zsock_t* socket : {*a, *b}) {
    if (socket == nullptr) return false;
    zsock_set_sndhwm(socket, 0);
    zsock_set_rcvhwm(socket, 0);
  }
  return gv::JoinPair(*a, *b, what);
}

void StartBeacon(tServer* s, const char* text) {
  zactor_fn* actor = g_beaconActor.load();
  if (actor == nullptr) actor = gv::beaconActor;
  if (!zBeaconInterface_setAndLock(text)) return;
  gv::SdkTrace(kDebug, "Setting interface for user: (s)%s - (i)%u\n", text, s->interfaceAddress);
  s->beacon = zactor_new(actor, nullptr);
  char* hostname = nullptr;
  if (s->beacon != nullptr) {
    zsock_set_rcvtimeo(zactor_sock(s->beacon), kBeaconConfigureWaitMs);
    if (zsock_send(zactor_sock(s->beacon), "si", "CONFIGURE", kBeaconPort) == 0) {
      hostname = zstr_recv(zactor_sock(s->beacon));
    }
    zsock_set_rcvtimeo(zactor_sock(s->beacon), -1);
  }
  zBeaconInterface_unlock();
  in_addr address{};
  if (hostname == nullptr || inet_pton(AF_INET, hostname, &address) != 1) {
    gv::SdkTrace(kDebug, "Beacon could not start on %s\n", text);
    zstr_free(&hostname);
    zactor_destroy(&s->beacon);
    return;
  }
  gv::SdkTrace(kDebug, "Beacon hostname(Server): %s - Port: %d\n", hostname, kBeaconPort);
  zstr_free(&hostname);
  zsock_send(zactor_sock(s->beacon), "sb", "SUBSCRIBE", kBeaconText, kBeaconTextSize);
  s->beaconAddress = address.s_addr;
  s->beaconStarted = true;
}

bool InitServer(tServer* s) {
  gv::SdkTrace(kDebug, "_initServer:\n");
  gv::ZmqSetUp();
  std::lock_guard<std::mutex> creating(gv::ZmqCreationMutex());
  if (!gv::ZmqDescriptorsFree(gv::kServerDescriptors)) {
    gv::SdkTrace(kDebug, "_initServer: too few free descriptors\n");
    return false;
  }
  u32 interfaces[kMaxInterfaces] = {};
  const u32 found = tDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  gv::SdkTrace(0x10, "_configureInterface found count: %u\n", found);
  char text[32] = {};
  if (!s->localOnly && found > 0) {
    if (s->interfaceAddress == 0 || s->interfaceAddress == htonl(INADDR_LOOPBACK)) {
      s->interfaceAddress = interfaces[0];
    }
    if (tDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text) == 0) return false;
    StartBeacon(s, text);
  } else {
    s->beaconAddress = htonl(INADDR_LOOPBACK);
    StartBeacon(s, "127.0.0.1");
  }
  if (s->localOnly) {
    // Served on loopback only, whatever interface was asked for.
    s->interfaceAddress = htonl(INADDR_LOOPBACK);
    std::strcpy(text, "127.0.0.1");
  } else if (tDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text) == 0) {
    return false;
  }

  s->frontend = NewSocket(ZMQ_ROUTER);
  if (s->frontend == nullptr) return false;
  zsock_set_maxmsgsize(s->frontend, static_cast<int>(gv::sharing::kMaxClientMessage));
  zsock_set_handshake_ivl(s->frontend, kHandshakeMs);
  zsock_set_tcp_keepalive(s->frontend, 1);
  zsock_set_tcp_keepalive_idle(s->frontend, kKeepaliveIdleS);
  zsock_set_tcp_keepalive_intvl(s->frontend, kKeepaliveIntervalS);
  zsock_set_tcp_keepalive_cnt(s->frontend, kKeepaliveCount);
  zsock_set_tcp_maxrt(s->frontend, kMaxRetransmitMs);
  zsock_set_sndhwm(s->frontend, kClientSendHighWater);
  // Sends to a client that has gone fail instead of vanishing, so that its
  // subscription can be dropped.
  zsock_set_router_mandatory(s->frontend, 1);
  s->frontendFd = gv::SocketDescriptor(s->frontend);
  if (s->frontendFd < 0) return false;
  // The frontend's connections, to cap them.
  const std::string events = gv::UniqueInprocEndpoint("monitor");
  if (zmq_socket_monitor(zsock_resolve(s->frontend), events.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0) {
    return false;
  }
  s->monitor = NewSocket(ZMQ_PAIR);
  if (s->monitor == nullptr || zsock_connect(s->monitor, "%s", events.c_str()) != 0) return false;
  // A port picked at random from the dynamic range, so that a server
  // started after this one ends does not take its port, and with it its
  // clients.
  const int port = zsock_bind(s->frontend, "tcp://%s:!", text);
  if (port <= 0 || port > 0xFFFF) {
    gv::SdkTrace(kDebug, "Could not find open port\n");
    return false;
  }
  s->frontendPort = static_cast<u16>(port);
  gv::SdkTrace(kDebug, "_initServer: server->frontendPort: %d\n", port);
  if (!MakeUnboundedPair(&s->streamBroker, &s->streamFilter, "stream")) return false;
  s->broker = zactor_new(BrokerTask, s);
  if (s->broker == nullptr) return false;
  try {
    s->reviver = std::thread(ReviverTask, s);
  } catch (const std::system_error&) {
    return false;
  }
  if (tLink_AddUserPacketFilter(s->link, StreamFilter, s, &s->filterToken) != tErrNone) {
    s->filterToken = 0;
    return false;
  }
  tLink_DrainPackets(s->link, AlwaysTrue, nullptr);
  return true;
}

}  // namespace

tServer* tServer_Create(tLinkRef link, u32 interfaceAddress, u8 localOnly) {
  std::shared_ptr<gv::DeviceItem> item = gv::RegistryLookupEntry(link);
  if (!item) {
    gv::SdkTrace(kDebug, "Could not find device Item\n");
    return nullptr;
  }
  u32 advertised = 0;
  switch (item->key.linkType) {
    case USB: advertised = SHARED_USB; break;
    case TCPIP: advertised = SHARED_TCPIP; break;
    case SERIAL: advertised = SHARED_SERIAL; break;
    default:
      gv::SdkTrace(kDebug, "Unhandled linkType: %u\n", item->key.linkType);
      return nullptr;
  }
  tServer* s = new (std::nothrow) tServer;
  if (s == nullptr) return nullptr;
  s->link = link;
  s->state = item->state;
  s->serial = item->key.ident0;
  s->advertisedType = advertised;
  s->localOnly = localOnly != 0;
  s->interfaceAddress = interfaceAddress == 0 ? htonl(INADDR_LOOPBACK) : interfaceAddress;
  return s;
}

tErr tServer_Start(tServer* server) {
  if (!Valid(server) || server->broker != nullptr) return tErrParam;
  return InitServer(server) ? tErrNone : tErrResource;
}

tErr tServer_GetPort(tServer* server, u16* port) {
  if (!Valid(server) || port == nullptr) return tErrParam;
  *port = server->frontendPort;
  return tErrNone;
}

tErr tServer_GetInterface(tServer* server, u32* interfaceAddress) {
  if (!Valid(server) || interfaceAddress == nullptr) return tErrParam;
  *interfaceAddress = server->interfaceAddress;
  return tErrNone;
}

tErr tServer_SetModel(tServer* server, u8 model) {
  if (!Valid(server)) return tErrParam;
  server->model = model;
  return tErrNone;
}

tErr tServer_SetModuleAddress(tServer* server, u8 address) {
  if (!Valid(server)) return tErrParam;
  server->moduleAddress = address;
  return tErrNone;
}

tErr tServer_FlushFIFO(tServer* server) {
  gv::SdkTrace(kDebug, "tServer_FlushFIFO\n");
  if (!Valid(server)) return tErrParam;
  {
    // Late answers of flushed requests belong to nobody.
    std::lock_guard<std::mutex> lock(server->ownersMutex);
    server->owners.clear();
    const u64 hold = gv::MonotonicMs() + gv::LinkMs(kLateAnswerHoldMs);
    for (Outstanding& o : server->outstanding) {
      if (!o.late) o.deadline = hold;
      o.late = true;
      o.held.clear();
    }
  }
  server->generation.fetch_add(1);
  return tErrNone;
}

tErr tServer_Destroy(tServer** server) {
  if (server == nullptr || !Valid(*server)) return tErrParam;
  tServer* s = *server;
  *server = nullptr;
  gv::SdkTrace(kDebug, "PIPE! - Task\n");
  RemoveStreamFilter(s);
  {
    std::lock_guard<std::mutex> lock(s->reviveMutex);
    s->stopping = true;
  }
  s->reviveChanged.notify_all();
  if (s->reviver.joinable()) s->reviver.join();
  if (s->state) gv::PacketFifoWake(s->state->inboundQueue.load());
  zactor_destroy(&s->broker);  // returns once its task has ended
  (void)s->brokerEnded.load(std::memory_order_acquire);
  zactor_destroy(&s->beacon);
  zsock_destroy(&s->streamBroker);
  zsock_destroy(&s->streamFilter);
  if (s->frontend != nullptr) zmq_socket_monitor(zsock_resolve(s->frontend), nullptr, 0);
  zsock_destroy(&s->monitor);
  zsock_destroy(&s->frontend);
  s->check = 0;
  delete s;
  gv::SdkTrace(kDebug, "server task exit\n");
  return tErrNone;
}

namespace gv {

void SetServerBeaconActor(zactor_fn* actor) { g_beaconActor = actor; }

ServerCounters tServer_GetCounters(tServer* server) {
  ServerCounters counters;
  if (!Valid(server)) return counters;
  counters.answered = server->answered.load();
  counters.unanswered = server->unanswered.load();
  counters.badFrames = server->badFrames.load();
  counters.subscribers = server->subscribers.load();
  counters.deviceGone = server->deviceGone.load();
  counters.resets = server->resets.load();
  counters.refused = server->refused.load();
  counters.routed = server->routed.load();
  counters.connections = server->connections.load();
  counters.cutConnections = server->cutConnections.load();
  counters.droppedSubscribers = server->droppedSubscribers.load();
  counters.abandoned = server->abandoned.load();
  return counters;
}

}  // namespace gv
