/*
 * Tests the packet FIFO, whose queues are named by u64 ids. Put stores a copy of the caller's
 * packet. Get, GetFirst with a filter, and DrainPackets remove packets. Each queue holds at most
 * TPACKETFIFO_MAX_WAITING packets and drops the oldest when over. Timed waits end early on
 * destroy, and conditional waits end early on PacketFifoWake. A put-waiting variant blocks for
 * room instead of dropping. Helpers tag each packet by its first data byte, and TakeTag reads and
 * frees what a call returns.
 */
#include "gridvault/tPacketQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/packet_queue.h"

namespace {

// Owns a queue for one test and destroys it at the end.
class Queue {
 public:
  // Destroy sets a destroyed id to 0, so the destructor skips queues a test already destroyed.
  Queue() : id_(tPacketFifo_Create()) {}
  ~Queue() {
    if (id_ != 0) tPacketFifo_Destroy(&id_);
  }
  u64 id() const { return id_; }
  u64* ref() { return &id_; }

 private:
  u64 id_;
};

tPacket* MakePacket(u8 address, u8 tag) {
  const u8 data[2] = {tag, static_cast<u8>(tag ^ 0x5A)};
  return tPacket_CreateWithData(address, 2, data);
}

tErr PutTagged(u64 id, u8 address, u8 tag) {
  tPacket* packet = MakePacket(address, tag);
  tErr err = tPacketFifo_Put(id, packet);
  // Put keeps its own copy, so the helper frees the packet it built whatever the result.
  tPacket_Destroy(&packet);
  return err;
}

// Returns the tag of `packet` and destroys it; -1 for null.
int TakeTag(tPacket* packet) {
  if (packet == nullptr) return -1;
  // The tag is the first data byte, as written by MakePacket.
  int tag = packet->data[0];
  tPacket_Destroy(&packet);
  return tag;
}

u8 AddressIs(const tPacket* packet, const void* ref) {
  // ref points to the wanted address byte, and a result of 1 means a match.
  return packet->address == *static_cast<const u8*>(ref);
}

u8 AlwaysTrue(const tPacket*, const void*) { return 1; }

// A filter whose result has only high bits set: counts as "no match".
u8 HighBitsOnly(const tPacket*, const void*) { return static_cast<u8>(0x100 & 0xFF); }

TEST(PacketQueueTest, IdsAreNeverZeroAndCountUp) {
  u64 a = tPacketFifo_Create();
  u64 b = tPacketFifo_Create();
  EXPECT_NE(a, 0u);
  EXPECT_GT(b, a);
  EXPECT_EQ(tPacketFifo_Destroy(&a), tErrNone);
  EXPECT_EQ(a, 0u);
  u64 c = tPacketFifo_Create();
  // Ids keep rising after a destroy, so c is above b and not a's old value.
  EXPECT_GT(c, b);  // ids are not reused
  tPacketFifo_Destroy(&b);
  tPacketFifo_Destroy(&c);
}

// Once its queue is destroyed, a stale id gets each call's own failure result: tErrParam from Put,
// null from the getters and waits, 0 from drain and length, and tErrNotFound from Destroy. An id
// of 0 is also unknown, while a null id pointer is a parameter error.
TEST(PacketQueueTest, MissingIdsGiveTheListedResults) {
  u64 gone = tPacketFifo_Create();
  u64 copy = gone;
  ASSERT_EQ(tPacketFifo_Destroy(&gone), tErrNone);
  tPacket* packet = MakePacket(2, 1);
  u8 address = 2;
  EXPECT_EQ(tPacketFifo_Put(copy, packet), tErrParam);
  EXPECT_EQ(tPacketFifo_Get(copy), nullptr);
  EXPECT_EQ(tPacketFifo_GetFirst(copy, AddressIs, &address), nullptr);
  EXPECT_EQ(tPacketFifo_Await(copy, 0), nullptr);
  EXPECT_EQ(tPacketFifo_AwaitFirst(copy, AddressIs, &address, 0), nullptr);
  EXPECT_EQ(tPacketFifo_DrainPackets(copy, AlwaysTrue, nullptr), 0u);
  EXPECT_EQ(tPacketFifo_GetLength(copy), 0u);
  EXPECT_EQ(tPacketFifo_Destroy(&copy), tErrNotFound);
  EXPECT_NE(copy, 0u);  // left as it was
  u64 zero = 0;
  EXPECT_EQ(tPacketFifo_Destroy(&zero), tErrNotFound);
  EXPECT_EQ(tPacketFifo_Destroy(nullptr), tErrParam);
  tPacket_Destroy(&packet);
}

TEST(PacketQueueTest, PutKeepsACopyAndRefusesInvalidPackets) {
  Queue q;
  tPacket* packet = MakePacket(4, 7);
  ASSERT_EQ(tPacketFifo_Put(q.id(), packet), tErrNone);
  packet->data[0] = 99;  // the caller's packet is its own
  EXPECT_EQ(TakeTag(tPacketFifo_Get(q.id())), 7);
  // A wrong check value marks the packet invalid, so Put refuses it and nothing is queued. The
  // value is restored before the packet is destroyed.
  packet->check = 0x1234;
  EXPECT_EQ(tPacketFifo_Put(q.id(), packet), tErrParam);
  EXPECT_EQ(tPacketFifo_Put(q.id(), nullptr), tErrParam);
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), 0u);
  packet->check = TPACKET_CHECK;
  tPacket_Destroy(&packet);
}

TEST(PacketQueueTest, FirstMatchLeavesPacketsAheadInPlace) {
  Queue q;
  // Tags 0 to 4 go to addresses 4, 6, 4, 6, 4. Matching address 6 takes tags 1 and then 3, and
  // plain gets then return 0, 2, 4 in order, so the first-match calls left the earlier packets
  // where they were.
  for (u8 i = 0; i < 5; ++i) ASSERT_EQ(PutTagged(q.id(), i % 2 ? 6 : 4, i), tErrNone);
  u8 six = 6;
  EXPECT_EQ(TakeTag(tPacketFifo_GetFirst(q.id(), AddressIs, &six)), 1);
  EXPECT_EQ(TakeTag(tPacketFifo_AwaitFirst(q.id(), AddressIs, &six, 0)), 3);
  EXPECT_EQ(tPacketFifo_GetFirst(q.id(), AddressIs, &six), nullptr);
  EXPECT_EQ(tPacketFifo_GetFirst(q.id(), HighBitsOnly, nullptr), nullptr);
  // A null filter matches nothing and returns null.
  EXPECT_EQ(tPacketFifo_GetFirst(q.id(), nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeTag(tPacketFifo_Get(q.id())), 0);
  EXPECT_EQ(TakeTag(tPacketFifo_Await(q.id(), 0)), 2);
  EXPECT_EQ(TakeTag(tPacketFifo_Get(q.id())), 4);
  EXPECT_EQ(tPacketFifo_Get(q.id()), nullptr);
}

TEST(PacketQueueTest, DrainRemovesMatchesAndKeepsOrder) {
  Queue q;
  // i % 3 == 0 sends tags 0 and 3 to address 8 and the rest to 10. The drain removes those two and
  // leaves 1, 2, 4, 5 in their order.
  for (u8 i = 0; i < 6; ++i) ASSERT_EQ(PutTagged(q.id(), i % 3 == 0 ? 8 : 10, i), tErrNone);
  u8 eight = 8;
  EXPECT_EQ(tPacketFifo_DrainPackets(q.id(), AddressIs, &eight), 2u);
  std::vector<int> rest;
  while (tPacketFifo_GetLength(q.id()) != 0) rest.push_back(TakeTag(tPacketFifo_Get(q.id())));
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 4, 5}));
  // Three more packets to address 2, all removed by a filter that matches everything.
  for (u8 i = 0; i < 3; ++i) PutTagged(q.id(), 2, i);
  EXPECT_EQ(tPacketFifo_DrainPackets(q.id(), AlwaysTrue, nullptr), 3u);
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), 0u);
}

TEST(PacketQueueTest, CapDropsTheOldestAndKeepsTheNewPacket) {
  Queue q;
  u64 droppedBefore = gv::PacketFifoDroppedTotal();
  for (int i = 0; i < TPACKETFIFO_MAX_WAITING; ++i) {
    ASSERT_EQ(PutTagged(q.id(), 2, static_cast<u8>(i)), tErrNone);
  }
  // The loop filled the queue to its cap, so the length is 1000.
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), 1000u);
  ASSERT_EQ(PutTagged(q.id(), 2, 0xEE), tErrNone);  // the 1001st
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), 1000u);
  EXPECT_EQ(gv::PacketFifoDroppedTotal() - droppedBefore, 1u);
  // The 1001st put dropped the oldest, tag 0, so the head is now tag 1.
  EXPECT_EQ(TakeTag(tPacketFifo_Get(q.id())), 1);  // packet 0 went
  u8 two = 2;
  u32 drained = tPacketFifo_DrainPackets(q.id(), AddressIs, &two);
  // The queue held 1000 packets, all to address 2, and one was taken, so 999 remain.
  EXPECT_EQ(drained, 999u);
}

TEST(PacketQueueTest, CapKeepsNewestUnderConcurrentProducers) {
  Queue q;
  constexpr int kThreads = 4;
  constexpr int kEach = 600;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&q, t] {
      // 4 threads × 600 puts make 2400, well past the cap of 1000, so many are dropped and the
      // length ends at the cap.
      for (int i = 0; i < kEach; ++i) PutTagged(q.id(), static_cast<u8>(2 * (t + 1)), 1);
    });
  }
  for (auto& th : producers) th.join();
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), 1000u);
  ASSERT_EQ(PutTagged(q.id(), 0x40, 0x77), tErrNone);
  u8 newest = 0x40;
  // The put made after all producers finished is the newest, so the oldest-first drop keeps it.
  EXPECT_EQ(TakeTag(tPacketFifo_GetFirst(q.id(), AddressIs, &newest)), 0x77);
}

TEST(PacketQueueTest, AwaitZeroTimeoutReturnsAtOnce) {
  Queue q;
  // A time limit of 0 checks once and returns at once on an empty queue.
  EXPECT_EQ(tPacketFifo_Await(q.id(), 0), nullptr);
  u8 any = 2;
  EXPECT_EQ(tPacketFifo_AwaitFirst(q.id(), AddressIs, &any, 0), nullptr);
  PutTagged(q.id(), 2, 9);
  EXPECT_EQ(TakeTag(tPacketFifo_Await(q.id(), 0)), 9);
}

TEST(PacketQueueTest, AwaitTimesOutOnEmptyQueue) {
  Queue q;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tPacketFifo_Await(q.id(), 30), nullptr);
  // It waited its time rather than returning at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(PacketQueueTest, AwaitGetsAPacketPutByAnotherThread) {
  Queue q;
  std::thread producer([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PutTagged(q.id(), 2, 42);
  });
  EXPECT_EQ(TakeTag(tPacketFifo_Await(q.id(), 5000)), 42);
  producer.join();
}

// Runs `wait` on a thread; returns how long it took, once it returned.
template <typename Wait>
std::thread Timed(Wait wait, std::atomic<long>* tookMs) {
  return std::thread([wait, tookMs] {
    const auto start = std::chrono::steady_clock::now();
    wait();
    *tookMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
  });
}

TEST(PacketQueueTest, DestroyReleasesBlockedWaiters) {
  // Waits of 2 s that the destroy must end well before their time-out.
  u64 id = tPacketFifo_Create();
  u8 address = 2;
  std::atomic<long> tookA{-1}, tookB{-1};
  std::thread a = Timed([id] { EXPECT_EQ(tPacketFifo_Await(id, 2000), nullptr); }, &tookA);
  std::thread b = Timed(
      [id, &address] { EXPECT_EQ(tPacketFifo_AwaitFirst(id, AddressIs, &address, 2000), nullptr); },
      &tookB);
  // The sleep gives both threads time to be blocked in their waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are waiting
  u64 victim = id;
  ASSERT_EQ(tPacketFifo_Destroy(&victim), tErrNone);
  a.join();
  b.join();
  // Both waits end with null well before their 2000 limit, because the destroy released them.
  EXPECT_LT(tookA.load(), 1000);
  EXPECT_LT(tookB.load(), 1000);
}

struct CountingFilter {
  // Calls are counted per tag, and 256 slots cover every u8 value of data[0].
  std::atomic<int> calls[256];
  u8 wanted;
};

u8 CountCalls(const tPacket* packet, const void* ref) {
  auto* counter = static_cast<CountingFilter*>(const_cast<void*>(ref));
  counter->calls[packet->data[0]]++;
  return packet->address == counter->wanted;
}

TEST(PacketQueueTest, AwaitFirstOffersEachPacketOnce) {
  Queue q;
  CountingFilter counter{};
  counter.wanted = 0x30;
  // Ten packets are present before the wait and 50 more arrive during it, none to address 0x30.
  for (u8 i = 0; i < 10; ++i) PutTagged(q.id(), 2, i);  // present before the wait
  std::thread producer([&q] {
    for (u8 i = 10; i < 60; ++i) {
      PutTagged(q.id(), 2, i);
      std::this_thread::yield();
    }
    PutTagged(q.id(), 0x30, 200);
  });
  EXPECT_EQ(TakeTag(tPacketFifo_AwaitFirst(q.id(), CountCalls, &counter, 10000)), 200);
  producer.join();
  // Each of the 60 non-matching packets was offered to the filter exactly once, so the wait does
  // not rescan packets it already checked. All 60 remain queued.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(counter.calls[i].load(), 1) << "packet " << i;
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), 60u);
}

TEST(PacketQueueTest, ConcurrentConsumersWithFiltersEachGetTheirOwn) {
  Queue q;
  constexpr int kConsumers = 4;
  constexpr int kEach = 100;
  // Consumer c waits for address 2*(c+1), and producer c sends 100 packets tagged 0 to 99 to that
  // same address.
  std::atomic<int> received[kConsumers] = {};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      const u8 address = static_cast<u8>(2 * (c + 1));
      for (int i = 0; i < kEach; ++i) {
        tPacket* packet = tPacketFifo_AwaitFirst(q.id(), AddressIs, &address, 10000);
        if (packet == nullptr) break;
        EXPECT_EQ(packet->address, address);
        // Each consumer gets its own packets in the order its producer put them, even with other
        // addresses mixed in.
        EXPECT_EQ(packet->data[0], static_cast<u8>(i));  // order per address kept
        tPacket_Destroy(&packet);
        ++received[c];
      }
    });
  }
  std::vector<std::thread> producers;
  for (int c = 0; c < kConsumers; ++c) {
    producers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) PutTagged(q.id(), static_cast<u8>(2 * (c + 1)), static_cast<u8>(i));
    });
  }
  for (auto& th : producers) th.join();
  for (auto& th : consumers) th.join();
  for (int c = 0; c < kConsumers; ++c) EXPECT_EQ(received[c].load(), kEach);
  // Every packet was taken by its consumer, so none are left.
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), 0u);
}

TEST(PacketQueueTest, WakeEndsConditionalWaitsOnly) {
  // Waits of 2 s: the conditional ones must end well before, the plain one
  // must sleep on through the wake.
  Queue q;
  std::atomic<bool> keep{true};
  std::atomic<long> tookWhile{-1}, tookFirstWhile{-1}, tookPlain{-1};
  const u64 id = q.id();
  std::thread conditional = Timed(
      [id, &keep] { EXPECT_EQ(gv::PacketFifoAwaitWhile(id, 2000, [&] { return keep.load(); }), nullptr); },
      &tookWhile);
  std::thread conditionalFirst = Timed(
      [id, &keep] {
        u8 any = 2;
        EXPECT_EQ(gv::PacketFifoAwaitFirstWhile(id, AddressIs, &any, 2000, [&] { return keep.load(); }),
                  nullptr);
      },
      &tookFirstWhile);
  std::thread plain = Timed([id] { EXPECT_EQ(tPacketFifo_Await(id, 2000), nullptr); }, &tookPlain);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all three are waiting
  // keep is cleared before the wake, so the woken conditional waits find the condition false.
  keep = false;
  gv::PacketFifoWake(q.id());  // the condition is tested under the queue's lock: no lost wake
  conditional.join();
  conditionalFirst.join();
  plain.join();
  EXPECT_LT(tookWhile.load(), 1000);
  EXPECT_LT(tookFirstWhile.load(), 1000);
  EXPECT_GE(tookPlain.load(), 1900);  // woken, tested nothing, slept on
}

TEST(PacketQueueTest, PutWaitingWaitsForRoomAndNeverDrops) {
  Queue q;
  // The queue is filled to its cap so the put below has no room.
  for (u32 i = 0; i < TPACKETFIFO_MAX_WAITING; ++i) ASSERT_EQ(PutTagged(q.id(), 2, static_cast<u8>(i)), tErrNone);
  // The same extra packet is passed three times and destroyed only at the end, so the caller keeps
  // it as with tPacketFifo_Put.
  tPacket* extra = MakePacket(4, 77);
  // No room and nobody takes: refused after the wait, nothing dropped.
  EXPECT_EQ(gv::PacketFifoPutWaiting(q.id(), extra, 50, [] { return true; }), tErrResource);
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), TPACKETFIFO_MAX_WAITING);
  // A take makes room for the waiting put.
  std::thread taker([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taking the oldest packet, tag 0, makes room for the blocked put.
    EXPECT_EQ(TakeTag(tPacketFifo_Get(q.id())), 0);
  });
  EXPECT_EQ(gv::PacketFifoPutWaiting(q.id(), extra, 5000, [] { return true; }), tErrNone);
  taker.join();
  // The put filled the freed slot, so the length is back at the cap and nothing was dropped.
  EXPECT_EQ(tPacketFifo_GetLength(q.id()), TPACKETFIFO_MAX_WAITING);
  // A wake with the condition false ends the wait at once.
  std::atomic<bool> keep{true};
  std::atomic<long> took{-1};
  std::thread stopped = Timed(
      [&] { EXPECT_EQ(gv::PacketFifoPutWaiting(q.id(), extra, 2000, [&] { return keep.load(); }), tErrResource); },
      &took);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Clearing keep before the wake makes the waiting put stop with tErrResource instead of waiting
  // out its 2000 limit.
  keep = false;
  gv::PacketFifoWake(q.id());
  stopped.join();
  EXPECT_LT(took.load(), 1000);
  tPacket_Destroy(&extra);
}

}  // namespace
