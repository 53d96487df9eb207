// Link: stream subscriptions, the stream cache, callback dispatch on a
// thread of the Link's own, and the packet log.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/coding.h"
#include "common/link_engine.h"
#include "common/link_registry.h"
#include "gridvault/tFile.h"
#include "gridvault/tTime.h"
#include "sdk/link_impl.h"

namespace Tessaron::GridVault {
namespace {

constexpr u8 kStreamCommand = 93;
constexpr u8 kSubscribe = 1;
constexpr u8 kUnsubscribe = 2;
constexpr u8 kWild = Link::STREAM_WILDCARD;
constexpr u32 kLogNoLinkMs = 50;

// Sample length of each kind (0: no sample).
constexpr u8 kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// Masks tried against a concrete key, in order: wildcards in the low word
// with the subindex as it is, then with the subindex a wildcard too.
constexpr u64 kMasks[15] = {
    0xFF, 0xFF00, 0xFFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
    0xFF00000000, 0xFF000000FF, 0xFF0000FF00, 0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF,
    0xFF00FFFF00, 0xFF00FFFFFF};

bool KeyMatches(u64 key, u8 module, u8 cmd, u8 option, u8 index, u8 subindex) {
  const u8 want[5] = {module, cmd, option, index, subindex};
  for (int e = 0; e < 5; ++e) {
    if (want[e] != kWild &&
        Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) != want[e]) {
      return false;
    }
  }
  return true;
}

bool IsLearnedKey(u64 key) {
  for (int e = 0; e < 5; ++e) {
    if (Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) == kWild) return false;
  }
  return true;
}

// Every Link that streams from one link shares one filter on it, which hands
// each stream packet to all of them: the engine stops at the first filter
// that takes a packet, so a filter of each Link's own would starve the
// Links added after it. Lock order: the Links' control locks, the hub table,
// the link's filter lock, a hub's member lock, the Links' map locks.
struct StreamHub {
  u32 token = 0;                   // the filter's token on the link
  std::mutex mutex;                // taken on the link's reader thread
  std::vector<LinkImpl*> members;  // under mutex
};

struct HubTable {
  std::mutex mutex;  // never taken on a link's reader thread
  std::map<tLinkRef, std::unique_ptr<StreamHub>> hubs;
};

HubTable& Hubs() {
  static auto* table = new HubTable;  // outlives every Link, also at exit
  return *table;
}

// The link's filter: true (taken) when any member took the packet, that is
// for every stream packet; each member queues its own callbacks.
u8 HubFilter(const tPacket* packet, void* ref) {
  auto* hub = static_cast<StreamHub*>(ref);
  std::lock_guard<std::mutex> lock(hub->mutex);
  bool taken = false;
  for (LinkImpl* member : hub->members) {
    if (Link::linkStreamFilter(packet, member)) taken = true;
  }
  return taken ? 1 : 0;
}

// Adds `impl` to the streaming Links of `link`, putting the shared filter on
// the link for the first one.
tErr JoinStreamHub(tLinkRef link, LinkImpl* impl) {
  HubTable& table = Hubs();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.hubs.find(link);
  if (found == table.hubs.end()) {
    auto hub = std::make_unique<StreamHub>();
    hub->members.push_back(impl);
    const tErr added = gv::LinkAddSdkFilter(link, HubFilter, hub.get(), &hub->token);
    if (added != tErrNone) return added;
    table.hubs.emplace(link, std::move(hub));
    return tErrNone;
  }
  StreamHub& hub = *found->second;
  std::lock_guard<std::mutex> members(hub.mutex);
  if (std::find(hub.members.begin(), hub.members.end(), impl) == hub.members.end()) {
    hub.members.push_back(impl);
  }
  return tErrNone;
}

// Takes `impl` off the streaming Links of `link`; once this returns the
// filter never reaches it again. The last one takes the filter off the link.
void LeaveStreamHub(tLinkRef link, LinkImpl* impl) {
  HubTable& table = Hubs();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.hubs.find(link);
  if (found == table.hubs.end()) return;
  bool empty = false;
  {
    std::lock_guard<std::mutex> members(found->second->mutex);
    std::erase(found->second->members, impl);
    empty = found->second->members.empty();
  }
  if (!empty) return;
  // Not under the member lock: the reader thread takes the link's filter
  // lock before it.
  tLink_RemoveUserPacketFilter(link, found->second->token);
  table.hubs.erase(found);
}

// Whether a Link streaming from `link` (the caller's included) holds the
// subscription `key`: the device holds one subscription of a key for them
// all.
bool SubscriptionHeld(tLinkRef link, u64 key) {
  HubTable& table = Hubs();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.hubs.find(link);
  if (found == table.hubs.end()) return false;
  std::lock_guard<std::mutex> members(found->second->mutex);
  for (LinkImpl* member : found->second->members) {
    std::lock_guard<std::mutex> map(member->mapMutex);
    if (member->streams.count(key) != 0) return true;
  }
  return false;
}

// Subscription requests on one link go one at a time, so whether another
// Link still holds a key is decided and the device told before another
// Link's request can overtake. Never held while joining a thread.
class SubscribeTurn {
 public:
  explicit SubscribeTurn(tLinkRef link) : link_(link) {
    Table& table = Turns();
    {
      std::lock_guard<std::mutex> lock(table.mutex);
      try {
        Turn& turn = table.turns[link_];
        ++turn.users;
        mutex_ = &turn.mutex;
      } catch (const std::bad_alloc&) {
        return;  // no room for a turn: the request goes unserialised
      }
    }
    mutex_->lock();
  }
  ~SubscribeTurn() {
    if (mutex_ == nullptr) return;
    mutex_->unlock();
    Table& table = Turns();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.turns.find(link_);
    if (it != table.turns.end() && --it->second.users == 0) table.turns.erase(it);
  }
  SubscribeTurn(const SubscribeTurn&) = delete;
  SubscribeTurn& operator=(const SubscribeTurn&) = delete;

 private:
  struct Turn {
    std::mutex mutex;
    u32 users = 0;
  };
  struct Table {
    std::mutex mutex;
    std::map<tLinkRef, Turn> turns;
  };
  static Table& Turns() {
    static auto* table = new Table;  // outlives every Link, also at exit
    return *table;
  }
  tLinkRef link_;
  std::mutex* mutex_ = nullptr;
};

void EraseMatching(LinkImpl* impl, u8 module, u8 cmd, u8 option, u8 index) {
  std::lock_guard<std::mutex> lock(impl->mapMutex);
  for (auto it = impl->streams.begin(); it != impl->streams.end();) {
    if (KeyMatches(it->first, module, cmd, option, index, kWild)) it = impl->streams.erase(it);
    else ++it;
  }
}

tErr PacketLogWriter(tFile* file, void* ref) {
  auto* impl = static_cast<LinkImpl*>(ref);
  const tLinkRef id = impl->linkId.load();
  if (id == 0) {
    tTime_MSSleep(kLogNoLinkMs);
    return tErrConnection;
  }
  u32 direction = 0;
  u32 length = 64;
  u8 buffer[64] = {};
  const u64 seen = gv::PacketLogEvents(id);
  const tErr err = tLink_PacketDebug_Read(id, &direction, &length, buffer);
  if (err == tErrNotFound) {
    // Nothing recorded: sleep until the link records a frame or the logger
    // stops.
    gv::PacketLogAwait(id, seen, [impl] { return impl->loggerStopping.load(); });
    return err;
  }
  if (err != tErrNone) {
    tTime_MSSleep(kLogNoLinkMs);  // the link went: wait before the logger asks again
    return err;
  }
  if (length > sizeof buffer) length = sizeof buffer;
  tFile_Printf(file, "%d %s ", static_cast<int>(length), direction == 1 ? ">" : "<");
  for (u32 i = 0; i < length; ++i) {
    if (direction == 3) tFile_Printf(file, "%c", buffer[i]);
    else tFile_Printf(file, "0x%X ", buffer[i]);
  }
  tFile_Printf(file, "\r\n");
  return tErrNone;
}

}  // namespace

tErr LinkImpl::StopPacketLogger() {
  if (logger == nullptr) return tErrNone;
  loggerStopping = true;
  gv::PacketLogWake(linkId.load());
  const tErr err = tLogger_Disable(logger);
  loggerStopping = false;
  return err;
}

// ---- static helpers

u64 Link::createStreamKey(u8 module, u8 cmd, u8 option, u8 index, u8 subindex) {
  return static_cast<u64>(subindex) << 32 | static_cast<u64>(module) << 24 |
         static_cast<u64>(cmd) << 16 | static_cast<u64>(option) << 8 | index;
}

u8 Link::getStreamKeyElement(u64 key, STREAM_KEY element) {
  switch (element) {
    case STREAM_KEY_MODULE:
      return static_cast<u8>(key >> 24);
    case STREAM_KEY_CMD:
      return static_cast<u8>(key >> 16);
    case STREAM_KEY_OPTION:
      return static_cast<u8>(key >> 8);
    case STREAM_KEY_INDEX:
      return static_cast<u8>(key);
    case STREAM_KEY_SUBINDEX:
      return static_cast<u8>(key >> 32);
    default:
      return 0;
  }
}

bool Link::isStreamPacket(const tPacket* packet) { return tUEI_isStreamPacket(packet) != 0; }

bool Link::getStreamPacketType(const tPacket* packet, STREAM_PACKET* kind) {
  STREAM_PACKET found = STREAM_PACKET_NONE;
  bool result = false;
  if (isStreamPacket(packet)) {
    if (tUEI_getBytesSequence(packet) != 0 || tUEI_getBytesContinue(packet) != 0) {
      found = STREAM_PACKET_BYTES;
      result = true;
    } else if (packet->length >= 4 && packet->data[3] >= 1 && packet->data[3] <= 7) {
      found = static_cast<STREAM_PACKET>(packet->data[3]);
      result = true;
    }
  }
  if (kind != nullptr) *kind = found;
  return result;
}

bool Link::isStreamSample(const tPacket* packet) {
  STREAM_PACKET kind = STREAM_PACKET_NONE;
  if (!getStreamPacketType(packet, &kind) || kind == STREAM_PACKET_BYTES) return false;
  return packet->length == kSampleLength[kind] && packet->data[packet->length - 1] == 0;
}

bool Link::isSubindexType(STREAM_PACKET kind) {
  return kind == STREAM_PACKET_SUBINDEX_BYTE || kind == STREAM_PACKET_SUBINDEX_SHORT ||
         kind == STREAM_PACKET_SUBINDEX_INT;
}

tErr Link::getStreamSample(const tPacket* packet, u64* timestamp, u32* value, u8* subindex) {
  if (!isStreamPacket(packet)) return tErrPacket;
  STREAM_PACKET kind = STREAM_PACKET_NONE;
  getStreamPacketType(packet, &kind);
  if (kind == STREAM_PACKET_BYTES) return tErrSize;
  if (kind == STREAM_PACKET_NONE) return tErrUnknown;
  if (!isStreamSample(packet)) return tErrPacket;
  const bool sub = isSubindexType(kind);
  const u8* d = packet->data;
  const u8* stamp = d + (sub ? 5 : 4);
  const u8* v = stamp + 8;
  u32 sample = 0;
  switch (sub ? kind - 4 : kind) {
    case STREAM_PACKET_BYTE:
      sample = v[0];
      break;
    case STREAM_PACKET_SHORT:
      sample = gv::LoadBE16(v);
      break;
    default:
      sample = gv::LoadBE32(v);
      break;
  }
  if (value != nullptr) *value = sample;
  if (timestamp != nullptr) {
    *timestamp = static_cast<u64>(gv::LoadBE32(stamp)) << 32 | gv::LoadBE32(stamp + 4);
  }
  if (subindex != nullptr) *subindex = sub ? d[4] : 0;
  return tErrNone;
}

void Link::getTimestampParts(u64 timestamp, u32* high, u32* low) {
  if (high != nullptr) *high = static_cast<u32>(timestamp >> 32);
  if (low != nullptr) *low = static_cast<u32>(timestamp);
}

bool Link::linkStreamFilter(const tPacket* packet, void* implRef) {
  STREAM_PACKET kind = STREAM_PACKET_NONE;
  if (implRef == nullptr || !getStreamPacketType(packet, &kind)) return false;
  auto* impl = static_cast<LinkImpl*>(implRef);
  const u8* d = packet->data;
  const u8 subindex = isSubindexType(kind) ? d[4] : 0;
  const u64 key = createStreamKey(packet->address, d[0], d[1] & 0x3F, d[2] & 0x1F, subindex);
  u32 value = 0;
  const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == tErrNone;

  std::lock_guard<std::mutex> lock(impl->mapMutex);
  auto exact = impl->streams.find(key);
  if (exact != impl->streams.end()) {
    impl->QueueStreamCallback(exact->second, packet);
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = 1;
    }
  }
  bool subscribed = false;
  for (const u64 mask : kMasks) {
    auto it = impl->streams.find(key | mask);
    if (it == impl->streams.end()) continue;
    impl->QueueStreamCallback(it->second, packet);
    subscribed = true;
  }
  if (exact == impl->streams.end() && subscribed && sample) {
    try {
      StreamEntry learned;
      learned.key = key;
      learned.fresh = 1;
      learned.value = value;
      impl->streams.emplace(key, std::move(learned));
    } catch (const std::bad_alloc&) {
      // The value is not cached; the callbacks were queued all the same.
    }
  }
  return true;
}

// ---- dispatch

namespace {
// The Link whose stream callbacks this thread dispatches (null elsewhere),
// and the generation of the thread.
thread_local const LinkImpl* t_dispatching = nullptr;
thread_local u64 t_dispatchGeneration = 0;
}  // namespace

bool LinkImpl::OnDispatchThread() const { return t_dispatching == this; }

bool LinkImpl::DispatchStoppedHere() {
  if (!OnDispatchThread()) return false;
  std::lock_guard<std::mutex> lock(ringMutex);
  return runningGeneration != t_dispatchGeneration;
}

void LinkImpl::LinkCameUp(void* ref) {
  auto* impl = static_cast<LinkImpl*>(ref);
  {
    std::lock_guard<std::mutex> lock(impl->ringMutex);
    impl->linkCameUp = true;
  }
  impl->ringChanged.notify_all();
}

void LinkImpl::UnwatchLinkLocked() {
  for (auto& [state, token] : runningWatches) gv::LinkRemoveRunningWatcher(*state, token);
  runningWatches.clear();
}

void LinkImpl::WatchLinkLocked(tLinkRef id) {
  UnwatchLinkLocked();
  const std::shared_ptr<gv::DeviceItem> item = gv::RegistryLookupEntry(id);
  if (!item) return;
  try {
    runningWatches.reserve(2);
  } catch (const std::bad_alloc&) {
    return;  // recoveries are then confirmed with the next request
  }
  std::shared_ptr<gv::LinkState> watched[2] = {item->state,
                                               gv::RegistryLookupLink(item->servedLinkId.load())};
  for (std::shared_ptr<gv::LinkState>& state : watched) {
    u32 token = 0;
    if (state && gv::LinkAddRunningWatcher(*state, &LinkImpl::LinkCameUp, this, &token) == tErrNone) {
      runningWatches.emplace_back(std::move(state), token);
    }
  }
}

void LinkImpl::QueueStreamCallback(const StreamEntry& entry, const tPacket* packet) {
  if (!entry.callback) return;
  std::lock_guard<std::mutex> lock(ringMutex);
  if (runningGeneration == 0) return;
  const u16 next = static_cast<u16>(head + 1 == kRingSlots ? 0 : head + 1);
  if (next == tail) return;  // full: the newest callback is dropped
  tPacket* copy = tPacket_Copy(packet);
  if (copy == nullptr) return;
  try {
    ring[next].callback = entry.callback;
  } catch (const std::bad_alloc&) {
    tPacket_Destroy(&copy);
    return;
  }
  ring[next].ref = entry.ref;
  ring[next].packet = copy;
  head = next;
  ringChanged.notify_one();
}

void LinkImpl::DispatchWorker(u64 generation) {
  t_dispatching = this;
  t_dispatchGeneration = generation;
  std::unique_lock<std::mutex> lock(ringMutex);
  for (;;) {
    ringChanged.wait(lock, [&] {
      return runningGeneration != generation || tail != head || linkCameUp;
    });
    if (runningGeneration != generation) return;
    if (linkCameUp) {
      // The link recovered by itself: the device is confirmed and its
      // subscriptions sent again now, not with the caller's next request.
      linkCameUp = false;
      lock.unlock();
      RunningLink();
      lock.lock();
      continue;
    }
    tail = static_cast<u16>(tail + 1 == kRingSlots ? 0 : tail + 1);
    StreamCallbackEntry call = std::move(ring[tail]);
    ring[tail] = StreamCallbackEntry{};
    lock.unlock();
    if (call.callback) call.callback(call.packet, call.ref);
    tPacket_Destroy(&call.packet);
    lock.lock();
  }
}

void LinkImpl::RemoveStreamFilter() {
  std::lock_guard<std::mutex> lock(controlMutex);
  if (filterLink != 0) LeaveStreamHub(filterLink, this);
  filterLink = 0;
  UnwatchLinkLocked();
}

void LinkImpl::StopRingLocked(std::thread* finished) {
  std::lock_guard<std::mutex> lock(ringMutex);
  runningGeneration = 0;
  while (tail != head) {
    tail = static_cast<u16>(tail + 1 == kRingSlots ? 0 : tail + 1);
    if (ring[tail].packet != nullptr) tPacket_Destroy(&ring[tail].packet);
    ring[tail] = StreamCallbackEntry{};
  }
  ringChanged.notify_all();
  // From a callback the thread cannot join itself: it ends when the
  // callback returns and is joined by the next start or the destructor.
  if (dispatchThread.joinable() && dispatchThread.get_id() != std::this_thread::get_id()) {
    *finished = std::move(dispatchThread);
  }
}

void LinkImpl::StopDispatch() {
  {
    std::lock_guard<std::mutex> lock(mapMutex);
    streams.clear();
  }
  std::thread finished;
  {
    std::lock_guard<std::mutex> control(controlMutex);
    StopRingLocked(&finished);
  }
  if (finished.joinable()) finished.join();
}

void LinkImpl::StopDispatchIfEmpty() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> control(controlMutex);
    {
      std::lock_guard<std::mutex> lock(mapMutex);
      if (!streams.empty()) return;
    }
    if (filterLink != 0) LeaveStreamHub(filterLink, this);
    filterLink = 0;
    UnwatchLinkLocked();
    StopRingLocked(&finished);
  }
  if (finished.joinable()) finished.join();
}

tErr LinkImpl::EnableStreamDispatch(bool on) {
  const tLinkRef id = linkId.load();
  if (!on || id == 0) {
    RemoveStreamFilter();
    if (!on) StopDispatch();
    return id == 0 ? tErrConnection : tErrNone;
  }
  std::thread old;
  {
    std::lock_guard<std::mutex> control(controlMutex);
    if (filterLink != 0 && filterLink != id) {
      LeaveStreamHub(filterLink, this);
      filterLink = 0;
    }
    if (filterLink == 0) {
      const tErr joined = JoinStreamHub(id, this);
      if (joined != tErrNone) return joined;
      filterLink = id;
      WatchLinkLocked(id);
    }
    std::lock_guard<std::mutex> lock(ringMutex);
    if (dispatchThread.joinable()) {
      if (runningGeneration == dispatchGeneration) return tErrNone;  // running
      if (dispatchThread.get_id() == std::this_thread::get_id()) {
        // Re-enabled from a callback after a stop: this thread runs on.
        runningGeneration = dispatchGeneration;
        return tErrNone;
      }
      old = std::move(dispatchThread);  // stopped; joined below
    }
  }
  if (old.joinable()) old.join();
  std::lock_guard<std::mutex> control(controlMutex);
  if (dispatchThread.joinable()) return tErrNone;  // started meanwhile from a callback
  u64 generation = 0;
  {
    std::lock_guard<std::mutex> lock(ringMutex);
    generation = ++lastGeneration;
    runningGeneration = generation;
  }
  try {
    dispatchThread = std::thread([this, generation] { DispatchWorker(generation); });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(ringMutex);
    runningGeneration = 0;
    return tErrResource;
  }
  dispatchGeneration = generation;
  return tErrNone;
}

// ---- subscriptions and the cache

namespace {

// Asks the device to stream (or stop streaming) what `key` names, and waits
// for its answer: the device's error code, or tErrNone.
tErr SubscriptionExchange(Link* link, u64 key, bool enable) {
  uei record{};
  record.module = Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE);
  record.command = kStreamCommand;
  record.option = enable ? kSubscribe : kUnsubscribe;
  record.type = ueiTypeInt;
  record.value.intValue = static_cast<u32>(key);
  return ExchangeUeiSet(link, &record, false, 0);
}

}  // namespace

tErr LinkImpl::Resubscribe() {
  std::vector<u64> subscriptions;
  {
    std::lock_guard<std::mutex> lock(mapMutex);
    for (auto it = streams.begin(); it != streams.end();) {
      if (IsLearnedKey(it->first)) {
        it = streams.erase(it);
      } else {
        subscriptions.push_back(it->first);
        ++it;
      }
    }
  }
  if (subscriptions.empty()) return tErrNone;
  tErr first = EnableStreamDispatch(true);
  for (const u64 key : subscriptions) {
    if (DispatchStoppedHere()) break;  // the Link stops streaming: the rest is moot
    const tErr err = SubscriptionExchange(owner.load(), key, true);
    if (first == tErrNone) first = err;
  }
  return first;
}

tErr Link::registerStreamCallback(u8 module, u8 cmd, u8 option, u8 index, bool enable,
                                  StreamCallback callback, void* ref) {
  if ((module & 1) != 0) return tErrParam;
  if (impl_ == nullptr) return tErrResource;
  const u64 key = createStreamKey(module, cmd, option, index, kWild);
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mapMutex);
    if (enable) {
      StreamEntry& entry = impl_->streams[key];
      entry.key = key;
      entry.callback = std::move(callback);
      entry.ref = ref;
    } else {
      for (auto it = impl_->streams.begin(); it != impl_->streams.end();) {
        if (KeyMatches(it->first, module, cmd, option, index, kWild)) it = impl_->streams.erase(it);
        else ++it;
      }
    }
    empty = impl_->streams.empty();
  }
  // An empty map is decided again under the control lock: a subscription of
  // another thread may have come since.
  tErr result = tErrNone;
  if (!empty) {
    result = impl_->EnableStreamDispatch(true);
  } else {
    impl_->StopDispatchIfEmpty();
    if (impl_->linkId.load() == 0) result = tErrConnection;
  }
  if (result == tErrNone) {
    const SubscribeTurn turn(impl_->linkId.load());
    // Only the last subscriber of the key on the link tells the device to
    // stop streaming it.
    if (!enable && SubscriptionHeld(impl_->linkId.load(), key)) {
      return tErrNone;
    }
    result = SubscriptionExchange(this, key, enable);
  }
  if (result != tErrNone) {
    EraseMatching(impl_, module, cmd, option, index);
    bool nowEmpty = false;
    {
      std::lock_guard<std::mutex> lock(impl_->mapMutex);
      nowEmpty = impl_->streams.empty();
    }
    if (nowEmpty && impl_->linkId.load() != 0) impl_->StopDispatchIfEmpty();
  }
  return result;
}

tErr Link::enableStream(u8 module, u8 cmd, u8 option, u8 index, bool enable) {
  return registerStreamCallback(module, cmd, option, index, enable, StreamCallback(), nullptr);
}

std::vector<u64> Link::filterActiveStreamKeys(u8 module, u8 cmd, u8 option, u8 index, u8 subindex,
                                              bool lock) {
  std::vector<u64> keys;
  if (impl_ == nullptr) return keys;
  std::unique_lock<std::mutex> guard(impl_->mapMutex, std::defer_lock);
  if (lock) guard.lock();
  for (const auto& [key, entry] : impl_->streams) {
    if (KeyMatches(key, module, cmd, option, index, subindex)) keys.push_back(key);
  }
  return keys;
}

tErr Link::getStreamValue(u8 module, u8 cmd, u8 option, u8 index, u8 subindex, u32* value) {
  if (value == nullptr) return tErrParam;
  if (impl_ == nullptr) return tErrNotFound;
  std::lock_guard<std::mutex> lock(impl_->mapMutex);
  auto it = impl_->streams.find(createStreamKey(module, cmd, option, index, subindex));
  if (it == impl_->streams.end()) return tErrNotFound;
  *value = it->second.value;
  if (!it->second.fresh) return tErrStreamStale;
  it->second.fresh = 0;
  return tErrNone;
}

tErr Link::getStreamStatus(u8 module, u8 cmd, u8 option, u8 index, u8 subindex,
                           StreamStatusEntry* entries, u32 capacity, u32* count) {
  if (impl_ == nullptr || impl_->RunningLink() == 0) return tErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return tErrParam;
  const std::vector<u64> keys = filterActiveStreamKeys(module, cmd, option, index, subindex, true);
  std::lock_guard<std::mutex> lock(impl_->mapMutex);
  *count = 0;
  for (const u64 key : keys) {
    auto it = impl_->streams.find(key);
    if (it == impl_->streams.end() || !IsLearnedKey(key)) continue;
    if (*count == capacity) return tErrSize;
    entries[*count] = StreamStatusEntry{key, it->second.value};
    ++*count;
  }
  return tErrNone;
}

tErr Link::isLinkStreaming(u8 module, u8* streaming) {
  if (streaming == nullptr) return tErrParam;
  uei reply{};
  reply.module = module;
  reply.command = kStreamCommand;
  reply.option = kSubscribe;
  UeiWait wait;
  wait.record = &reply;
  wait.width = 1;
  const tErr result = ExchangeUeiGet(this, &wait, kUeiReplyMs);
  if (result != tErrNone) return result;
  *streaming = reply.value.byteValue;
  return tErrNone;
}

// ---- packet log

tErr Link::enablePacketLog(const char* file) {
  if (file == nullptr) return tErrParam;
  if (impl_ == nullptr) return tErrConfiguration;
  const tLinkRef id = impl_->linkId.load();
  if (id == 0) return tErrConfiguration;
  tErr err = tLink_PacketDebug_Enable(id);
  if (err != tErrNone) return err;
  if (impl_->logger == nullptr) {
    impl_->logger = tLogger_Create(impl_, PacketLogWriter, file);
    if (impl_->logger == nullptr) return tErrIO;  // the file cannot be opened
  }
  impl_->loggerStopping = false;
  err = tLogger_Enable(impl_->logger);
  if (err != tErrNone) return err;
  static const char kStart[] = "START";
  tLink_PacketDebug_Write(id, 3, sizeof kStart, reinterpret_cast<const u8*>(kStart));
  impl_->packetLogOn = true;
  return tErrNone;
}

void LinkImpl::ResumePacketLog() {
  const tLinkRef id = linkId.load();
  if (!packetLogOn || logger == nullptr || id == 0) return;
  if (tLink_PacketDebug_Enable(id) != tErrNone) return;
  loggerStopping = false;
  tLogger_Enable(logger);
}

tErr Link::disablePacketLog() {
  if (impl_ == nullptr) return tErrConfiguration;
  const tLinkRef id = impl_->linkId.load();
  if (id == 0) return tErrConfiguration;
  impl_->packetLogOn = false;
  tLink_PacketDebug_Disable(id);
  return impl_->StopPacketLogger();
}

}  // namespace Tessaron::GridVault
