#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "gridvault/tLink.h"
#include "gridvault/tLogger.h"
#include "gridvault/tTime.h"
#include "tests/common/scripted_stream.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/wait_until.h"

namespace {

using gvtest::Bytes;
using gvtest::ScriptedPipe;
using gvsim::WaitUntil;

// ---- the log ring on its own

struct LogStep {
  const char* name;
  u32 size;
  std::vector<u32> puts;      // record lengths put in order
  tErr lastPut;               // result of the last put
  std::vector<u32> expected;  // lengths read back, oldest first
};

TEST(LinkIOTest, PacketLogRingTable) {
  const LogStep steps[] = {
      {"one 13-byte record fills 15 of 16", 16, {13}, tErrNone, {13}},
      {"a second record evicts the first", 16, {13, 13}, tErrNone, {13}},
      {"14 bytes can never fit in 16", 16, {14}, tErrOverrun, {}},
      {"small records evict oldest first", 16, {3, 3, 3, 3}, tErrNone, {3, 3, 3}},
      {"records wrap around the end", 20, {7, 7, 7, 7, 7}, tErrNone, {7, 7}},
      {"empty record", 8, {0, 0, 0}, tErrNone, {0, 0, 0}},
      {"256 bytes never fit one length byte", 4096, {256}, tErrOverrun, {}},
      {"255 bytes fit", 4096, {255}, tErrNone, {255}},
  };
  for (const LogStep& s : steps) {
    SCOPED_TRACE(s.name);
    tPacketLog* log = tPacketLog_Create(s.size);
    ASSERT_NE(log, nullptr);
    tErr last = tErrNone;
    u8 tag = 0;
    for (u32 length : s.puts) {
      std::vector<u8> bytes(length, ++tag);
      last = tPacketLog_Put(log, static_cast<u8>(1 + tag % 3), length, bytes.data());
    }
    EXPECT_EQ(last, s.lastPut);
    std::vector<u32> got;
    u8 buffer[300];
    u32 direction = 0, length = sizeof buffer;
    while (tPacketLog_Get(log, &direction, &length, buffer) == tErrNone) {
      got.push_back(length);
      if (length != 0) {
        // Every byte of a record is its tag, and the newest record is last.
        for (u32 i = 1; i < length; ++i) EXPECT_EQ(buffer[i], buffer[0]);
      }
      length = sizeof buffer;
    }
    EXPECT_EQ(got, s.expected);
    tPacketLog_Destroy(&log);
    EXPECT_EQ(log, nullptr);
  }
}

TEST(LinkIOTest, PacketLogArgumentChecks) {
  EXPECT_EQ(tPacketLog_Create(2), nullptr);  // could hold nothing
  tPacketLog* log = tPacketLog_Create(3);
  ASSERT_NE(log, nullptr);
  u32 direction = 0, length = 0;
  EXPECT_EQ(tPacketLog_Get(log, &direction, &length, nullptr), tErrNotFound);
  EXPECT_EQ(tPacketLog_Put(log, 1, 0, nullptr), tErrNone);
  EXPECT_EQ(tPacketLog_Get(log, &direction, &length, nullptr), tErrNone);
  EXPECT_EQ(tPacketLog_Put(log, 1, 1, nullptr), tErrParam);
  EXPECT_EQ(tPacketLog_Put(nullptr, 1, 0, nullptr), tErrParam);
  EXPECT_EQ(tPacketLog_Get(nullptr, &direction, &length, nullptr), tErrParam);
  EXPECT_EQ(tPacketLog_Destroy(&log), tErrNone);
  EXPECT_EQ(tPacketLog_Destroy(&log), tErrNone);  // already cleared
  EXPECT_EQ(tPacketLog_Destroy(nullptr), tErrNone);
}

TEST(LinkIOTest, ReadingWithTooSmallBufferKeepsTheRecord) {
  tPacketLog* log = tPacketLog_Create(64);
  const u8 frame[5] = {2, 3, 9, 8, 7};
  ASSERT_EQ(tPacketLog_Put(log, 2, 5, frame), tErrNone);
  u8 buffer[8] = {};
  u32 direction = 0, length = 4;
  EXPECT_EQ(tPacketLog_Get(log, &direction, &length, buffer), tErrOverrun);
  EXPECT_EQ(length, 5u);  // what it needs
  length = sizeof buffer;
  EXPECT_EQ(tPacketLog_Get(log, &direction, &length, buffer), tErrNone);
  EXPECT_EQ(direction, 2u);
  EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(frame, frame + 5));
  tPacketLog_Destroy(&log);
}

// ---- a link's log, filters and packet operations

// A link on the scripted transport, made but not started.
class LinkIOLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gv::SetLinkTimeDivisor(10);
    gv::LinkKey key;
    key.ident0 = 0xFFFFFFFF;
    gv::LinkClaim claim = gv::RegistryClaim(key, false, false);
    ASSERT_TRUE(claim.item);
    link_ = claim.item->id;
    ASSERT_EQ(gv::tLink_Init(link_, ScriptedPipe::MakeStream(&pipe_)), link_);
    gv::RegistryPublish(claim.item);
  }
  void TearDown() override {
    if (link_ != 0) {
      EXPECT_EQ(tLink_Destroy(&link_), tErrNone);
    }
    gv::SetLinkTimeDivisor(1);
  }
  void Start() { ASSERT_EQ(gv::tLink_Start(link_), tErrNone); }

  tLinkRef link_ = 0;
  std::shared_ptr<ScriptedPipe> pipe_;
};

TEST_F(LinkIOLinkTest, LogSizeRules) {
  EXPECT_EQ(tLink_PacketDebug_SetLogSize(link_, 0x4000001), tErrParam);
  EXPECT_EQ(tLink_PacketDebug_Disable(link_), tErrNotReady);
  u32 d = 0, l = 0;
  EXPECT_EQ(tLink_PacketDebug_Read(link_, &d, &l, nullptr), tErrNotReady);
  EXPECT_EQ(tLink_PacketDebug_Write(link_, 3, 0, nullptr), tErrNotReady);
  EXPECT_EQ(tLink_PacketDebug_SetLogSize(link_, -5), tErrNone);  // the default
  ASSERT_EQ(tLink_PacketDebug_Enable(link_), tErrNone);
  EXPECT_EQ(tLink_PacketDebug_SetLogSize(link_, 100), tErrBusy);
  EXPECT_EQ(tLink_PacketDebug_Enable(link_), tErrNone);  // only sets the flag again
  EXPECT_EQ(tLink_PacketDebug_Disable(link_), tErrNone);
  // The default log is 65536 bytes: 255 records of 257 bytes (65535) fit, a
  // 256th evicts the first.
  std::vector<u8> record(255);
  for (int i = 0; i < 256; ++i) {
    record[0] = static_cast<u8>(i);
    ASSERT_EQ(tLink_PacketDebug_Write(link_, 3, 255, record.data()), tErrNone);
  }
  u8 buffer[255];
  int count = 0;
  int first = -1;
  u32 direction = 0, length = sizeof buffer;
  while (tLink_PacketDebug_Read(link_, &direction, &length, buffer) == tErrNone) {
    if (first < 0) first = buffer[0];
    ++count;
    length = sizeof buffer;
  }
  EXPECT_EQ(count, 255);
  EXPECT_EQ(first, 1);
}

TEST_F(LinkIOLinkTest, LogRecordsBothDirectionsWhileDisabled) {
  ASSERT_EQ(tLink_PacketDebug_SetLogSize(link_, 1024), tErrNone);
  ASSERT_EQ(tLink_PacketDebug_Enable(link_), tErrNone);
  ASSERT_EQ(tLink_PacketDebug_Disable(link_), tErrNone);  // recording goes on
  Start();
  pipe_->Feed({0x02, 0x01, 0x44});
  tPacket* in = tLink_AwaitPacket(link_, 5000);
  ASSERT_NE(in, nullptr);
  tPacket_Destroy(&in);
  std::vector<std::pair<u32, Bytes>> records;
  // The route command (sent) and the packet (received) both reach the log.
  for (int tries = 0; tries < 500 && records.size() < 2; ++tries) {
    u8 buffer[64];
    u32 direction = 0, length = sizeof buffer;
    if (tLink_PacketDebug_Read(link_, &direction, &length, buffer) == tErrNone) {
      records.emplace_back(direction, Bytes(buffer, buffer + length));
    } else {
      tTime_MSSleep(5);
    }
  }
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records[0], (std::pair<u32, Bytes>{1, Bytes{0xAF, 1, 1}}));
  EXPECT_EQ(records[1], (std::pair<u32, Bytes>{2, Bytes{0x02, 1, 0x44}}));
}

TEST_F(LinkIOLinkTest, AwaitFirstNeedsARunningLink) {
  auto any = [](const tPacket*, const void*) -> u8 { return 1; };
  // Waits longer than the test's own time limit, were they to wait at all.
  EXPECT_EQ(tLink_AwaitFirst(link_, any, nullptr, 600000), nullptr);  // not started
  Start();
  std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link_);
  state->status = linkStatusSyncing;
  EXPECT_EQ(tLink_AwaitFirst(link_, any, nullptr, 600000), nullptr);  // not running
  EXPECT_EQ(tLink_AwaitFirst(0, any, nullptr, 600000), nullptr);
}

struct Seen {
  std::atomic<int> count{0};
  u8 address;
};

u8 TakeAddress(const tPacket* packet, void* ref) {
  Seen* seen = static_cast<Seen*>(ref);
  if (packet->address != seen->address) return 0;
  ++seen->count;
  return 1;
}

TEST_F(LinkIOLinkTest, FilterOwnersRemoveOnlyTheirOwn) {
  Start();
  Seen four, six, slot;
  four.address = 4;
  six.address = 6;
  slot.address = 8;
  u32 tokenFour = 0, tokenSix = 0;
  ASSERT_EQ(tLink_AddUserPacketFilter(link_, TakeAddress, &four, &tokenFour), tErrNone);
  ASSERT_EQ(tLink_AddUserPacketFilter(link_, TakeAddress, &six, &tokenSix), tErrNone);
  EXPECT_NE(tokenFour, tokenSix);
  ASSERT_EQ(tLink_InstallUserPacketFilter(link_, TakeAddress, &slot), tErrNone);
  pipe_->Feed({4, 0, 6, 0, 8, 0, 10, 0});
  tPacket* queued = tLink_AwaitPacket(link_, 5000);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->address, 10);
  tPacket_Destroy(&queued);
  EXPECT_EQ(four.count.load(), 1);
  EXPECT_EQ(six.count.load(), 1);
  EXPECT_EQ(slot.count.load(), 1);
  // Emptying the slot and removing one token leave the other filter in place.
  ASSERT_EQ(tLink_InstallUserPacketFilter(link_, nullptr, nullptr), tErrNone);
  ASSERT_EQ(tLink_RemoveUserPacketFilter(link_, tokenFour), tErrNone);
  EXPECT_EQ(tLink_RemoveUserPacketFilter(link_, tokenFour), tErrNotFound);
  pipe_->Feed({4, 0, 6, 0, 8, 0});
  for (u8 address : {4, 8}) {
    queued = tLink_AwaitPacket(link_, 5000);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->address, address);
    tPacket_Destroy(&queued);
  }
  EXPECT_EQ(six.count.load(), 2);
  EXPECT_EQ(tLink_AddUserPacketFilter(link_, nullptr, nullptr, &tokenFour), tErrParam);
  EXPECT_EQ(tLink_AddUserPacketFilter(link_, TakeAddress, &four, nullptr), tErrParam);
}

TEST_F(LinkIOLinkTest, FilterRemovalWaitsForARunningFilter) {
  Start();
  using Clock = std::chrono::steady_clock;
  struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<Clock::rep> ended{0};  // when the filter call returned
  } slow;
  auto filter = [](const tPacket*, void* ref) -> u8 {
    Slow* s = static_cast<Slow*>(ref);
    s->inside = true;
    tTime_MSSleep(200);
    s->ended = Clock::now().time_since_epoch().count();
    return 1;
  };
  u32 token = 0;
  ASSERT_EQ(tLink_AddUserPacketFilter(link_, filter, &slow, &token), tErrNone);
  pipe_->Feed({2, 0});
  ASSERT_TRUE(WaitUntil([&] { return slow.inside.load(); }));
  ASSERT_EQ(tLink_RemoveUserPacketFilter(link_, token), tErrNone);
  const Clock::rep removed = Clock::now().time_since_epoch().count();
  ASSERT_NE(slow.ended.load(), 0);  // the call had ended when the remove returned
  EXPECT_LE(slow.ended.load(), removed);
}

TEST_F(LinkIOLinkTest, ZeroTimeoutWaitsTakeWhatIsQueued) {
  Start();
  pipe_->Feed({4, 1, 1, 6, 1, 2});
  const u64 inbound = gv::RegistryLookupLink(link_)->inboundQueue.load();
  ASSERT_TRUE(WaitUntil([&] { return tPacketFifo_GetLength(inbound) == 2; }));
  auto fromSix = [](const tPacket* p, const void*) -> u8 { return p->address == 6; };
  tPacket* six = tLink_AwaitFirst(link_, fromSix, nullptr, 0);
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(six->data[0], 2);
  tPacket_Destroy(&six);
  EXPECT_EQ(tLink_AwaitFirst(link_, fromSix, nullptr, 0), nullptr);  // no other match
  tPacket* oldest = tLink_AwaitPacket(link_, 0);
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->address, 4);
  tPacket_Destroy(&oldest);
  EXPECT_EQ(tLink_AwaitPacket(link_, 0), nullptr);
}

TEST_F(LinkIOLinkTest, PacketOperations) {
  Start();
  pipe_->Feed({2, 1, 1, 4, 1, 2, 2, 1, 3, 4, 1, 4});
  auto fromFour = [](const tPacket* p, const void*) -> u8 { return p->address == 4; };
  tPacket* first = tLink_AwaitPacket(link_, 5000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->data[0], 1);
  tPacket_Destroy(&first);
  tPacket* four = tLink_AwaitFirst(link_, fromFour, nullptr, 5000);
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(four->data[0], 2);
  tPacket_Destroy(&four);
  const u64 inbound = gv::RegistryLookupLink(link_)->inboundQueue.load();
  WaitUntil([&] { return tPacketFifo_GetLength(inbound) >= 2; });
  EXPECT_EQ(tLink_DrainPackets(link_, fromFour, nullptr), 1u);
  tPacket* rest = tLink_GetFirst(link_, [](const tPacket*, const void*) -> u8 { return 1; }, nullptr);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->data[0], 3);
  tPacket_Destroy(&rest);
  EXPECT_EQ(tLink_GetPacket(link_), nullptr);
  // Missing links.
  tPacket* packet = tPacket_CreateWithData(2, 0, reinterpret_cast<const u8*>(""));
  EXPECT_EQ(tLink_PutPacket(0, packet), tErrParam);
  tPacket_Destroy(&packet);
  EXPECT_EQ(tLink_GetPacket(0), nullptr);
  EXPECT_EQ(tLink_AwaitPacket(0, 0), nullptr);
  EXPECT_EQ(tLink_DrainPackets(0, fromFour, nullptr), 0u);
  EXPECT_EQ(tLink_EnablePooledPackets(0, 1), tErrParam);
  EXPECT_EQ(tLink_InstallUserPacketFilter(0, nullptr, nullptr), tErrParam);
  EXPECT_EQ(tLink_RemoveUserPacketFilter(0, 1), tErrParam);
  EXPECT_EQ(tLink_PacketDebug_Enable(0), tErrParam);
  EXPECT_EQ(tLink_PacketDebug_SetLogSize(0, 0), tErrParam);
}

// ---- callers that read their replies themselves (a TCP link to the
// device simulator)

constexpr u8 kDevice = 0x02;

// Every frame the link's filters were offered, with the thread that
// offered it; consumes nothing.
struct FrameTrace {
  std::mutex mutex;
  std::vector<std::pair<Bytes, std::thread::id>> seen;

  static u8 Record(const tPacket* packet, void* ref) {
    auto* trace = static_cast<FrameTrace*>(ref);
    Bytes frame(packet->data, packet->data + packet->length);
    frame.insert(frame.begin(), {packet->address, packet->length});
    std::lock_guard<std::mutex> lock(trace->mutex);
    trace->seen.emplace_back(std::move(frame), std::this_thread::get_id());
    return 0;
  }
  // The thread that read `frame` (the last time it came), or none.
  std::thread::id ReaderOf(const Bytes& frame) {
    std::lock_guard<std::mutex> lock(trace->mutex);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->first == frame) return it->second;
    }
    return std::thread::id();
  }
  FrameTrace* trace = this;
};

// Requests are [tag, n, 0x11]: the device answers with n unsolicited packets
// [0x04, 1, tag] (and a heartbeat between them), then the reply [tag, 0xEE].
std::vector<Bytes> AnswerWithNoise(const Bytes& frame) {
  if (frame.size() != 5 || frame[0] != kDevice) return {};  // heartbeat answers
  const u8 tag = frame[2];
  std::vector<Bytes> out;
  for (u8 i = 0; i < frame[3]; ++i) {
    out.push_back({0x04, 2, tag, i});
    if (i == 0) out.push_back({kDevice, 2, 0, 0});  // a heartbeat
  }
  out.push_back({kDevice, 2, tag, 0xEE});
  return out;
}

u8 ReplyTo(const tPacket* packet, const void* ref) {
  return packet->address == kDevice && packet->length == 2 && packet->data[1] == 0xEE &&
         packet->data[0] == *static_cast<const u8*>(ref);
}

class LinkIOCallerReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<gvsim::device::DeviceCore>(kDevice);
    core_->SetHandler(AnswerWithNoise);
    device_ = std::make_unique<gvsim::device::TcpDevice>(core_);
    link_ = tLink_CreateTCPIP(0x5022, device_->address(), device_->port());
    ASSERT_NE(link_, 0u);
    // The SDK's kind of filter: it runs on whichever thread reads the stream.
    ASSERT_EQ(gv::LinkAddSdkFilter(link_, FrameTrace::Record, &trace_, &token_), tErrNone);
  }
  void TearDown() override {
    if (link_ != 0) {
      EXPECT_EQ(tLink_Destroy(&link_), tErrNone);
    }
  }
  tErr Request(u8 tag, u8 noise) {
    const u8 data[3] = {tag, noise, 0x11};
    tPacket* packet = tPacket_CreateWithData(kDevice, 3, data);
    const tErr err = tLink_PutPacket(link_, packet);
    tPacket_Destroy(&packet);
    return err;
  }
  // Sends a request and waits for its reply; true when it came.
  bool RoundTrip(u8 tag, u8 noise = 0) {
    if (Request(tag, noise) != tErrNone) return false;
    tPacket* reply = tLink_AwaitFirst(link_, ReplyTo, &tag, 10000);
    const bool ok = reply != nullptr;
    tPacket_Destroy(&reply);
    return ok;
  }

  std::shared_ptr<gvsim::device::DeviceCore> core_;
  std::unique_ptr<gvsim::device::TcpDevice> device_;
  tLinkRef link_ = 0;
  FrameTrace trace_;
  u32 token_ = 0;
};

TEST_F(LinkIOCallerReadTest, ReplyIsReadByTheWaitingCaller) {
  // The reader thread may read a reply that comes before its caller waits;
  // of many round trips, the waiting caller reads nearly all itself.
  constexpr int kRounds = 2000;
  int byCaller = 0;
  for (int i = 0; i < kRounds; ++i) {
    const u8 tag = static_cast<u8>(1 + i % 250);  // a reply [0, x] would be a heartbeat
    ASSERT_TRUE(RoundTrip(tag)) << "round trip " << i;
    if (trace_.ReaderOf({kDevice, 2, tag, 0xEE}) == std::this_thread::get_id()) ++byCaller;
  }
  EXPECT_GT(byCaller, kRounds / 2);
  EXPECT_EQ(tLink_GetPacket(link_), nullptr);  // nothing left over, nothing read twice
  // With no caller waiting, the reader thread reads again.
  const Bytes unasked = {0x04, 1, 0x77};
  core_->Send(unasked);
  const u64 inbound = gv::RegistryLookupLink(link_)->inboundQueue.load();
  ASSERT_TRUE(WaitUntil([&] { return tPacketFifo_GetLength(inbound) == 1; }));
  EXPECT_NE(trace_.ReaderOf(unasked), std::this_thread::get_id());
  EXPECT_NE(trace_.ReaderOf(unasked), std::thread::id());
}


// The device's answer comes late, so the caller is surely reading when it
// arrives: what it reads meets the rules the reader thread applies.
struct RuleCase {
  const char* name;
  u8 noise;        // unsolicited packets before the reply (a heartbeat after the first)
  bool outOfStep;  // the device answers with an odd address instead
};

TEST_F(LinkIOCallerReadTest, FramesTheCallerReadsMeetTheLinkRules) {
  const RuleCase cases[] = {
      {"the reply alone", 0, false},
      {"unwanted packets and a heartbeat before the reply", 6, false},
      {"an odd address", 0, true},
  };
  core_->SetHandler([](const Bytes& frame) -> std::vector<Bytes> {
    if (frame.size() == 5 && frame[3] == 0xFF) return {{0x05, 0}};
    return AnswerWithNoise(frame);
  });
  core_->SetReplyDelay(200);
  u8 tag = 0x40;
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++tag;
    {
      std::lock_guard<std::mutex> lock(trace_.mutex);
      trace_.seen.clear();
    }
    const gvsim::device::HeartbeatStats hbBefore = core_->heartbeats();
    const u32 syncsBefore = core_->sync_frames();
    ASSERT_EQ(Request(tag, c.outOfStep ? 0xFF : c.noise), tErrNone);
    const auto start = std::chrono::steady_clock::now();
    tPacket* reply = tLink_AwaitFirst(link_, ReplyTo, &tag, 600000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.outOfStep) {
      // Not a frame: the link leaves "running" (ending the wait) and
      // synchronises with the device again.
      EXPECT_EQ(reply, nullptr);
      EXPECT_TRUE(core_->WaitFor([&] { return core_->sync_frames() >= syncsBefore + 6; }, 10000));
      EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(link_) == linkStatusRunning; }));
      continue;
    }
    ASSERT_NE(reply, nullptr);
    tPacket_Destroy(&reply);
    // Every frame passed the filters once, on the caller's thread.
    {
      std::lock_guard<std::mutex> lock(trace_.mutex);
      EXPECT_EQ(trace_.seen.size(), c.noise == 0 ? 1u : c.noise + 2u);
      for (const auto& [frame, reader] : trace_.seen) {
        EXPECT_EQ(reader, std::this_thread::get_id());
      }
    }
    // The unwanted packets wait in the queue in the order they came; the
    // heartbeat among them was answered and not queued.
    for (u8 i = 0; i < c.noise; ++i) {
      tPacket* packet = tLink_GetPacket(link_);
      ASSERT_NE(packet, nullptr) << int(i);
      EXPECT_EQ(packet->address, 0x04);
      EXPECT_EQ(packet->data[0], tag);
      EXPECT_EQ(packet->data[1], i);
      tPacket_Destroy(&packet);
    }
    EXPECT_EQ(tLink_GetPacket(link_), nullptr);
    if (c.noise != 0) {
      // The simulator counts an answer to a heartbeat that it did not time
      // itself as unasked: exactly one answer came.
      EXPECT_TRUE(core_->WaitFor([&] { return core_->heartbeats().wrong == hbBefore.wrong + 1; },
                                 5000));
    }
  }
  core_->SetReplyDelay(0);
  EXPECT_TRUE(RoundTrip(0x7F));
}

TEST_F(LinkIOCallerReadTest, SeveralCallersEachGetTheirOwnReply) {
  constexpr int kCallers = 6;
  constexpr int kRounds = 150;  // the unsolicited packets stay below the queue's cap
  std::atomic<int> failures{0};
  std::mutex idsMutex;
  std::vector<std::thread::id> ids;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      {
        std::lock_guard<std::mutex> lock(idsMutex);
        ids.push_back(std::this_thread::get_id());
      }
      for (int i = 0; i < kRounds; ++i) {
        // Tags 0x10.. per caller: a reply to another caller never matches.
        const u8 tag = static_cast<u8>(0x10 * (c + 1) + i % 16);
        if (!RoundTrip(tag, static_cast<u8>(i % 3))) ++failures;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The waiting callers read replies themselves (each other's too).
  size_t byCallers = 0;
  {
    std::lock_guard<std::mutex> lock(trace_.mutex);
    for (const auto& entry : trace_.seen) {
      if (std::find(ids.begin(), ids.end(), entry.second) != ids.end()) ++byCallers;
    }
  }
  EXPECT_GT(byCallers, 0u);
  // The unsolicited packets all reached the queue, in order per request.
  std::map<u8, u8> next;  // tag -> next index expected
  int queued = 0;
  while (tPacket* packet = tLink_GetPacket(link_)) {
    ++queued;
    EXPECT_EQ(packet->address, 0x04);
    u8& expected = next[packet->data[0]];
    if (packet->data[1] == 0) expected = 0;  // the next request with this tag
    EXPECT_EQ(packet->data[1], expected);
    expected = static_cast<u8>(packet->data[1] + 1);
    tPacket_Destroy(&packet);
  }
  EXPECT_EQ(queued, kCallers * (kRounds / 3) * 3);  // 0 + 1 + 2 per three rounds
}

TEST_F(LinkIOCallerReadTest, StopEndsACallersReadAtOnce) {
  core_->SetSilent(true);
  std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link_);
  ASSERT_TRUE(state);
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    u8 tag = 1;
    tPacket* reply = tLink_AwaitFirst(link_, ReplyTo, &tag, 600000);
    EXPECT_EQ(reply, nullptr);
    tPacket_Destroy(&reply);
    returned = true;
  });
  std::shared_ptr<gv::LinkRun> run;
  {
    std::lock_guard<std::mutex> guard(state->activeGuard);
    run = state->active;
  }
  ASSERT_TRUE(run);
  // The caller holds the read role and waits in the stream's read.
  ASSERT_TRUE(WaitUntil([&] { return run->roleBusy.load() && run->callers.load() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gv::tLink_Stop(state.get()), tErrNone);
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  caller.join();
  EXPECT_FALSE(run->roleBusy.load());
}

// ---- the logger

struct Lines {
  std::atomic<int> written{0};
  int limit;
};

tErr WriteLine(tFile* file, void* ref) {
  Lines* lines = static_cast<Lines*>(ref);
  if (lines->written.load() < lines->limit) {
    tFile_Printf(file, "line %d\n", lines->written.load());
    ++lines->written;
  } else {
    tTime_MSSleep(2);
  }
  return tErrNone;
}

TEST(LinkIOTest, LoggerWritesUntilDisabled) {
  gvsim::TempDir dir("gv_logger_");
  const std::string path = dir.file("log.txt");
  Lines lines;
  lines.limit = 3;
  tLogger* logger = tLogger_Create(&lines, WriteLine, path.c_str());
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(tLogger_Disable(logger), tErrNone);  // never enabled
  ASSERT_EQ(tLogger_Enable(logger), tErrNone);
  EXPECT_EQ(tLogger_Enable(logger), tErrNone);  // already
  EXPECT_TRUE(WaitUntil([&] { return lines.written.load() >= 3; }));
  EXPECT_EQ(tLogger_Disable(logger), tErrNone);
  EXPECT_EQ(gvsim::readWholeFile(path), "line 0\nline 1\nline 2\n");
  // Enabled again, appending; destroyed while running.
  lines.limit = 4;
  ASSERT_EQ(tLogger_Enable(logger), tErrNone);
  EXPECT_TRUE(WaitUntil([&] { return lines.written.load() >= 4; }));
  EXPECT_EQ(tLogger_Destroy(&logger), tErrNone);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(gvsim::readWholeFile(path), "line 0\nline 1\nline 2\nline 3\n");
  EXPECT_EQ(tLogger_Destroy(&logger), tErrNone);
  EXPECT_EQ(tLogger_Destroy(nullptr), tErrNone);
  EXPECT_EQ(tLogger_Enable(nullptr), tErrParam);
  EXPECT_EQ(tLogger_Disable(nullptr), tErrParam);
  EXPECT_EQ(tLogger_Create(&lines, WriteLine, "/nonexistent/dir/log.txt"), nullptr);
  EXPECT_EQ(tLogger_Create(&lines, nullptr, path.c_str()), nullptr);
}

}  // namespace
