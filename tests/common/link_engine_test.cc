#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/thread.h"
#include "gridvault/tLink.h"
#include "tests/common/scripted_stream.h"
#include "tests/sim/wait_until.h"

namespace {

using gvtest::Bytes;
using gvtest::ScriptedPipe;
using gvsim::WaitUntil;

const Bytes kRouteOn = {0xAF, 1, 1};
const Bytes kRouteOff = {0xAF, 1, 0};
const Bytes kSync = {0xAD, 0};

size_t CountFrames(const std::vector<Bytes>& frames, const Bytes& frame) {
  return static_cast<size_t>(std::count(frames.begin(), frames.end(), frame));
}

tErr PutBytes(tLinkRef link, const Bytes& frame) {
  tPacket* packet = tPacket_CreateWithData(frame[0], frame[1], frame.data() + 2);
  tErr err = tLink_PutPacket(link, packet);
  tPacket_Destroy(&packet);
  return err;
}

Bytes FrameOf(tPacket* packet) {
  Bytes frame;
  if (packet != nullptr) {
    frame.assign(2 + packet->length, 0);
    u32 n = 0;
    tPacket_GetBytes(packet, frame.data(), static_cast<u32>(frame.size()), &n);
    tPacket_Destroy(&packet);
  }
  return frame;
}

// A link on the scripted transport, with the engine's delays cut tenfold (a
// stream read then waits 100 ms, so a stop is quick).
class LinkEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gv::SetLinkTimeDivisor(10);
    stream_ = ScriptedPipe::MakeStream(&pipe_);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    if (link_ != 0) {
      EXPECT_EQ(tLink_Destroy(&link_), tErrNone);
    }
    gv::SetLinkTimeDivisor(1);
  }
  void StartLink() {
    link_ = tLink_Create(stream_);
    ASSERT_NE(link_, 0u);
    state_ = gv::RegistryLookupLink(link_);
    ASSERT_TRUE(state_);
  }
  // Asks for a synchronisation (as a USB creation does) and waits for the burst.
  void RequestSync() {
    state_->status = linkStatusSyncing;
    const bool burst = pipe_->WaitForFrames(
        [](const std::vector<Bytes>& f) { return CountFrames(f, kSync) >= 6; });
    ASSERT_TRUE(burst);
  }
  bool StatusBecomes(u32 status) {
    return WaitUntil([&] { return tLink_GetStatus(link_) == static_cast<linkStatus>(status); });
  }

  tStream* stream_ = nullptr;
  std::shared_ptr<ScriptedPipe> pipe_;
  tLinkRef link_ = 0;
  std::shared_ptr<gv::LinkState> state_;
};

TEST_F(LinkEngineTest, RouteCommandOnStartAndStop) {
  StartLink();
  EXPECT_EQ(tLink_GetStatus(link_), linkStatusRunning);
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return !f.empty(); }));
  EXPECT_EQ(pipe_->Frames().front(), kRouteOn);
  EXPECT_EQ(gv::tLink_Start(link_), tErrNone);  // already started: nothing new
  EXPECT_EQ(gv::tLink_Stop(state_.get()), tErrNone);
  EXPECT_EQ(tLink_GetStatus(link_), linkStatusStopped);
  EXPECT_EQ(pipe_->Frames(), (std::vector<Bytes>{kRouteOn, kRouteOff}));  // written before the stop returned
  EXPECT_EQ(gv::tLink_Stop(state_.get()), tErrNone);  // stopped: no second route command
  EXPECT_EQ(pipe_->Frames().size(), 2u);
  EXPECT_EQ(gv::tLink_Stop(nullptr), tErrParam);
}

TEST_F(LinkEngineTest, StopSendsWhatIsQueued) {
  StartLink();
  for (u8 i = 0; i < 20; ++i) ASSERT_EQ(PutBytes(link_, {0x10, 1, i}), tErrNone);
  EXPECT_EQ(gv::tLink_Stop(state_.get()), tErrNone);
  std::vector<Bytes> frames = pipe_->Frames();
  ASSERT_EQ(frames.size(), 22u);
  for (u8 i = 0; i < 20; ++i) EXPECT_EQ(frames[1 + i], (Bytes{0x10, 1, i}));
  EXPECT_EQ(frames.back(), kRouteOff);
}

struct EchoCase {
  const char* name;
  Bytes echo;
  bool synchronised;
};

TEST_F(LinkEngineTest, SyncEchoTable) {
  const EchoCase cases[] = {
      {"address 2 twice", {0x02, 0x00, 0x02, 0x00}, true},
      {"address 0x7E twice", {0x7E, 0x00, 0x7E, 0x00}, true},
      {"address changes", {0x02, 0x00, 0x04, 0x00}, false},
      {"second byte nonzero", {0x02, 0x01, 0x02, 0x00}, false},
      {"odd address", {0x03, 0x00, 0x03, 0x00}, false},
      {"zero address", {0x00, 0x00, 0x00, 0x00}, false},
  };
  bool first = true;
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) SetUp();  // a fresh link per case
    first = false;
    StartLink();
    RequestSync();
    pipe_->Feed(c.echo);
    if (c.synchronised) {
      EXPECT_TRUE(StatusBecomes(linkStatusRunning));
    } else {
      // No echo completes: the next read time brings a new burst, the link still syncing.
      EXPECT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return CountFrames(f, kSync) >= 12; }));
      EXPECT_EQ(tLink_GetStatus(link_), linkStatusSyncing);
      pipe_->Feed({0x02, 0x00, 0x02, 0x00});
      EXPECT_TRUE(StatusBecomes(linkStatusRunning));
    }
    EXPECT_EQ(tLink_GetPacket(link_), nullptr);  // echo bytes are not packets
    TearDown();
  }
}

TEST_F(LinkEngineTest, SurplusEchoesArriveAsEmptyPackets) {
  StartLink();
  pipe_->AnswerSyncAs(0x06);
  RequestSync();
  ASSERT_TRUE(StatusBecomes(linkStatusRunning));
  // Six answers: two completed the echo, four are empty packets from 0x06.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(FrameOf(tLink_AwaitPacket(link_, 5000)), (Bytes{0x06, 0}));
}

TEST_F(LinkEngineTest, OddAddressIsNeverQueuedAndResynchronises) {
  StartLink();
  pipe_->Feed({0x03, 0x01, 0x55});
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return CountFrames(f, kSync) == 6; }));
  pipe_->Feed({0x02, 0x00, 0x02, 0x00});
  ASSERT_TRUE(StatusBecomes(linkStatusRunning));
  pipe_->Feed({0x02, 0x01, 0x77});
  EXPECT_EQ(FrameOf(tLink_AwaitPacket(link_, 5000)), (Bytes{0x02, 0x01, 0x77}));
  EXPECT_EQ(tLink_GetPacket(link_), nullptr);
}

TEST_F(LinkEngineTest, OneSyncBurstPerReadTime) {
  gv::SetLinkTimeDivisor(1);  // one burst per 1000 ms
  StartLink();
  // Garbage that would each ask for a resynchronisation.
  pipe_->Feed(Bytes(50, 0x03));
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return CountFrames(f, kSync) >= 6; }));
  ASSERT_TRUE(WaitUntil([&] { return pipe_->GetCalls() >= 52; }));
  EXPECT_LE(CountFrames(pipe_->Frames(), kSync), 12u);  // not one burst per byte
}

struct HeartbeatCase {
  u8 kind;
  u8 answer;
};

TEST_F(LinkEngineTest, HeartbeatsAnsweredAndNeverQueued) {
  StartLink();
  const HeartbeatCase cases[] = {{0, 2}, {1, 3}, {0, 2}};
  for (const HeartbeatCase& c : cases) {
    const Bytes answer = {0x04, 2, 0, c.answer};
    const size_t want = CountFrames(pipe_->Frames(), answer) + 1;
    pipe_->Feed({0x04, 2, 0, c.kind});
    EXPECT_TRUE(pipe_->WaitForFrames([&](const std::vector<Bytes>& f) { return CountFrames(f, answer) >= want; }));
    EXPECT_TRUE(WaitUntil([&] { return state_->heartbeatState.load() == 0; }));
  }
  // A two-byte packet whose first data byte is not 0 is an ordinary packet.
  pipe_->Feed({0x04, 2, 1, 0});
  EXPECT_EQ(FrameOf(tLink_AwaitPacket(link_, 5000)), (Bytes{0x04, 2, 1, 0}));
  EXPECT_EQ(tLink_GetPacket(link_), nullptr);
}

TEST_F(LinkEngineTest, PooledWritesGatherUpTo4096Bytes) {
  // Build the link by hand so that 250 frames wait before the writer starts.
  gv::LinkKey key;
  key.ident0 = 0xFFFFFFFF;
  gv::LinkClaim claim = gv::RegistryClaim(key, false, false);
  ASSERT_TRUE(claim.item);
  const tLinkRef id = claim.item->id;
  ASSERT_EQ(gv::tLink_Init(id, stream_), id);
  gv::RegistryPublish(claim.item);
  link_ = id;
  ASSERT_EQ(tLink_EnablePooledPackets(id, 1), tErrNone);
  ASSERT_EQ(tLink_PacketDebug_Enable(id), tErrNone);
  Bytes frame(20, 0);
  frame[0] = 0x08;
  frame[1] = 18;
  for (int i = 0; i < 250; ++i) {
    frame[2] = static_cast<u8>(i);
    ASSERT_EQ(PutBytes(id, frame), tErrNone);
  }
  ASSERT_EQ(gv::tLink_Start(id), tErrNone);
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return f.size() >= 251; }));
  std::vector<Bytes> writes = pipe_->Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 4080u);  // 204 frames: the one passing 4066 is the last
  // The other 46 go in the second write; the route command queued meanwhile may join them.
  ASSERT_GE(writes[1].size(), 920u);
  if (writes[1].size() > 920u) {
    EXPECT_EQ(Bytes(writes[1].begin() + 920, writes[1].end()), kRouteOn);
  }
  // Every frame of a pooled write is in the packet log, in order.
  int logged = 0;
  u32 direction = 0;
  u8 bytes[64];
  u32 length = sizeof bytes;
  while (tLink_PacketDebug_Read(id, &direction, &length, bytes) == tErrNone) {
    if (direction == 1 && length == 20) {
      EXPECT_EQ(bytes[2], static_cast<u8>(logged));
      ++logged;
    }
    length = sizeof bytes;
  }
  EXPECT_EQ(logged, 250);
}

TEST_F(LinkEngineTest, DeadTransportReleasesWaitersAndRecovers) {
  StartLink();
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    auto any = [](const tPacket*, const void*) -> u8 { return 1; };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tLink_AwaitFirst(link_, any, nullptr, 2000), nullptr);
    waited = std::chrono::steady_clock::now() - start;
    returned = true;
  });
  WaitUntil([&] { return pipe_->GetCalls() > 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter is waiting
  pipe_->FailReads(true);
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_LT(waited, std::chrono::milliseconds(1000));  // released, not timed out
  EXPECT_TRUE(StatusBecomes(linkStatusIOError));
  // The transport comes back: the link resynchronises on its own.
  pipe_->AnswerSyncAs(0x02);
  pipe_->FailReads(false);
  EXPECT_TRUE(StatusBecomes(linkStatusRunning));
}

struct WriteErrorCase {
  tErr error;
  bool transportGone;
};

TEST_F(LinkEngineTest, OnlyAGoneTransportSetsTheIOStatus) {
  // A passing write error goes back to the caller and the link runs on; a
  // transport that is gone sets status 6.
  const WriteErrorCase cases[] = {
      {tErrBusy, false}, {tErrTimeout, false}, {tErrWrite, false}, {tErrCancel, false},
      {tErrIO, true},    {tErrConnection, true},
  };
  StartLink();
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return !f.empty(); }));
  pipe_->AnswerSyncAs(0x02);
  for (const WriteErrorCase& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(StatusBecomes(linkStatusRunning));
    pipe_->FailWritesWith(c.error);
    const tErr put = PutBytes(link_, {0x02, 1, 9});
    if (put == tErrNone) {  // queued behind a write under way: the writer met the error
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      EXPECT_EQ(put, c.error);
    }
    if (c.transportGone) {
      EXPECT_TRUE(StatusBecomes(linkStatusIOError) || StatusBecomes(linkStatusSyncing));
    } else {
      EXPECT_EQ(tLink_GetStatus(link_), linkStatusRunning);
    }
    pipe_->FailWritesWith(tErrNone);
    // Replies are delivered again (a gone transport resynchronised first).
    ASSERT_TRUE(StatusBecomes(linkStatusRunning));
    pipe_->Feed({0x02, 1, 0x31});
    auto reply = [](const tPacket* p, const void*) -> u8 { return p->length == 1 && p->data[0] == 0x31; };
    EXPECT_EQ(FrameOf(tLink_AwaitFirst(link_, reply, nullptr, 5000)), (Bytes{0x02, 1, 0x31}));
  }
}

TEST_F(LinkEngineTest, FailedTransportResynchronisesWhileBytesKeepComing) {
  // A device that talks more often than the read time: the link must not
  // wait for a silent read time before it resynchronises.
  StartLink();
  pipe_->AnswerSyncAs(0x02);
  pipe_->FailReads(true);
  ASSERT_TRUE(StatusBecomes(linkStatusIOError));
  std::atomic<bool> talking{true};
  std::thread device([&] {
    while (talking.load()) {
      pipe_->Feed({0x04, 2, 0, 0});  // heartbeats, far closer than the read time
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  pipe_->FailReads(false);
  EXPECT_TRUE(StatusBecomes(linkStatusRunning));
  talking = false;
  device.join();
}

TEST_F(LinkEngineTest, FullOutboundQueueRefusesInsteadOfDropping) {
  StartLink();
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return !f.empty(); }));
  pipe_->HoldWrites(true);  // the line takes nothing
  // The first packet's write blocks (on its caller's thread); all later ones queue.
  const Bytes first = {0x02, 2, 0xFF, 0xFF};
  std::thread blocked([&] { EXPECT_EQ(PutBytes(link_, first), tErrNone); });
  ASSERT_TRUE(WaitUntil([&] { return pipe_->WritesWaiting() == 1; }));
  std::vector<Bytes> accepted = {first};
  u32 refused = 0;
  for (u32 i = 0; i < 1010; ++i) {
    const Bytes frame = {0x02, 2, static_cast<u8>(i >> 8), static_cast<u8>(i)};
    const tErr err = PutBytes(link_, frame);
    if (err == tErrNone) {
      accepted.push_back(frame);
    } else {
      EXPECT_EQ(err, tErrResource);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 10u);  // 1000 wait in the queue
  pipe_->HoldWrites(false);
  blocked.join();
  // Every packet a put accepted reaches the line, in order.
  ASSERT_TRUE(pipe_->WaitForFrames([&](const std::vector<Bytes>& f) { return f.size() >= 1 + accepted.size(); }));
  std::vector<Bytes> frames = pipe_->Frames();
  frames.erase(frames.begin());  // the route command
  EXPECT_EQ(frames, accepted);
}

TEST_F(LinkEngineTest, StopEndsAPutWaitingForRoom) {
  gv::SetLinkTimeDivisor(1);  // a put waits a whole second for room
  StartLink();
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return !f.empty(); }));
  pipe_->HoldWrites(true);
  std::thread blocked([&] { PutBytes(link_, {0x02, 1, 0}); });
  ASSERT_TRUE(WaitUntil([&] { return pipe_->WritesWaiting() == 1; }));
  for (u32 i = 0; i < TPACKETFIFO_MAX_WAITING; ++i) ASSERT_EQ(PutBytes(link_, {0x02, 1, 1}), tErrNone);
  std::atomic<long> tookMs{-1};
  std::thread waiting([&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PutBytes(link_, {0x02, 1, 2}), tErrResource);
    tookMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the put waits for room
  std::thread stopper([&] { gv::tLink_Stop(state_.get()); });
  waiting.join();
  EXPECT_LT(tookMs.load(), 700);  // ended by the stop, not by its second
  pipe_->HoldWrites(false);  // the scripted line has no stop control: let the writer end
  stopper.join();
  blocked.join();
  EXPECT_EQ(state_->run, nullptr);
}

TEST_F(LinkEngineTest, WriterEndsWhenItsQueueIsGone) {
  StartLink();
  ASSERT_TRUE(pipe_->WaitForFrames([](const std::vector<Bytes>& f) { return !f.empty(); }));
  // The queues went away under a started link (as a teardown racing a start
  // once left it): the writer must end, not spin on a queue that is missing.
  u64 outbound = state_->outboundQueue.load();
  ASSERT_EQ(tPacketFifo_Destroy(&outbound), tErrNone);
  // This thread started the link, so it may read the run's thread records.
  const std::shared_ptr<gv::LinkRun> run = state_->run;
  ASSERT_TRUE(run);
  EXPECT_TRUE(gv::AwaitThreadEnd(run->outboundThread, 5000)) << "the writer still runs";
  EXPECT_EQ(tLink_Destroy(&link_), tErrNone);
}

TEST_F(LinkEngineTest, IdleLinkWaitsInsteadOfPolling) {
  StartLink();
  ASSERT_TRUE(WaitUntil([&] { return pipe_->ReadWaitMs() == 100; }));
  const u64 before = pipe_->GetCalls();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Each read waits 100 ms for a byte: a handful of reads, not thousands.
  EXPECT_LE(pipe_->GetCalls() - before, static_cast<u64>(elapsed.count() / 100 + 3));
}

TEST_F(LinkEngineTest, StreamThatCannotWaitIsReadAtAGentlePace) {
  tStream_Destroy(&stream_);
  stream_ = ScriptedPipe::MakeStream(&pipe_, /*canWait=*/false);
  ASSERT_NE(stream_, nullptr);
  StartLink();
  // Idle, resynchronising and failed transports alike: reads answer at once,
  // so the reader paces itself instead of spinning.
  for (u32 status : {linkStatusRunning, linkStatusSyncing, linkStatusIOError}) {
    SCOPED_TRACE(status);
    state_->status = status;
    const u64 before = pipe_->GetCalls();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LE(pipe_->GetCalls() - before, static_cast<u64>(elapsed.count() / 10 + 5));
  }
}

TEST_F(LinkEngineTest, DestroyReleasesTheStream) {
  StartLink();
  state_.reset();
  EXPECT_EQ(tLink_Destroy(&link_), tErrNone);
  EXPECT_EQ(link_, 0u);
  EXPECT_TRUE(pipe_->Deleted());
}

TEST_F(LinkEngineTest, ForceRouteAndStatusOfMissingLinks) {
  EXPECT_EQ(gv::tLink_ForceRoute(0, 1), tErrNotFound);
  EXPECT_EQ(tLink_GetStatus(0), linkStatusInvalid);
  EXPECT_EQ(gv::tLink_Start(0), tErrParam);
  EXPECT_EQ(gv::tLink_Init(0, nullptr), 0u);
  tStreamRef none = nullptr;
  EXPECT_EQ(tLink_Create(none), 0u);
  tStream_Destroy(&stream_);  // not handed to a link in this test
}

}  // namespace
