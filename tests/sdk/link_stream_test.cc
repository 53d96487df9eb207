// Stream subscriptions, the stream cache and callback dispatch against the
// simulated device; the suite runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gridvault/Link.h"
#include "tests/sdk/sdk_rig.h"
#include "tests/sim/join_on_exit.h"
#include "tests/sim/wait_until.h"

namespace gvtest {
namespace {

using gvsim::WaitUntil;

constexpr u8 kClass = 18;
constexpr u8 kOption = 1;
constexpr u8 kIndex = 3;

// Counts callback calls and keeps the last value seen.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<u32> last{0};
};

u8 Record(const tPacket* packet, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  u32 value = 0;
  Link::getStreamSample(packet, nullptr, &value, nullptr);
  seen->last = value;
  seen->calls.fetch_add(1);
  return 0;
}

TEST(SdkLinkStream, StreamKeysAndSamples) {
  const u64 key = Link::createStreamKey(2, 18, 1, 3, 0);
  EXPECT_EQ(key, 0x02120103u);
  const u8 elements[6] = {2, 18, 1, 3, 0, 0};
  for (int e = 0; e < 6; ++e) {
    EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)), elements[e]);
  }
  struct Case {
    std::vector<u8> data;
    tErr sample;
    Link::STREAM_PACKET kind;
  };
  const Case cases[] = {
      {{18, 1, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x7A, 0}, tErrNone, Link::STREAM_PACKET_BYTE},
      {{18, 1, 0x43, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0}, tErrNone, Link::STREAM_PACKET_SHORT},
      {{18, 1, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x7A, 0, 0}, tErrPacket, Link::STREAM_PACKET_BYTE},
      {{18, 1, 0x43, 1, 0x80}, tErrSize, Link::STREAM_PACKET_BYTES},
      {{18, 1, 0x43, 9, 0}, tErrUnknown, Link::STREAM_PACKET_NONE},
      {{18, 0x41, 0x23, 1, 0}, tErrPacket, Link::STREAM_PACKET_NONE},
  };
  for (const Case& c : cases) {
    tPacket* packet = tPacket_CreateWithData(2, static_cast<u8>(c.data.size()), c.data.data());
    Link::STREAM_PACKET kind = Link::STREAM_PACKET_INT;
    Link::getStreamPacketType(packet, &kind);
    EXPECT_EQ(kind, c.kind) << c.data.size();
    u32 value = 0;
    EXPECT_EQ(Link::getStreamSample(packet, nullptr, &value, nullptr), c.sample) << c.data.size();
    tPacket_Destroy(&packet);
  }
}

// Subscriptions over a direct TCP link and through a sharing server.
class SdkLinkStreamRig : public ::testing::TestWithParam<Transport> {
 protected:
  SdkRig rig{GetParam()};
  Link& link = *rig.module.getLink();
};
GV_INSTANTIATE_TRANSPORTS(SdkLinkStreamRig);

TEST_P(SdkLinkStreamRig, SubscriptionsReachMatchingCallbacksOnly) {
  Seen exact, anyOption, anyEntity, anyIndex, otherModule;
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, kOption, kIndex, true, Record, &exact),
            tErrNone);
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, 0xFF, kIndex, true, Record, &anyOption),
            tErrNone);
  ASSERT_EQ(link.registerStreamCallback(kModule, 0xFF, 0xFF, 0xFF, true, Record, &anyEntity),
            tErrNone);
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, kOption, 0xFF, true, Record, &anyIndex),
            tErrNone);
  ASSERT_EQ(link.registerStreamCallback(4, kClass, kOption, kIndex, true, Record, &otherModule),
            tErrTimeout);  // no module 4 on this link: rolled back
  EXPECT_EQ(link.registerStreamCallback(3, kClass, kOption, kIndex, true, Record, nullptr), tErrParam);
  EXPECT_EQ(rig.device->subscriptions().size(), 4u);

  rig.device->EmitSample(kClass, kOption, kIndex, 1, 0x42);
  EXPECT_TRUE(WaitUntil([&] {
    return exact.calls == 1 && anyOption.calls == 1 && anyEntity.calls == 1 && anyIndex.calls == 1;
  }));
  EXPECT_EQ(exact.last.load(), 0x42u);
  EXPECT_EQ(otherModule.calls.load(), 0);

  // The learned value: fresh once, then stale; never-seen keys are not found.
  u32 value = 0;
  EXPECT_EQ(link.getStreamValue(kModule, kClass, kOption, kIndex, 0, &value), tErrNone);
  EXPECT_EQ(value, 0x42u);
  EXPECT_EQ(link.getStreamValue(kModule, kClass, kOption, kIndex, 0, &value), tErrStreamStale);
  EXPECT_EQ(link.getStreamValue(kModule, kClass, 9, kIndex, 0, &value), tErrNotFound);
  Link::StreamStatusEntry entries[4];
  u32 count = 0;
  EXPECT_EQ(link.getStreamStatus(kModule, 0xFF, 0xFF, 0xFF, 0xFF, entries, 4, &count), tErrNone);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].key, Link::createStreamKey(kModule, kClass, kOption, kIndex, 0));

  // A non-stream packet still reaches the inbound queue.
  EXPECT_EQ(rig.module.debug(reinterpret_cast<const u8*>("ab"), 2), tErrNone);

  ASSERT_EQ(link.enableStream(kModule, 0xFF, 0xFF, 0xFF, false), tErrNone);
  EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

TEST_P(SdkLinkStreamRig, ModuleReportsWhetherItStreams) {
  u8 streaming = 9;
  ASSERT_EQ(link.isLinkStreaming(kModule, &streaming), tErrNone);
  EXPECT_EQ(streaming, 0);
  ASSERT_EQ(link.enableStream(kModule, kClass, kOption, kIndex, true), tErrNone);
  ASSERT_EQ(link.isLinkStreaming(kModule, &streaming), tErrNone);
  EXPECT_EQ(streaming, 1);
  EXPECT_EQ(link.isLinkStreaming(kModule, nullptr), tErrParam);
  // Pooled writes carry requests as well.
  ASSERT_EQ(link.enablePooledPackets(true), tErrNone);
  EXPECT_EQ(rig.module.debug(reinterpret_cast<const u8*>("pool"), 4), tErrNone);
}

TEST_P(SdkLinkStreamRig, EntityGetsAnswerFromTheStreamCache) {
  TestEntity entity;
  entity.init(&rig.module, kClass, kIndex);
  Seen seen;
  ASSERT_EQ(entity.registerOptionCallback(kOption, true, Record, &seen), tErrNone);
  rig.device->EmitSample(kClass, kOption, kIndex, 3, 0x01020304);
  ASSERT_TRUE(WaitUntil([&] { return seen.calls == 1; }));
  const size_t requests = rig.device->received().size();
  u32 value = 0;
  EXPECT_EQ(entity.getUEI32(kOption, &value), tErrNone);
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_EQ(entity.getUEI32(kOption, &value), tErrStreamStale);
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_EQ(rig.device->received().size(), requests);  // nothing was sent
  // Subindexed samples are cached per subindex.
  rig.device->EmitSample(kClass, kOption, kIndex, 6, 0x0BEE, 5);
  ASSERT_TRUE(WaitUntil([&] { return seen.calls == 2; }));
  u16 sub = 0;
  EXPECT_EQ(entity.getUEI16(kOption, 5, &sub), tErrNone);
  EXPECT_EQ(sub, 0x0BEE);
  Link::StreamStatusEntry entries[1];
  u32 count = 0;
  EXPECT_EQ(entity.getStreamStatus(entries, 1, &count), tErrSize);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(entity.setStreamEnabled(0), tErrNone);
}

TEST_P(SdkLinkStreamRig, CallbackMayUnsubscribeTheLastKey) {
  struct Self {
    Link* link;
    std::atomic<int> calls{0};
    std::atomic<tErr> result{tErrUnknown};
  } self{&link};
  const auto unsubscribe = [](const tPacket*, void* ref) -> u8 {
    auto* s = static_cast<Self*>(ref);
    s->calls.fetch_add(1);
    s->result = s->link->registerStreamCallback(kModule, kClass, kOption, kIndex, false, nullptr,
                                                nullptr);
    return 0;
  };
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, kOption, kIndex, true, unsubscribe, &self),
            tErrNone);
  rig.device->EmitSample(kClass, kOption, kIndex, 1, 1);
  ASSERT_TRUE(WaitUntil([&] { return self.result.load() != tErrUnknown; }));
  EXPECT_EQ(self.result.load(), tErrNone);
  EXPECT_TRUE(rig.device->subscriptions().empty());
  // Dispatch starts again for a new subscription.
  Seen seen;
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, kOption, kIndex, true, Record, &seen),
            tErrNone);
  rig.device->EmitSample(kClass, kOption, kIndex, 1, 2);
  EXPECT_TRUE(WaitUntil([&] { return seen.calls == 1; }));
  EXPECT_EQ(self.calls.load(), 1);
}

TEST_P(SdkLinkStreamRig, CallbackCannotDisconnectOrResetItsLink) {
  // Both would stop the link under the callback that runs on its behalf;
  // they are refused and the link runs on.
  struct Self {
    Link* link;
    std::atomic<tErr> disconnected{tErrUnknown};
    std::atomic<tErr> reset{tErrUnknown};
  } self{&link};
  const auto teardown = [](const tPacket*, void* ref) -> u8 {
    auto* s = static_cast<Self*>(ref);
    s->reset = s->link->reset();
    s->disconnected = s->link->disconnect();
    return 0;
  };
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, kOption, kIndex, true, teardown, &self),
            tErrNone);
  rig.device->EmitSample(kClass, kOption, kIndex, 1, 1);
  ASSERT_TRUE(WaitUntil([&] { return self.disconnected.load() != tErrUnknown; }));
  EXPECT_EQ(self.reset.load(), tErrMode);
  EXPECT_EQ(self.disconnected.load(), tErrMode);
  EXPECT_EQ(link.getStatus(), linkStatusRunning);
  Seen seen;
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, kOption, kIndex, true, Record, &seen),
            tErrNone);
  rig.device->EmitSample(kClass, kOption, kIndex, 1, 2);
  EXPECT_TRUE(WaitUntil([&] { return seen.calls >= 1; }));
}

TEST_P(SdkLinkStreamRig, TwoThreadsSubscribingOnOneLinkKeepTheirSubscriptions) {
  // Two entity objects of one Module, one thread each, subscribe and
  // unsubscribe round after round: an unsubscribe that empties the map must
  // not end the other thread's subscription made meanwhile.
  constexpr int kRounds = 40;
  std::atomic<int> lost{0};
  std::atomic<int> refused{0};
  const auto option = [](int t) { return static_cast<u8>(kOption + t); };
  const auto run = [&](TestEntity& entity, int t, Seen* seen) {
    for (int round = 1; round <= kRounds; ++round) {
      if (entity.registerOptionCallback(option(t), true, Record, seen) != tErrNone) {
        refused.fetch_add(1);
        continue;
      }
      // Still subscribed once the device has said yes.
      if (link.filterActiveStreamKeys(kModule, kClass, option(t), kIndex, 0xFF, true).empty()) {
        lost.fetch_add(1);
      }
      if (entity.registerOptionCallback(option(t), false, nullptr, nullptr) != tErrNone) {
        refused.fetch_add(1);
      }
    }
    // A last subscription of each, which samples reach.
    if (entity.registerOptionCallback(option(t), true, Record, seen) != tErrNone) refused.fetch_add(1);
  };
  TestEntity entities[2];
  Seen seen[2];
  for (TestEntity& entity : entities) entity.init(&rig.module, kClass, kIndex);
  std::thread other(run, std::ref(entities[1]), 1, &seen[1]);
  run(entities[0], 0, &seen[0]);
  other.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  for (int t = 0; t < 2; ++t) rig.device->EmitSample(kClass, option(t), kIndex, 3, 0x100u + t);
  EXPECT_TRUE(WaitUntil([&] { return seen[0].last == 0x100u && seen[1].last == 0x101u; }));
}

TEST(SdkLinkStream, FullRingDropsTheNewestCallbacks) {
  // Declared before the rig: the callbacks' state outlives the dispatch
  // thread, which the rig's Link joins when it goes.
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  struct Blocked {
    std::mutex* gate;
    std::atomic<int> calls{0};
  } blocked{&gate};
  const auto wait = [](const tPacket*, void* ref) -> u8 {
    auto* b = static_cast<Blocked*>(ref);
    b->calls.fetch_add(1);
    std::lock_guard<std::mutex> pass(*b->gate);
    return 0;
  };
  SdkRig rig;
  Link& link = *rig.module.getLink();
  ASSERT_EQ(link.registerStreamCallback(kModule, kClass, kOption, kIndex, true, wait, &blocked),
            tErrNone);
  // One callback runs (blocked), 499 wait; the rest are dropped.
  rig.device->EmitSample(kClass, kOption, kIndex, 1, 0);
  ASSERT_TRUE(WaitUntil([&] { return blocked.calls == 1; }));
  for (u32 i = 1; i < 600; ++i) rig.device->EmitSample(kClass, kOption, kIndex, 3, i);
  // The last sample has arrived (its value is the only 599).
  u32 value = 0;
  EXPECT_TRUE(WaitUntil([&] {
    return link.getStreamValue(kModule, kClass, kOption, kIndex, 0, &value) == tErrNone &&
           value == 599;
  }));
  held.unlock();
  EXPECT_TRUE(WaitUntil([&] { return blocked.calls == 500; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(blocked.calls.load(), 500);
}

// Two Links hold one link (the device link, or a sharing server's client
// link); the one with a stream filter goes while samples stream in and the
// other keeps the link alive.
class SdkLinkShared : public ::testing::TestWithParam<Transport> {};
GV_INSTANTIATE_TRANSPORTS(SdkLinkShared);

TEST_P(SdkLinkShared, EveryLinkOnOneLinkGetsTheStreamPacketsItSubscribed) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  if (GetParam() == Transport::kServed) device->SetHeartbeat(kServedHeartbeatMs);
  SetSerialNumber(*device, 0x8282);
  gvsim::device::TcpDevice tcp(device);
  Module first(kModule, 0);
  first.setConfig(ConfigFor(GetParam()));
  ASSERT_EQ(first.connectFromSpec(TcpSpec(0x8282, tcp.port())), tErrNone);
  Module second(kModule, false, 0);
  ASSERT_EQ(second.connectThroughLinkModule(&first), tErrNone);
  Module third(kModule, false, 0);
  ASSERT_EQ(third.connectThroughLinkModule(&first), tErrNone);
  constexpr u8 kOtherOption = 2;
  // The first subscribes one key, the second another, the third every
  // option of the class (overlapping both).
  Seen one, two, all;
  ASSERT_EQ(first.getLink()->registerStreamCallback(kModule, kClass, kOption, kIndex, true, Record,
                                                    &one),
            tErrNone);
  ASSERT_EQ(second.getLink()->registerStreamCallback(kModule, kClass, kOtherOption, kIndex, true,
                                                     Record, &two),
            tErrNone);
  ASSERT_EQ(third.getLink()->registerStreamCallback(kModule, kClass, 0xFF, kIndex, true, Record,
                                                    &all),
            tErrNone);
  for (u32 i = 1; i <= 5; ++i) {
    device->EmitSample(kClass, kOption, kIndex, 1, i);
    device->EmitSample(kClass, kOtherOption, kIndex, 1, 0x10 + i);
  }
  ASSERT_TRUE(WaitUntil([&] { return one.calls == 5 && two.calls == 5 && all.calls == 10; }))
      << one.calls << " " << two.calls << " " << all.calls;
  EXPECT_EQ(one.last.load(), 5u);
  EXPECT_EQ(two.last.load(), 0x15u);
  u32 value = 0;
  EXPECT_EQ(first.getLink()->getStreamValue(kModule, kClass, kOption, kIndex, 0, &value), tErrNone);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(first.getLink()->getStreamValue(kModule, kClass, kOtherOption, kIndex, 0, &value),
            tErrNotFound);
  EXPECT_EQ(second.getLink()->getStreamValue(kModule, kClass, kOtherOption, kIndex, 0, &value),
            tErrNone);
  EXPECT_EQ(value, 0x15u);
  EXPECT_EQ(third.getLink()->getStreamValue(kModule, kClass, kOption, kIndex, 0, &value), tErrNone);
  EXPECT_EQ(third.getLink()->getStreamValue(kModule, kClass, kOtherOption, kIndex, 0, &value),
            tErrNone);

  // One Link going leaves the others' subscriptions working.
  ASSERT_EQ(first.disconnect(), tErrNone);
  device->EmitSample(kClass, kOtherOption, kIndex, 1, 0x20);
  ASSERT_TRUE(WaitUntil([&] { return two.calls == 6 && all.calls == 11; }));
  EXPECT_EQ(one.calls.load(), 5);
}

TEST_P(SdkLinkShared, OnlyTheLastSubscriberOfAKeyUnsubscribesTheDevice) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  SetSerialNumber(*device, 0x8383);
  if (GetParam() == Transport::kServed) device->SetHeartbeat(kServedHeartbeatMs);
  gvsim::device::TcpDevice tcp(device);
  Module first(kModule, 0);
  first.setConfig(ConfigFor(GetParam()));
  ASSERT_EQ(first.connectFromSpec(TcpSpec(0x8383, tcp.port())), tErrNone);
  Module second(kModule, false, 0);
  ASSERT_EQ(second.connectThroughLinkModule(&first), tErrNone);
  const u32 key = static_cast<u32>(Link::createStreamKey(kModule, kClass, kOption, kIndex, 0xFF));
  Seen one, two;
  ASSERT_EQ(first.getLink()->registerStreamCallback(kModule, kClass, kOption, kIndex, true, Record,
                                                    &one),
            tErrNone);
  ASSERT_EQ(second.getLink()->registerStreamCallback(kModule, kClass, kOption, kIndex, true, Record,
                                                     &two),
            tErrNone);
  // The first goes; the device goes on streaming the key for the second.
  ASSERT_EQ(first.getLink()->enableStream(kModule, kClass, kOption, kIndex, false), tErrNone);
  EXPECT_EQ(device->subscriptions(), std::set<u32>{key});
  device->EmitSample(kClass, kOption, kIndex, 1, 9);
  EXPECT_TRUE(WaitUntil([&] { return two.calls == 1; }));
  EXPECT_EQ(two.last.load(), 9u);
  EXPECT_EQ(one.calls.load(), 0);
  // The last subscriber's unsubscribe reaches the device.
  ASSERT_EQ(second.getLink()->enableStream(kModule, kClass, kOption, kIndex, false), tErrNone);
  EXPECT_TRUE(device->subscriptions().empty());
}

TEST_P(SdkLinkShared, DestroyingALinkWhileAnotherHolderKeepsItAlive) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  if (GetParam() == Transport::kServed) device->SetHeartbeat(kServedHeartbeatMs);
  SetSerialNumber(*device, 0x8181);
  gvsim::device::TcpDevice tcp(device);
  Module keeper(kModule, 0);
  keeper.setConfig(ConfigFor(GetParam()));
  ASSERT_EQ(keeper.connectFromSpec(TcpSpec(0x8181, tcp.port())), tErrNone);
  std::atomic<bool> streaming{true};
  std::thread source([&] {
    u32 n = 0;
    while (streaming) {
      device->EmitSample(kClass, kOption, kIndex, 1, ++n & 0xFF);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const gvsim::JoinOnExit join_source(source, [&] { streaming = false; });
  for (int round = 0; round < 5; ++round) {
    auto goer = std::make_unique<Module>(kModule, false, 0);
    ASSERT_EQ(goer->connectThroughLinkModule(&keeper), tErrNone);
    Seen seen;
    ASSERT_EQ(goer->getLink()->registerStreamCallback(kModule, kClass, kOption, kIndex, true, Record,
                                                      &seen),
              tErrNone);
    ASSERT_TRUE(WaitUntil([&] { return seen.calls > 3; }));
    // Its filter leaves the shared link before its record is freed, also
    // when it disconnects first.
    if (round % 2 == 1) {
      // Samples queued before the goer's filter came are taken first.
      const u8 match[2] = {kClass, kOption};
      u8 reply[28];
      u8 length = 2;
      while (keeper.getLink()->receivePacket(kModule, match, &length, reply) == tErrNone) length = 2;
      EXPECT_EQ(goer->disconnect(), tErrNone);
      // Its filter is gone at once: stream packets reach the link's queue.
      length = 2;
      EXPECT_EQ(keeper.getLink()->receivePacket(kModule, match, &length, reply), tErrNone);
    }
    goer.reset();
  }
  streaming = false;
  source.join();
  EXPECT_TRUE(keeper.isConnected());
  EXPECT_EQ(keeper.debug(reinterpret_cast<const u8*>("ok"), 2), tErrNone);
}

}  // namespace
}  // namespace gvtest
