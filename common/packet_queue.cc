/*
 * Keeps packet queues in a process-wide registry under nonzero u64 ids. Each queue holds its own
 * copies of the packets put into it, tagged with sequence numbers that increase and wrap, all
 * guarded by the queue's mutex. Puts append and then either drop the oldest packets past
 * TPACKETFIFO_MAX_WAITING or wait for room. Gets and awaits take the front packet or the first one
 * a filter accepts. Every entry point first takes a shared_ptr from the registry, so a queue
 * destroyed meanwhile stays alive for that caller, which finds it inactive and returns.
 */
#include "common/packet_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "common/sdk_trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr free a queued packet through tPacket_Destroy, which takes the pointer's address.
struct tPacketDeleter {
  void operator()(tPacket* packet) const { tPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<tPacket, tPacketDeleter>;

// One queued packet, owned by the queue; its sequence lets cursors offer each packet only once.
struct Entry {
  OwnedPacket packet;
  u32 sequence;
};

struct PacketFifo {
  std::deque<Entry> entries;     // sequences increase from front to back
  std::condition_variable wake;
  std::condition_variable room;  // puts that wait for the queue to have room
  u32 roomWaiters = 0;           // guarded by mutex
  std::mutex mutex;
  // Cleared only by tPacketFifo_Destroy; a caller still holding the queue sees it cleared and
  // stops waiting or putting.
  bool active = true;            // guarded by mutex
  u32 nextSequence = 0;          // guarded by mutex
};

// The registry is built on first use and deliberately never destroyed: a link
// thread that was given up on may still reach it while the process exits.
struct Registry {
  std::mutex mutex;
  std::map<u64, std::shared_ptr<PacketFifo>> queues;
  // Starts at 1 because 0 is the failure value of tPacketFifo_Create.
  u64 nextId = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Packets dropped by tPacketFifo_Put over all queues; atomic because it is updated after the queue
// lock is released.
std::atomic<u64> g_droppedTotal{0};

// Returns a shared owner, so the queue outlives a concurrent destroy for this caller; null for an
// unknown id. The registry lock is released before any queue lock is taken.
std::shared_ptr<PacketFifo> Lookup(u64 id) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.queues.find(id);
  if (it == registry.queues.end()) return nullptr;
  return it->second;
}

// a is newer than b (sequence numbers wrap at 2^32).
bool Newer(u32 a, u32 b) { return static_cast<s32>(a - b) > 0; }

// The sequence of the oldest packet waiting, or the next one to be put when
// none waits. Queue mutex held.
u32 OldestSequence(const PacketFifo& fifo) {
  // For an empty queue with nextSequence 0 this gives 0, and StartOf then starts from 0xFFFFFFFF.
  return fifo.entries.empty() ? fifo.nextSequence : fifo.entries.front().sequence;
}

// Removes the entry at `position` and hands its packet to the caller. Queue
// mutex held.
tPacket* TakeAt(PacketFifo& fifo, std::deque<Entry>::iterator position) {
  // Releasing before the erase keeps the deleter from destroying the packet; the caller owns it
  // now.
  tPacket* packet = position->packet.release();
  fifo.entries.erase(position);
  // Room-waiting puts are notified only when some are counted.
  if (fifo.roomWaiters != 0) fifo.room.notify_all();
  return packet;
}

// Puts `packet` at the back with the next sequence; false when memory runs
// out. Queue mutex held.
bool Append(PacketFifo& fifo, OwnedPacket packet) {
  // The sequence is used up only by a successful push, so sequences in the queue stay contiguous.
  try {
    fifo.entries.push_back(Entry{std::move(packet), fifo.nextSequence});
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++fifo.nextSequence;
  return true;
}

bool Accepts(tPacketFilter filter, const tPacket* packet, const void* ref) {
  return filter(packet, ref) != 0;
}

// A timeout of 0 gives a deadline of now, so a wait tests its condition once and returns without
// sleeping.
Clock::time_point DeadlineAfter(u32 timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(static_cast<u64>(timeoutMs));
}

// Takes the oldest packet, sleeping until one arrives. It returns null when the queue is missing
// or destroyed, `keepWaiting` answers false, or the deadline passes. The condition is tested with
// the lock held before each sleep.
tPacket* AwaitOldest(u64 id, u32 timeoutMs, const gv::KeepWaiting* keepWaiting) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return nullptr;
  const Clock::time_point deadline = DeadlineAfter(timeoutMs);
  try {
    std::unique_lock<std::mutex> lock(fifo->mutex);
    while (fifo->entries.empty() && fifo->active) {
      if (keepWaiting != nullptr && !(*keepWaiting)()) return nullptr;
      if (Clock::now() >= deadline) return nullptr;
      // Early or spurious wakes just loop and test again.
      fifo->wake.wait_until(lock, deadline);
    }
    // Destroy clears the entries, so a destroyed queue ends up here with null.
    if (fifo->entries.empty()) return nullptr;
    return TakeAt(*fifo, fifo->entries.begin());
  } catch (...) {
    return nullptr;
  }
}

// Offers the packets newer than `*lastExamined` to the filter, from the
// front, moving `*lastExamined` past each; takes the first accepted. Queue
// mutex held.
tPacket* TakeFirstNewer(PacketFifo& fifo, tPacketFilter filter, const void* ref, u32* lastExamined) {
  // Entries are in sequence order, so the first newer one is the oldest unseen. The cursor moves
  // past rejected packets too. Example: with lastExamined 4 and sequences 3, 5, 6, packet 3 is
  // skipped and 5 is rejected (lastExamined 5). Packet 6 is accepted and taken (lastExamined 6).
  for (auto it = fifo.entries.begin(); it != fifo.entries.end(); ++it) {
    if (!Newer(it->sequence, *lastExamined)) continue;
    *lastExamined = it->sequence;
    if (Accepts(filter, it->packet.get(), ref)) return TakeAt(fifo, it);
  }
  return nullptr;
}

// Where a wait starts offering: after the cursor, or (fresh) before the
// oldest packet. Queue mutex held.
u32 StartOf(const PacketFifo& fifo, const gv::FifoCursor* cursor) {
  // A fresh start is one before the oldest, so Newer counts every waiting packet. Example: oldest
  // 10 gives a start of 9.
  return cursor != nullptr && cursor->started ? cursor->lastExamined : OldestSequence(fifo) - 1;
}

// A null cursor keeps nothing.
void Remember(gv::FifoCursor* cursor, u32 lastExamined) {
  if (cursor == nullptr) return;
  cursor->started = true;
  cursor->lastExamined = lastExamined;
}

// Offers packets to the filter across wakes. Each pass sees only packets that arrived since the
// previous pass, so none is offered twice.
tPacket* AwaitMatching(u64 id, tPacketFilter filter, const void* ref, u32 timeoutMs,
                       const gv::KeepWaiting* keepWaiting, gv::FifoCursor* cursor) {
  if (filter == nullptr) return nullptr;
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return nullptr;
  const Clock::time_point deadline = DeadlineAfter(timeoutMs);
  try {
    std::unique_lock<std::mutex> lock(fifo->mutex);
    u32 lastExamined = StartOf(*fifo, cursor);
    tPacket* taken = nullptr;
    for (;;) {
      // Offer only the packets not yet seen by this wait.
      taken = TakeFirstNewer(*fifo, filter, ref, &lastExamined);
      // A destroyed queue gets one last pass and then ends.
      if (taken != nullptr || !fifo->active) break;
      if (keepWaiting != nullptr && !(*keepWaiting)()) break;
      if (Clock::now() >= deadline) break;
      fifo->wake.wait_until(lock, deadline);
    }
    // Saved even on time-out, so the next call with this cursor continues without offering packets
    // again.
    Remember(cursor, lastExamined);
    return taken;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// Returns 0 when memory runs out.
u64 tPacketFifo_Create(void) {
  try {
    auto fifo = std::make_shared<PacketFifo>();
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    u64 id = registry.nextId++;
    // After the counter wraps, 0 is skipped because it means failure.
    if (id == 0) id = registry.nextId++;
    registry.queues.emplace(id, std::move(fifo));
    return id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Removes the id first so new lookups fail. It then clears the queue and marks it inactive under
// the queue lock, and notifies both waiter kinds after releasing that lock. `*id` is zeroed only
// on success.
tErr tPacketFifo_Destroy(u64* id) {
  if (id == nullptr) return tErrParam;
  std::shared_ptr<PacketFifo> fifo;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.queues.find(*id);
    if (it == registry.queues.end()) return tErrNotFound;
    fifo = std::move(it->second);
    registry.queues.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(fifo->mutex);
    fifo->entries.clear();
    fifo->active = false;
  }
  fifo->wake.notify_all();
  fifo->room.notify_all();
  *id = 0;
  return tErrNone;
}

// Queues a copy and leaves the caller's packet alone. After the append, the oldest packets are
// dropped until the size is back at the cap. Example: a queue at the cap grows by one and then
// drops one, so `dropped` is 1.
tErr tPacketFifo_Put(u64 id, const tPacket* packet) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo || !tVALIDPACKET(packet)) return tErrParam;
  OwnedPacket copy(tPacket_Copy(packet));
  // A failed copy is reported as a bad parameter, not as a lack of memory.
  if (!copy) return tErrParam;
  u32 dropped = 0;
  {
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (!Append(*fifo, std::move(copy))) return tErrResource;
    while (fifo->entries.size() > TPACKETFIFO_MAX_WAITING) {
      fifo->entries.pop_front();
      ++dropped;
    }
  }
  fifo->wake.notify_all();
  if (dropped != 0) {
    g_droppedTotal.fetch_add(dropped);
    gv::SdkTrace(0x02, "tPacketFifo_Put: queue %llu full, dropped %u oldest packet(s)\n",
                 static_cast<unsigned long long>(id), dropped);
  }
  return tErrNone;
}

// Never waits; null for an empty queue or an unknown id.
tPacket* tPacketFifo_Get(u64 id) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return nullptr;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  if (fifo->entries.empty()) return nullptr;
  return TakeAt(*fifo, fifo->entries.begin());
}

// Offers every packet from the front, ignoring any cursor, and takes the first one accepted.
tPacket* tPacketFifo_GetFirst(u64 id, tPacketFilter filter, const void* ref) {
  if (filter == nullptr) return nullptr;
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return nullptr;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  for (auto it = fifo->entries.begin(); it != fifo->entries.end(); ++it) {
    if (Accepts(filter, it->packet.get(), ref)) return TakeAt(*fifo, it);
  }
  return nullptr;
}

tPacket* tPacketFifo_Await(u64 id, u32 timeoutMs) { return AwaitOldest(id, timeoutMs, nullptr); }

tPacket* tPacketFifo_AwaitFirst(u64 id, tPacketFilter filter, const void* ref, u32 timeoutMs) {
  return AwaitMatching(id, filter, ref, timeoutMs, nullptr, nullptr);
}

// Erases, and so destroys, every accepted packet; returns how many were removed, or 0 for a null
// filter or unknown id.
u32 tPacketFifo_DrainPackets(u64 id, tPacketFilter filter, const void* ref) {
  if (filter == nullptr) return 0;
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  u32 removed = 0;
  for (auto it = fifo->entries.begin(); it != fifo->entries.end();) {
    if (Accepts(filter, it->packet.get(), ref)) {
      it = fifo->entries.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed != 0 && fifo->roomWaiters != 0) fifo->room.notify_all();
  return removed;
}

u32 tPacketFifo_GetLength(u64 id) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  return static_cast<u32>(fifo->entries.size());
}

namespace gv {

void PacketFifoWake(u64 id) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return;
  // Taking the lock orders the wake after any condition test in progress.
  { std::lock_guard<std::mutex> lock(fifo->mutex); }
  // Both condition variables are notified, so room-waiting puts retest too.
  fifo->wake.notify_all();
  fifo->room.notify_all();
}

// The waiter count covers the whole wait, so takes and drains know to notify `room`.
tErr PacketFifoPutWaiting(u64 id, const tPacket* packet, u32 timeoutMs,
                          const KeepWaiting& keepWaiting) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo || !tVALIDPACKET(packet)) return tErrParam;
  OwnedPacket copy(tPacket_Copy(packet));
  if (!copy) return tErrParam;
  const Clock::time_point deadline = DeadlineAfter(timeoutMs);
  {
    std::unique_lock<std::mutex> lock(fifo->mutex);
    ++fifo->roomWaiters;
    bool room = true;
    // Waits while the queue is at the cap, where tPacketFifo_Put would append and drop instead.
    while (fifo->entries.size() >= TPACKETFIFO_MAX_WAITING) {
      if (!fifo->active || !keepWaiting() || Clock::now() >= deadline) {
        room = false;
        break;
      }
      fifo->room.wait_until(lock, deadline);
    }
    --fifo->roomWaiters;
    // `active` is tested again because a destroy clears the entries, which ends the loop with
    // `room` still true.
    if (!room || !fifo->active) return tErrResource;
    if (!Append(*fifo, std::move(copy))) return tErrResource;
  }
  fifo->wake.notify_all();
  return tErrNone;
}

// Example: with `extra` 0 this refuses at the cap itself. The size_t widening keeps cap plus
// `extra` from wrapping in u32.
tErr PacketFifoPutOverCap(u64 id, const tPacket* packet, u32 extra) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo || !tVALIDPACKET(packet)) return tErrParam;
  OwnedPacket copy(tPacket_Copy(packet));
  if (!copy) return tErrParam;
  {
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (!fifo->active || fifo->entries.size() >= static_cast<size_t>(TPACKETFIFO_MAX_WAITING) + extra) {
      return tErrResource;
    }
    if (!Append(*fifo, std::move(copy))) return tErrResource;
  }
  fifo->wake.notify_all();
  return tErrNone;
}

// Takes nothing. kAwaitForever sleeps with no deadline, and `keepWaiting` is tested before each
// sleep.
bool PacketFifoAwaitAnyWhile(u64 id, u32 timeoutMs, const KeepWaiting& keepWaiting) {
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return false;
  const bool forever = timeoutMs == kAwaitForever;
  const Clock::time_point deadline = forever ? Clock::time_point::max() : DeadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> lock(fifo->mutex);
  while (fifo->entries.empty() && fifo->active) {
    if (!keepWaiting()) return false;
    if (forever) {
      fifo->wake.wait(lock);
    } else {
      if (Clock::now() >= deadline) return false;
      fifo->wake.wait_until(lock, deadline);
    }
  }
  // False for a destroyed queue, whose entries were cleared.
  return !fifo->entries.empty();
}

bool PacketFifoExists(u64 id) { return Lookup(id) != nullptr; }

tPacket* PacketFifoAwaitWhile(u64 id, u32 timeoutMs, const KeepWaiting& keepWaiting) {
  return AwaitOldest(id, timeoutMs, &keepWaiting);
}

tPacket* PacketFifoAwaitFirstWhile(u64 id, tPacketFilter filter, const void* ref, u32 timeoutMs,
                                   const KeepWaiting& keepWaiting, FifoCursor* cursor) {
  return AwaitMatching(id, filter, ref, timeoutMs, &keepWaiting, cursor);
}

// One pass over the packets the cursor has not offered; the cursor is saved whether or not one is
// taken.
tPacket* PacketFifoGetFirstNew(u64 id, tPacketFilter filter, const void* ref, FifoCursor* cursor) {
  if (filter == nullptr) return nullptr;
  std::shared_ptr<PacketFifo> fifo = Lookup(id);
  if (!fifo) return nullptr;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  u32 lastExamined = StartOf(*fifo, cursor);
  tPacket* taken = TakeFirstNewer(*fifo, filter, ref, &lastExamined);
  Remember(cursor, lastExamined);
  return taken;
}

u64 PacketFifoDroppedTotal() { return g_droppedTotal.load(); }

}  // namespace gv
