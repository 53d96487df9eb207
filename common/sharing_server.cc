#include "common/sharing_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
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
constexpr u32 kReplyWaitMs = 2000;           // per packet of a reply
constexpr size_t kMaxRequestsInFlight = 4096; // past this the broker stops taking frames
constexpr size_t kStreamBatch = 4096;
constexpr size_t kStreamBatchFlush = 4065;   // a batch is sent once it holds more than this
constexpr int kClientSendHighWater = 10000;
constexpr u32 kDebug = 0x04;
// Past this many keys the owners of unasked packets are forgotten and
// learned again from the requests that follow.
constexpr size_t kMaxOwners = 4096;
// Kinds of message on the stream pair.
constexpr u8 kStreamBatchKind = 0;
constexpr u8 kUnaskedKind = 1;
// A device link that fell (its transport failed or its peer closed) is made
// anew: at most kReviveTries resets a round, kRevivePauseMs apart, and a new
// round only when a request finds the device gone at least kReviveSpacingMs
// after the last round ended.
constexpr u32 kReviveTries = 3;
constexpr u32 kRevivePauseMs = 200;
constexpr u64 kReviveSpacingMs = 1000;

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

  zsock_t* frontend = nullptr;      // broker
  zsock_t* syncBroker = nullptr;    // broker
  zsock_t* syncTask = nullptr;      // sync task
  zsock_t* streamBroker = nullptr;  // broker
  zsock_t* streamFilter = nullptr;  // the link's reader thread, under its filter lock
  zactor_t* broker = nullptr;
  zactor_t* sync = nullptr;
  zactor_t* beacon = nullptr;
  bool beaconStarted = false;

  // Unasked device packets (an application's return value after its set's
  // reply, say) go to the client whose request last addressed their module,
  // command and index. The request in progress: its answers stay on the
  // link for the sync task. Both under ownersMutex, taken by the sync task
  // and the link's reader thread.
  std::mutex ownersMutex;
  std::unordered_map<u32, std::string> owners;
  bool awaiting = false;
  Frame current;
  std::atomic<u64> routed{0};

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
  std::atomic<u64> resets{0};
  // Moves on at every flush; requests of an older generation are dropped.
  std::atomic<u32> generation{0};
  std::atomic<u64> answered{0};
  std::atomic<u64> unanswered{0};
  std::atomic<u64> badFrames{0};
  std::atomic<u64> subscribers{0};
  std::atomic<u64> deviceGone{0};
  // Set by each task as it ends. Their end signals travel through ZeroMQ,
  // which the thread sanitizer cannot see; these make the order of a task's
  // last use of the server and its release visible to it.
  std::atomic<bool> syncEnded{false};
  std::atomic<bool> brokerEnded{false};
};

namespace {

bool Valid(const tServer* s) { return s != nullptr && s->check == kServerCheck; }

std::string FrameString(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

void PutU32(zmsg_t* msg, u32 value) {
  u8 bytes[4];
  std::memcpy(bytes, &value, 4);
  zmsg_addmem(msg, bytes, 4);
}

bool PopU32(zmsg_t* msg, u32* value) {
  zframe_t* frame = zmsg_pop(msg);
  const bool ok = frame != nullptr && zframe_size(frame) == 4;
  if (ok) std::memcpy(value, zframe_data(frame), 4);
  zframe_destroy(&frame);
  return ok;
}

// ---- The sync task: hands requests to the device link one at a time and
// collects each one's answer.

u8 MatchesRequest(const tPacket* packet, const void* ref) {
  return gv::sharing::IsReplyTo(*static_cast<const Frame*>(ref), packet) ? 1 : 0;
}

// Waits for the next packet that answers `last`, while the server and the
// request's generation live and the link runs.
tPacket* AwaitReply(tServer* s, const Frame& last, u32 generation) {
  const u64 queue = s->state->inboundQueue.load();
  const gv::KeepWaiting keep = [s, generation] {
    return !s->stopping.load() && s->generation.load() == generation &&
           s->state->status.load() == linkStatusRunning;
  };
  if (!keep()) return nullptr;
  return gv::PacketFifoAwaitFirstWhile(queue, MatchesRequest, &last, gv::LinkMs(kReplyWaitMs),
                                       keep);
}

// The key of a packet's owner: its module, command and, for UEI payloads,
// entity index.
u32 OwnerKey(const tPacket* packet) {
  const u32 base = static_cast<u32>(packet->address) << 16 | static_cast<u32>(packet->data[0]) << 8;
  if (packet->length >= 3 && tUEI_isUEIPayload(packet)) return base | (packet->data[2] & 0x1F);
  return base | 0xFF;
}

// Notes the request about to go out: its answers stay for the sync task, and
// its sender owns what the device later sends unasked for the same key.
void BeginRequest(tServer* s, const std::string& identity, const Frame& last) {
  std::lock_guard<std::mutex> lock(s->ownersMutex);
  s->awaiting = true;
  s->current = last;
  if (last.length == 0) return;
  const tPacket packet = last.AsPacket();
  if (s->owners.size() >= kMaxOwners) s->owners.clear();
  s->owners[OwnerKey(&packet)] = identity;
}

void EndRequest(tServer* s) {
  std::lock_guard<std::mutex> lock(s->ownersMutex);
  s->awaiting = false;
}

// What became of a request, for the broker.
enum Outcome : u8 {
  kAnswered = 0,    // the replies follow (none: the device did not answer)
  kDeviceGone = 1,  // the device link is down: the client is told at once
};

void SendResult(tServer* s, const std::string& identity, u32 generation, Outcome outcome,
                const std::vector<tPacket*>& replies) {
  zmsg_t* msg = zmsg_new();
  zmsg_addmem(msg, identity.data(), identity.size());
  PutU32(msg, generation);
  const u8 code = outcome;
  zmsg_addmem(msg, &code, 1);
  for (const tPacket* reply : replies) {
    u8 frame[TPACKET_MAX_FRAME];
    u32 size = 0;
    if (tPacket_GetBytes(reply, frame, sizeof frame, &size) == tErrNone) {
      zmsg_addmem(msg, frame, size);
    }
  }
  // The pair has no high-water mark: this send does not wait or fail.
  if (zmsg_send(&msg, s->syncTask) != 0) {
    gv::SdkTrace(kDebug, "Failed to SEND SERVER_CMD_INCOMING_PACKETS\n");
    zmsg_destroy(&msg);
  }
}

bool DeviceUp(const tServer* s) { return s->state->status.load() == linkStatusRunning; }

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

// Tells the client at once that the device is gone, and has the device link
// made anew.
void DeviceGone(tServer* s, const std::string& identity, u32 generation, bool expectReply) {
  s->deviceGone.fetch_add(1);
  if (expectReply) SendResult(s, identity, generation, kDeviceGone, {});
  AskRevive(s);
}

bool SendAndCollect(tServer* s, zmsg_t* msg, u32 generation, bool expectReply,
                    const std::string& identity);

void HandleRequest(tServer* s, zmsg_t* msg) {
  zframe_t* idFrame = zmsg_pop(msg);
  u32 generation = 0;
  zframe_t* expectFrame = nullptr;
  if (idFrame == nullptr || !PopU32(msg, &generation) ||
      (expectFrame = zmsg_pop(msg)) == nullptr || zframe_size(expectFrame) != 1) {
    zframe_destroy(&idFrame);
    zframe_destroy(&expectFrame);
    return;
  }
  const std::string identity = FrameString(idFrame);
  const bool expectReply = zframe_data(expectFrame)[0] != 0;
  zframe_destroy(&idFrame);
  zframe_destroy(&expectFrame);
  // Every request that expects an answer gets a result (empty when none
  // came), so the broker's count of requests in flight stays true.
  if (generation != s->generation.load()) {  // flushed while it waited
    if (expectReply) SendResult(s, identity, generation, kAnswered, {});
    return;
  }
  if (!DeviceUp(s)) {
    DeviceGone(s, identity, generation, expectReply);
    return;
  }

  // Whatever waits on the link now answers nobody's request.
  tPacketFifo_DrainPackets(s->state->inboundQueue.load(), AlwaysTrue, nullptr);
  Frame last;
  for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
    if (!gv::sharing::ParseClientFrame(zframe_data(f), zframe_size(f), &last)) return;
  }
  BeginRequest(s, identity, last);
  const bool gone = SendAndCollect(s, msg, generation, expectReply, identity);
  EndRequest(s);
  if (gone) DeviceGone(s, identity, generation, expectReply);
}

// Puts the request's packets on the device link and, when it expects an
// answer, collects it and hands it to the broker. True when the device link
// turned out to be down (nothing was sent to the client yet).
bool SendAndCollect(tServer* s, zmsg_t* msg, u32 generation, bool expectReply,
                    const std::string& identity) {
  Frame last;
  bool sent = true;
  for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
    gv::sharing::ParseClientFrame(zframe_data(f), zframe_size(f), &last);
    static const u8 kNoData = 0;
    tPacket* packet =
        tPacket_CreateWithData(last.address, last.length, last.length ? last.data : &kNoData);
    const tErr err = packet != nullptr ? tLink_PutPacket(s->link, packet) : tErrMemory;
    tPacket_Destroy(&packet);
    if (err != tErrNone) {
      gv::SdkTrace(kDebug, "Failed to PUT packet: err: %d\n", static_cast<int>(err));
      sent = false;
      break;
    }
  }
  if (!sent && !DeviceUp(s)) return true;
  if (!expectReply) return false;
  std::vector<tPacket*> replies;
  if (sent) {
    for (;;) {
      tPacket* reply = AwaitReply(s, last, generation);
      if (reply == nullptr) break;
      replies.push_back(reply);
      if (!(tUEI_isUEIPayload(reply) && tUEI_getBytesFullPacket(reply) &&
            tUEI_getBytesContinue(reply))) {
        break;
      }
    }
  }
  if (replies.empty() && !DeviceUp(s) && !s->stopping.load() &&
      generation == s->generation.load()) {
    return true;
  }
  if (replies.empty()) {
    s->unanswered.fetch_add(1);
    gv::SdkTrace(kDebug, "DROPPED PACKET!\n");
  } else {
    s->answered.fetch_add(1);
  }
  SendResult(s, identity, generation, kAnswered, replies);
  for (tPacket* reply : replies) tPacket_Destroy(&reply);
  return false;
}

void SyncTask(zsock_t* pipe, void* args) {
  tServer* s = static_cast<tServer*>(args);
  zsock_signal(pipe, 0);
  gv::SdkTrace(kDebug, "sync task start\n");
  zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                             {zsock_resolve(s->syncTask), 0, ZMQ_POLLIN, 0}};
  for (;;) {
    const int ready = zmq_poll(items, 2, -1);
    raiseConsoleInterrupt();
    if (ready < 0) {
      if (zmq_errno() == EINTR) continue;
      break;
    }
    if (items[0].revents & ZMQ_POLLIN) break;  // any message on the pipe ends the task
    if (items[1].revents & ZMQ_POLLIN) {
      zmsg_t* msg = zmsg_recv(s->syncTask);
      if (msg != nullptr) HandleRequest(s, msg);
      zmsg_destroy(&msg);
    }
  }
  gv::SdkTrace(kDebug, "sync task exit\n");
  s->syncEnded.store(true, std::memory_order_release);
}

// ---- The broker task: the client-facing socket, the beacon and the stream
// copies.

struct Broker {
  tServer* s;
  std::vector<std::string> subscribers;
  gv::sharing::RequestAssembler assembler;
  size_t inFlight = 0;
  bool answering = false;
  u64 answerTime = 0;
};

// Sends [identity][data] on the frontend without waiting. False when the
// client is gone (its identity is unknown to the frontend) or cannot take more.
bool SendToClient(tServer* s, const std::string& identity, const void* data, size_t size) {
  void* frontend = zsock_resolve(s->frontend);
  if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    gv::SdkTrace(kDebug, "failed to send id\n");
    return false;
  }
  if (zmq_send(frontend, data, size, ZMQ_DONTWAIT) < 0) {
    gv::SdkTrace(kDebug, "failed to send sync message\n");
    return false;
  }
  return true;
}

void ForwardRequest(Broker& b, const Request& request) {
  tServer* s = b.s;
  zmsg_t* msg = zmsg_new();
  zmsg_addmem(msg, request.identity.data(), request.identity.size());
  PutU32(msg, s->generation.load());
  const u8 expect = request.expectReply ? 1 : 0;
  zmsg_addmem(msg, &expect, 1);
  for (const Frame& frame : request.packets) {
    const std::vector<u8> bytes = frame.Bytes();
    zmsg_addmem(msg, bytes.data(), bytes.size());
  }
  if (zmsg_send(&msg, s->syncBroker) != 0) {
    gv::SdkTrace(kDebug, "Failed to send packet out!\n");
    zmsg_destroy(&msg);
    return;
  }
  if (request.expectReply) ++b.inFlight;
}

void HandleFrontend(Broker& b) {
  tServer* s = b.s;
  zmsg_t* msg = zmsg_recv(s->frontend);
  if (msg == nullptr) return;
  zframe_t* idFrame = zmsg_pop(msg);
  zframe_t* content = zmsg_pop(msg);
  if (idFrame != nullptr && content != nullptr && zmsg_size(msg) == 0) {
    const std::string identity = FrameString(idFrame);
    std::vector<Request> requests;
    const gv::sharing::FeedResult fed = b.assembler.Feed(
        identity, zframe_data(content), zframe_size(content), gv::MonotonicMs(), &requests);
    if (fed.bad) {
      s->badFrames.fetch_add(1);
      gv::SdkTrace(kDebug, "Bad content packet: dSize: %d\n", static_cast<int>(zframe_size(content)));
    }
    if (fed.blocked) gv::SdkTrace(kDebug, "Blocking cmdFORCEROUTE from remote client\n");
    if (fed.subscribe &&
        std::find(b.subscribers.begin(), b.subscribers.end(), identity) == b.subscribers.end()) {
      b.subscribers.push_back(identity);
      s->subscribers = b.subscribers.size();
      gv::SdkTrace(kDebug, "Added stream entry\n");
    }
    for (const Request& request : requests) ForwardRequest(b, request);
  } else {
    s->badFrames.fetch_add(1);
  }
  zframe_destroy(&idFrame);
  zframe_destroy(&content);
  zmsg_destroy(&msg);
}

void HandleSyncResult(Broker& b) {
  tServer* s = b.s;
  zmsg_t* msg = zmsg_recv(s->syncBroker);
  if (msg == nullptr) return;
  if (b.inFlight > 0) --b.inFlight;
  zframe_t* idFrame = zmsg_pop(msg);
  u32 generation = 0;
  zframe_t* outcome = nullptr;
  // Results of flushed requests are late: nobody waits for them any more.
  if (idFrame != nullptr && PopU32(msg, &generation) && generation == s->generation.load() &&
      (outcome = zmsg_pop(msg)) != nullptr && zframe_size(outcome) == 1) {
    const std::string identity = FrameString(idFrame);
    if (zframe_data(outcome)[0] == kDeviceGone) {
      // An empty frame: the client's stream reports the device gone.
      SendToClient(s, identity, "", 0);
    }
    for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
      SendToClient(s, identity, zframe_data(f), zframe_size(f));
    }
  }
  zframe_destroy(&outcome);
  zframe_destroy(&idFrame);
  zmsg_destroy(&msg);
}

void HandleStreamBatch(Broker& b) {
  zmsg_t* msg = zmsg_recv(b.s->streamBroker);
  zframe_t* kind = msg != nullptr ? zmsg_pop(msg) : nullptr;
  if (kind == nullptr || zframe_size(kind) != 1) {
    gv::SdkTrace(kDebug, "your content has no content!\n");
    zframe_destroy(&kind);
    zmsg_destroy(&msg);
    return;
  }
  if (zframe_data(kind)[0] == kUnaskedKind) {
    // [identity][packet]: an unasked packet for the client that owns it.
    zframe_t* identity = zmsg_pop(msg);
    zframe_t* packet = zmsg_pop(msg);
    if (identity != nullptr && packet != nullptr) {
      SendToClient(b.s, FrameString(identity), zframe_data(packet), zframe_size(packet));
    }
    zframe_destroy(&identity);
    zframe_destroy(&packet);
  } else if (zframe_t* batch = zmsg_pop(msg)) {
    // A subscriber that has gone is forgotten; one that is only slow misses
    // this batch.
    std::erase_if(b.subscribers, [&](const std::string& identity) {
      return !SendToClient(b.s, identity, zframe_data(batch), zframe_size(batch)) &&
             zmq_errno() == EHOSTUNREACH;
    });
    b.s->subscribers = b.subscribers.size();
    zframe_destroy(&batch);
  }
  zframe_destroy(&kind);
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

void HandleBeacon(Broker& b) {
  tServer* s = b.s;
  zmsg_t* msg = zmsg_recv(zactor_sock(s->beacon));
  if (msg == nullptr) return;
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

void BrokerTask(zsock_t* pipe, void* args) {
  tServer* s = static_cast<tServer*>(args);
  Broker b{s, {}, {}, 0, false, 0};
  zsock_signal(pipe, 0);
  for (;;) {
    zmq_pollitem_t items[5];
    int count = 0;
    items[count++] = {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0};
    items[count++] = {zsock_resolve(s->syncBroker), 0, ZMQ_POLLIN, 0};
    items[count++] = {zsock_resolve(s->streamBroker), 0, ZMQ_POLLIN, 0};
    const int beaconItem = s->beaconStarted ? count++ : -1;
    if (beaconItem >= 0) items[beaconItem] = {zsock_resolve(zactor_sock(s->beacon)), 0, ZMQ_POLLIN, 0};
    // Past the limit, client frames wait in their connections until the
    // device has caught up.
    const int frontendItem = b.inFlight < kMaxRequestsInFlight ? count++ : -1;
    if (frontendItem >= 0) items[frontendItem] = {zsock_resolve(s->frontend), 0, ZMQ_POLLIN, 0};

    // Sleep until something arrives or a set or an answer runs out.
    const u64 now = gv::MonotonicMs();
    u64 due = b.assembler.NextExpiry();
    if (b.answering && (due == 0 || b.answerTime + kAnswerLifetimeMs + 1 < due)) {
      due = b.answerTime + kAnswerLifetimeMs + 1;
    }
    const long timeout = due == 0 ? -1 : (due > now ? static_cast<long>(due - now) : 0);
    const int ready = zmq_poll(items, count, timeout);
    raiseConsoleInterrupt();
    if (ready < 0 && zmq_errno() != EINTR) break;
    if (ready > 0) {
      if (items[0].revents & ZMQ_POLLIN) {
        zmsg_t* msg = zmsg_recv(pipe);
        zmsg_destroy(&msg);
        break;  // a stop, or czmq's termination
      }
      if (items[2].revents & ZMQ_POLLIN) HandleStreamBatch(b);
      if (items[1].revents & ZMQ_POLLIN) HandleSyncResult(b);
      if (frontendItem >= 0 && (items[frontendItem].revents & ZMQ_POLLIN)) HandleFrontend(b);
      if (beaconItem >= 0 && (items[beaconItem].revents & ZMQ_POLLIN)) HandleBeacon(b);
    }
    const u64 after = gv::MonotonicMs();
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
void SendFromFilter(tServer* s, u8 kind, const void* a, size_t aSize, const void* b, size_t bSize) {
  void* socket = zsock_resolve(s->streamFilter);
  if (socket == nullptr) return;
  const bool two = b != nullptr;
  if (zmq_send(socket, &kind, 1, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
      zmq_send(socket, a, aSize, (two ? ZMQ_SNDMORE : 0) | ZMQ_DONTWAIT) < 0 ||
      (two && zmq_send(socket, b, bSize, ZMQ_DONTWAIT) < 0)) {
    gv::SdkTrace(kDebug, "stream batch lost\n");
  }
}

// An unasked packet (not the answer to the request in progress) goes to the
// client that owns its key; true when it was taken for one.
bool RouteUnasked(tServer* s, const tPacket* packet) {
  std::string owner;
  {
    std::lock_guard<std::mutex> lock(s->ownersMutex);
    if (s->awaiting && gv::sharing::IsReplyTo(s->current, packet)) return false;
    auto found = s->owners.find(OwnerKey(packet));
    if (found == s->owners.end()) return false;
    owner = found->second;
  }
  u8 frame[TPACKET_MAX_FRAME];
  u32 size = 0;
  if (tPacket_GetBytes(packet, frame, sizeof frame, &size) != tErrNone) return false;
  SendFromFilter(s, kUnaskedKind, owner.data(), owner.size(), frame, size);
  s->routed.fetch_add(1);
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
  if (taken == 0 && !heartbeat && packet->length > 0 && RouteUnasked(s, packet)) taken = 1;
  return taken;
}

void RemoveStreamFilter(tServer* s) {
  if (s->filterToken == 0 || !s->state || s->state->userFilterMutex == nullptr) return;
  tMutex_Lock(s->state->userFilterMutex);
  std::erase_if(s->state->userFilters,
                [s](const gv::UserFilterEntry& e) { return e.token == s->filterToken; });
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
  zsock_set_sndhwm(s->frontend, kClientSendHighWater);
  // Sends to a client that has gone fail instead of vanishing, so that its
  // subscription can be dropped.
  zsock_set_router_mandatory(s->frontend, 1);
  const int port = zsock_bind(s->frontend, "tcp://%s:*", text);
  if (port <= 0 || port > 0xFFFF) {
    gv::SdkTrace(kDebug, "Could not find open port\n");
    return false;
  }
  s->frontendPort = static_cast<u16>(port);
  gv::SdkTrace(kDebug, "_initServer: server->frontendPort: %d\n", port);
  if (!MakeUnboundedPair(&s->streamBroker, &s->streamFilter, "stream") ||
      !MakeUnboundedPair(&s->syncBroker, &s->syncTask, "sync")) {
    return false;
  }
  s->broker = zactor_new(BrokerTask, s);
  if (s->broker == nullptr) return false;
  s->sync = zactor_new(SyncTask, s);
  if (s->sync == nullptr) return false;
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
  }
  server->generation.fetch_add(1);
  if (server->state) gv::PacketFifoWake(server->state->inboundQueue.load());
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
  zactor_destroy(&s->sync);  // each returns once its task has ended
  zactor_destroy(&s->broker);
  (void)s->syncEnded.load(std::memory_order_acquire);
  (void)s->brokerEnded.load(std::memory_order_acquire);
  zactor_destroy(&s->beacon);
  zsock_destroy(&s->syncBroker);
  zsock_destroy(&s->syncTask);
  zsock_destroy(&s->streamBroker);
  zsock_destroy(&s->streamFilter);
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
  return counters;
}

}  // namespace gv
