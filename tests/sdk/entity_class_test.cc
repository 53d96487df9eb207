#include "gridvault/EntityClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "gridvault/EntityClasses.h"
#include "tests/sdk/sdk_rig.h"
#include "tests/sim/join_on_exit.h"
#include "tests/sim/wait_until.h"

namespace gvtest {
namespace {

using gvsim::device::Bytes;
using gvsim::device::UeiDevice;

constexpr u8 kClass = 37;
constexpr u8 kIndex = 2;
constexpr u8 kEchoProbe = 23;  // the device echoes packets of this command

// Every primitive runs over a direct TCP link and through a sharing server.
class SdkEntity : public ::testing::TestWithParam<Transport> {
 protected:
  SdkEntity() { entity.init(&rig.module, kClass, kIndex); }
  // The tests read what the device received: none runs on a rig that did
  // not connect.
  void SetUp() override { ASSERT_TRUE(rig.module.isConnected()); }
  SdkRig rig{GetParam()};
  TestEntity entity;
};
GV_INSTANTIATE_TRANSPORTS(SdkEntity);

// Packets the device sends with no request before them: a sharing server
// cannot tell whose they are and passes them to no client, so these run on a
// direct link.
class SdkEntityDirect : public ::testing::Test {
 protected:
  SdkEntityDirect() { entity.init(&rig.module, kClass, kIndex); }
  void SetUp() override { ASSERT_TRUE(rig.module.isConnected()); }
  SdkRig rig;
  TestEntity entity;
};

TEST_P(SdkEntity, TypedGetsOfEachWidth) {
  struct Case {
    u8 option;
    u32 width;
    u32 value;
  };
  const Case cases[] = {{1, 1, 0xA5}, {2, 2, 0xBEEF}, {3, 4, 0xDEADBEEF}, {4, 4, 0}};
  for (const Case& c : cases) {
    rig.device->SetValue(kClass, c.option, kIndex, c.width, c.value);
    u32 got = 0;
    tErr err = tErrUnknown;
    if (c.width == 1) {
      u8 v = 0;
      err = entity.getUEI8(c.option, &v);
      got = v;
    } else if (c.width == 2) {
      u16 v = 0;
      err = entity.getUEI16(c.option, &v);
      got = v;
    } else {
      err = entity.getUEI32(c.option, &got);
    }
    EXPECT_EQ(err, tErrNone) << int(c.option);
    EXPECT_EQ(got, c.value) << int(c.option);
  }
  // The request of a plain get carries no value.
  const Bytes last = rig.device->received().back();
  EXPECT_EQ(last, (Bytes{kModule, 3, kClass, 4 | 0x40, kIndex | 0x20}));
}

TEST_P(SdkEntity, SubindexGetsWithAndWithoutEcho) {
  rig.device->SetSubValue(kClass, 5, kIndex, 3, 1, 0x33);
  rig.device->SetSubValue(kClass, 6, kIndex, 7, 2, 0x1234);
  rig.device->SetSubValue(kClass, 7, kIndex, 9, 4, 0x01020304);
  for (const bool echo : {false, true}) {
    rig.device->SetEchoSubindex(echo);
    u8 v8 = 0;
    u16 v16 = 0;
    u32 v32 = 0;
    EXPECT_EQ(entity.getUEI8(5, 3, &v8), tErrNone) << echo;
    EXPECT_EQ(rig.device->received().back(), (Bytes{kModule, 4, kClass, 5 | 0x40, kIndex | 0x20, 3}));
    EXPECT_EQ(entity.getUEI16(6, 7, &v16), tErrNone) << echo;
    EXPECT_EQ(entity.getUEI32(7, 9, &v32), tErrNone) << echo;
    EXPECT_EQ(v8, 0x33);
    EXPECT_EQ(v16, 0x1234);
    EXPECT_EQ(v32, 0x01020304u);
  }
}

TEST_P(SdkEntity, SetsWithAndWithoutSubindexCarryBigEndianValues) {
  rig.device->SetSubValue(kClass, 9, kIndex, 4, 2, 0);
  EXPECT_EQ(entity.setUEI8(8, 0x7F), tErrNone);
  EXPECT_EQ(rig.device->LastSet(kClass, 8, kIndex), (Bytes{0x7F}));
  EXPECT_EQ(entity.setUEI16(8, 0x0102), tErrNone);
  EXPECT_EQ(rig.device->LastSet(kClass, 8, kIndex), (Bytes{1, 2}));
  EXPECT_EQ(entity.setUEI32(8, 0x0A0B0C0D), tErrNone);
  EXPECT_EQ(rig.device->LastSet(kClass, 8, kIndex), (Bytes{0xA, 0xB, 0xC, 0xD}));
  EXPECT_EQ(entity.setUEI16(9, 4, 0xCAFE), tErrNone);
  EXPECT_EQ(rig.device->LastSet(kClass, 9, kIndex, 4), (Bytes{0xCA, 0xFE}));
  EXPECT_EQ(rig.device->received().back(),
            (Bytes{kModule, 6, kClass, 9 | 0x80, kIndex | 0x20, 4, 0xCA, 0xFE}));
  EXPECT_EQ(entity.setUEI8(9, 4, 1), tErrNone);
  EXPECT_EQ(entity.setUEI32(9, 4, 2), tErrNone);
  EXPECT_EQ(entity.callUEI(10), tErrNone);
  EXPECT_EQ(rig.device->received().back(), (Bytes{kModule, 3, kClass, 10 | 0x80, kIndex | 0x20}));
}

TEST_P(SdkEntity, DeviceErrorCodesPassThroughAndLeaveOutputs) {
  rig.device->SetError(kClass, 11, kIndex, tErrRange);
  u32 value = 0x5555;
  EXPECT_EQ(entity.getUEI32(11, &value), tErrRange);
  EXPECT_EQ(value, 0x5555u);
  EXPECT_EQ(entity.setUEI32(11, 1), tErrRange);
  rig.device->SetError(kClass, 12, kIndex, tErrInvalidOption);
  u8 small = 9;
  EXPECT_EQ(entity.getUEI8(12, 1, &small), tErrInvalidOption);
  EXPECT_EQ(small, 9);
}

TEST_P(SdkEntity, NullOutputsAndUnboundEntities) {
  EXPECT_EQ(entity.getUEI8(1, nullptr), tErrParam);
  EXPECT_EQ(entity.getUEI32(1, 2, nullptr), tErrParam);
  u32 count = 0;
  u8 buffer[4];
  EXPECT_EQ(entity.getUEIBytes(1, nullptr, 4, &count), tErrParam);
  EXPECT_EQ(entity.getUEIBytes(1, buffer, 0, &count), tErrParam);
  EXPECT_EQ(entity.setUEIBytes(1, nullptr, 3), tErrParam);
  TestEntity unbound;
  u32 v = 0;
  EXPECT_EQ(unbound.getUEI32(1, &v), tErrResource);
  EXPECT_EQ(unbound.setUEI8(1, 1), tErrResource);
  EXPECT_EQ(unbound.drainUEI(1), tErrResource);
  EXPECT_EQ(unbound.setStreamEnabled(1), tErrResource);
  EXPECT_EQ(unbound.saveEntityToStore(), tErrResource);
}

TEST_P(SdkEntity, ByteStringsRoundTripAtChunkBoundaries) {
  // 3120 bytes are 130 chunks: the sequence counter wraps past 127.
  for (const u32 size : {0u, 24u, 25u, 1000u, 3120u}) {
    Bytes data(size);
    for (u32 i = 0; i < size; ++i) data[i] = static_cast<u8>(i * 7 + size);
    rig.device->SetBytes(kClass, 20, kIndex, {});
    ASSERT_EQ(entity.setUEIBytes(20, data.data(), size), tErrNone) << size;
    EXPECT_EQ(rig.device->StoredBytes(kClass, 20, kIndex), data) << size;
    std::vector<u8> got(size + 8);
    u32 count = 99;
    ASSERT_EQ(entity.getUEIBytes(20, got.data(), static_cast<u32>(got.size()), &count), tErrNone)
        << size;
    ASSERT_EQ(count, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << size;
  }
  EXPECT_EQ(rig.device->sequence_errors(), 0u);
}

TEST_P(SdkEntity, ByteStringSetSendsSequencedChunks) {
  rig.device->SetBytes(kClass, 21, kIndex, {});
  const Bytes data(50, 0x42);
  ASSERT_EQ(entity.setUEIBytes(21, data.data(), 50), tErrNone);
  std::vector<u8> sequences;
  for (const Bytes& f : rig.device->received()) {
    if (f.size() > 4 && f[2] == kClass && f[3] == (21 | 0x80)) sequences.push_back(f.back());
  }
  EXPECT_EQ(sequences, (std::vector<u8>{0x80, 0x81, 0x02}));
}

TEST_P(SdkEntity, ByteStringLongerThanTheBufferKeepsWhatFitted) {
  rig.device->SetBytes(kClass, 22, kIndex, Bytes(48, 0x11));
  std::vector<u8> buffer(30 + 16, 0xCC);
  u32 count = 0;
  EXPECT_EQ(entity.getUEIBytes(22, buffer.data(), 30, &count), tErrMemory);
  EXPECT_EQ(count, 24u);
  EXPECT_EQ(buffer[24], 0xCC);  // the chunk that did not fit was not copied
}

TEST_P(SdkEntity, MalformedChunkRunsEndInErrorsWithinTheBuffer) {
  rig.device->SetBytes(kClass, 23, kIndex, Bytes(100, 0x22));
  std::vector<u8> buffer(200, 0);
  u32 count = 0;
  rig.device->SetFault(UeiDevice::Fault::kShortChunk);
  EXPECT_EQ(entity.getUEIBytes(23, buffer.data(), 200, &count), tErrPacket);
  EXPECT_EQ(count, 0u);
  rig.device->SetFault(UeiDevice::Fault::kEndlessChunks);
  const tErr endless = entity.getUEIBytes(23, buffer.data(), 200, &count);
  if (GetParam() == Transport::kDirect) {
    EXPECT_EQ(endless, tErrMemory);
  } else {
    // A server ends a reply at its first chunk that is not full: the run's
    // short chunk, which still claims more, is the last the client gets, and
    // the transfer waits in vain for the rest.
    EXPECT_TRUE(endless == tErrMemory || endless == tErrTimeout) << endless;
  }
  EXPECT_LE(count, 200u);
  rig.device->SetFault(UeiDevice::Fault::kNone);
  // Once the run has all arrived, what it left queued does not answer the
  // next transfer (a chunk still on its way cannot be told from a reply).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(entity.getUEIBytes(23, buffer.data(), 200, &count), tErrNone);
  EXPECT_EQ(count, 100u);
}

TEST_P(SdkEntity, ByteStringWithALostOrRepeatedChunkIsNeverSuccess) {
  // 3100 bytes are 130 chunks: past chunk 127 a 7-bit sequence repeats, so a
  // chunk out of place could pass for one that belongs there.
  using ChunkFault = UeiDevice::ChunkFault;
  struct Case {
    ChunkFault fault;
    u32 chunk;
  };
  const Case cases[] = {{ChunkFault::kLose, 0},   {ChunkFault::kLose, 1},   {ChunkFault::kLose, 64},
                        {ChunkFault::kLose, 128}, {ChunkFault::kRepeat, 0}, {ChunkFault::kRepeat, 50}};
  Bytes data(3100);
  for (u32 i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13 + i / 256);
  u8 option = 40;
  for (const Case& c : cases) {
    // An option of its own per case: what is left of a broken transfer
    // answers no other.
    ++option;
    rig.device->SetBytes(kClass, option, kIndex, data);
    rig.device->SetChunkFault(c.fault, c.chunk);
    std::vector<u8> got(4000);
    u32 count = 0;
    const tErr err = entity.getUEIBytes(option, got.data(), static_cast<u32>(got.size()), &count);
    EXPECT_EQ(err, tErrPacket) << static_cast<int>(c.fault) << " chunk " << c.chunk << ": " << count;
  }
  // Whole again, the string arrives whole.
  rig.device->SetChunkFault(ChunkFault::kNone, 0);
  ++option;
  rig.device->SetBytes(kClass, option, kIndex, data);
  std::vector<u8> got(4000);
  u32 count = 0;
  ASSERT_EQ(entity.getUEIBytes(option, got.data(), static_cast<u32>(got.size()), &count), tErrNone);
  ASSERT_EQ(count, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
}

TEST_P(SdkEntity, ErrorReplyWithCodeZeroIsNeverSuccess) {
  // The reply says the request failed without saying why: the caller gets
  // tErrUnknown and its output stays as it was.
  constexpr u8 kFailing = 27;
  rig.device->SetError(kClass, kFailing, kIndex, 0);
  u8 v8 = 0x11;
  u16 v16 = 0x2222;
  u32 v32 = 0x33333333;
  EXPECT_EQ(entity.getUEI8(kFailing, &v8), tErrUnknown);
  EXPECT_EQ(entity.getUEI16(kFailing, &v16), tErrUnknown);
  EXPECT_EQ(entity.getUEI32(kFailing, &v32), tErrUnknown);
  EXPECT_EQ(entity.getUEI32(kFailing, 4, &v32), tErrUnknown);
  EXPECT_EQ(v8, 0x11);
  EXPECT_EQ(v16, 0x2222);
  EXPECT_EQ(v32, 0x33333333u);
  EXPECT_EQ(entity.setUEI32(kFailing, 1), tErrUnknown);
  EXPECT_EQ(entity.setUEI8(kFailing, 4, 1), tErrUnknown);
  EXPECT_EQ(entity.callUEI(kFailing), tErrUnknown);
  const u8 bytes[3] = {1, 2, 3};
  EXPECT_EQ(entity.setUEIBytes(kFailing, bytes, 3), tErrUnknown);
  std::vector<u8> buffer(8, 0xCC);
  u32 count = 7;
  EXPECT_EQ(entity.getUEIBytes(kFailing, buffer.data(), 8, &count), tErrUnknown);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, std::vector<u8>(8, 0xCC));
  if (GetParam() == Transport::kDirect) {
    // An unasked error reply (a server passes unasked packets to no client).
    rig.device->Send(gvsim::device::MakeFrame(kModule, {kClass, kFailing, kIndex | 0x80, 0}));
    EXPECT_EQ(entity.awaitUEI32Val(kFailing, &v32, 2000), tErrUnknown);
    EXPECT_EQ(v32, 0x33333333u);
  }
}

TEST_F(SdkEntityDirect, ByteStringOfEndlessEmptyChunksEndsAtItsDeadline) {
  // 400 empty chunks that each say more follows, 10 ms apart: none fills the
  // 48-byte buffer, yet the transfer may last only as long as its size allows.
  constexpr u8 kRun = 28;
  rig.device->SetBytes(kClass, kRun, kIndex, {});
  rig.device->SetFault(UeiDevice::Fault::kEmptyChunkRun);
  std::vector<u8> buffer(48, 0xCC);
  u32 count = 5;
  EXPECT_EQ(entity.getUEIBytes(kRun, buffer.data(), 48, &count), tErrTimeout);
  EXPECT_EQ(count, 0u);
}

TEST_P(SdkEntity, WrongWidthReplyIsASizeError) {
  rig.device->SetValue(kClass, 24, kIndex, 2, 0x1234);
  rig.device->SetFault(UeiDevice::Fault::kWrongWidth);
  u16 value = 7;
  EXPECT_EQ(entity.getUEI16(24, &value), tErrSize);
  EXPECT_EQ(value, 7);
  rig.device->SetFault(UeiDevice::Fault::kNone);
  EXPECT_EQ(entity.getUEI16(24, &value), tErrNone);
  EXPECT_EQ(value, 0x1234);
}

TEST_P(SdkEntity, LateReplyDoesNotAnswerTheNextRequest) {
  rig.device->SetValue(kClass, 25, kIndex, 4, 111);
  rig.device->DelayNextReplies(1, 1300);
  u32 value = 0;
  EXPECT_EQ(entity.getUEI32(25, &value), tErrTimeout);
  // The late reply arrives and waits in the inbound queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  rig.device->SetValue(kClass, 25, kIndex, 4, 222);
  EXPECT_EQ(entity.getUEI32(25, &value), tErrNone);
  EXPECT_EQ(value, 222u);
}

TEST_P(SdkEntity, DuplicateRepliesDoNotAnswerTheNextRequest) {
  rig.device->SetFault(UeiDevice::Fault::kDuplicate);
  rig.device->SetValue(kClass, 26, kIndex, 4, 1);
  u32 value = 0;
  EXPECT_EQ(entity.getUEI32(26, &value), tErrNone);
  EXPECT_EQ(value, 1u);
  rig.device->SetFault(UeiDevice::Fault::kNone);
  rig.device->SetValue(kClass, 26, kIndex, 4, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the copy has arrived
  EXPECT_EQ(entity.getUEI32(26, &value), tErrNone);
  EXPECT_EQ(value, 2u);
}

TEST_P(SdkEntity, EntityStoreCommandsAddressClass92) {
  EXPECT_EQ(entity.saveEntityToStore(), tErrNone);
  EXPECT_EQ(entity.resetEntityToFactoryDefaults(), tErrNone);
  EXPECT_EQ(entity.loadEntityFromStore(), tErrNone);
  const auto commands = rig.device->store_commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], (std::pair<u8, u32>{0, 0x2502}));
  EXPECT_EQ(commands[1], (std::pair<u8, u32>{1, 0x2502}));
  EXPECT_EQ(commands[2], (std::pair<u8, u32>{2, 0x2502}));
}

TEST_P(SdkEntity, BytesCheckTurnsCountsIntoUnits) {
  struct Case {
    u32 count;
    u32 unit;
    tErr result;
    u32 after;
  };
  const Case cases[] = {{10, 4, tErrMemory, 10}, {12, 4, tErrNone, 3}, {7, 1, tErrNone, 7},
                        {0, 4, tErrNone, 0},     {8, 0, tErrParam, 8}};
  for (const Case& c : cases) {
    u32 count = c.count;
    EXPECT_EQ(entity.getUEIBytesCheck(&count, c.unit), c.result) << c.count << "/" << c.unit;
    EXPECT_EQ(count, c.after);
  }
  EXPECT_EQ(entity.getUEIBytesCheck(nullptr, 1), tErrParam);
}

TEST_F(SdkEntityDirect, AwaitHonoursItsTimeoutAndTakesAValue) {
  u32 value = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(entity.awaitUEI32Val(2, &value, 200), tErrTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::milliseconds(900));
  rig.device->Send(gvsim::device::MakeFrame(kModule, {kClass, 2, kIndex, 0, 0, 1, 2}));
  EXPECT_EQ(entity.awaitUEI32Val(2, &value, 2000), tErrNone);
  EXPECT_EQ(value, 0x102u);
}

// An application's return value, which the device sends unasked after the
// reply to the set that started it, reaches the caller waiting for it, over
// a direct link and through a sharing server, and through a server only the
// client that asked.
class SdkUnasked : public ::testing::TestWithParam<Transport> {
 protected:
  static constexpr u8 kApp = 5;
  static constexpr u8 kRun = 1;
  static constexpr u8 kReturnValue = 2;

  // Answers each set of the application's option of `index` with a return
  // value `delayMs` after the device saw it.
  void AnswerRuns(u8 index, u32 value, u32 delayMs) {
    rig.device->SetValue(kApp, kRun, index, 4, 0);
    const size_t before = rig.device->received().size();
    watcher_ = std::thread([this, index, value, delayMs, before] {
      size_t seen = before;
      while (!stop_) {
        rig.device->WaitFor([&] { return stop_ || rig.device->received().size() > seen; }, 200);
        const std::vector<Bytes> frames = rig.device->received();
        for (; seen < frames.size(); ++seen) {
          const Bytes& f = frames[seen];
          if (f.size() >= 5 && f[2] == kApp && f[3] == (kRun | 0x80) && (f[4] & 0x1F) == index) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            rig.device->Send(gvsim::device::MakeFrame(
                kModule, {kApp, kReturnValue, index, static_cast<u8>(value >> 24),
                          static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                          static_cast<u8>(value)}));
          }
        }
      }
    });
  }
  ~SdkUnasked() override {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  SdkRig rig{GetParam()};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};
GV_INSTANTIATE_TRANSPORTS(SdkUnasked);

TEST_P(SdkUnasked, ExecuteReturnsTheApplicationsValue) {
  using Tessaron::GridVault::AppClass;
  AppClass app;
  app.init(&rig.module, 1);
  AnswerRuns(1, 42, 0);
  u32 result = 0;
  EXPECT_EQ(app.execute(9, &result, 2000), tErrNone);
  EXPECT_EQ(result, 42u);
  // A value that comes well after the set's reply, with no request open.
  stop_ = true;
  watcher_.join();
  stop_ = false;
  AnswerRuns(1, 0x1234, 300);
  EXPECT_EQ(app.execute(9, &result, 3000), tErrNone);
  EXPECT_EQ(result, 0x1234u);
}

TEST_P(SdkUnasked, ReturnValueReachesOnlyTheClientThatAsked) {
  if (GetParam() == Transport::kDirect) GTEST_SKIP() << "one client only on a direct link";
  using Tessaron::GridVault::AppClass;
  // A second program's client link to the same server.
  tEtherConfig served;
  ASSERT_EQ(rig.module.getConfig(&served), tErrNone);
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = SHARED;
  spec.serial_num = 0x5151;
  spec.ip_address = served.interfaceAddress;
  spec.ip_port = served.port;
  Module other(kModule, false, 0);
  tEtherConfig config = ConfigFor(Transport::kServed);
  ASSERT_EQ(other.setConfig(config), tErrNone);
  ASSERT_EQ(other.connectFromSpec(spec), tErrNone);
  AppClass app;
  app.init(&other, 3);
  AnswerRuns(3, 0x77, 100);
  u32 result = 0;
  EXPECT_EQ(app.execute(1, &result, 3000), tErrNone);
  EXPECT_EQ(result, 0x77u);
  // The first client never sees it.
  const u8 match[2] = {kApp, kReturnValue};
  u8 length = 2;
  u8 reply[28];
  EXPECT_EQ(rig.module.getLink()->receivePacket(kModule, match, &length, reply), tErrTimeout);
}

// Two Modules on one device, the second through the first's link (the
// device link itself, or the first's client link of its sharing server):
// both read from one inbound queue.
class SdkTwoHolders : public ::testing::TestWithParam<Transport> {
 protected:
  SdkTwoHolders() {
    EXPECT_EQ(second.connectThroughLinkModule(&rig.module), tErrNone);
    entities[0].init(&rig.module, kClass, kIndex);
    entities[1].init(&second, kClass, kIndex);
  }
  SdkRig rig{GetParam()};
  Module second{kModule, false, 0};
  TestEntity entities[2];
};
GV_INSTANTIATE_TRANSPORTS(SdkTwoHolders);

TEST_P(SdkTwoHolders, RequestsOfOneKindFromTwoThreadsLoseNoReply) {
  // Each thread gets and sets the same option through its own Module for
  // ten seconds; a request's drain of stale replies must leave the other's
  // reply alone, so every request is answered.
  constexpr u8 kShared = 29;
  rig.device->SetValue(kClass, kShared, kIndex, 4, 7);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<u32> requests{0};
  std::atomic<u32> failed{0};
  std::atomic<tErr> firstFailure{tErrNone};
  const auto run = [&](TestEntity& entity) {
    for (u32 n = 0; std::chrono::steady_clock::now() < end; ++n) {
      u32 value = 0;
      const tErr err = n % 2 == 0 ? entity.getUEI32(kShared, &value) : entity.setUEI32(kShared, 7);
      requests.fetch_add(1);
      if (err != tErrNone) {
        tErr none = tErrNone;
        firstFailure.compare_exchange_strong(none, err);
        failed.fetch_add(1);
      }
    }
  };
  std::thread other(run, std::ref(entities[1]));
  run(entities[0]);
  other.join();
  EXPECT_GT(requests.load(), 0u);
  EXPECT_EQ(failed.load(), 0u) << "of " << requests.load() << ", first " << firstFailure.load();
}

TEST_P(SdkEntity, RawPacketsThroughTheModule) {
  const u8 data[2] = {5, 6};
  ASSERT_EQ(entity.sendPacket(kEchoProbe, 2, data), tErrNone);
  u8 length = 1;
  u8 reply[28];
  const u8 match[1] = {kEchoProbe};
  ASSERT_EQ(entity.receivePacket(match, &length, reply), tErrNone);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(reply[2], 6);
}

TEST_P(SdkEntity, CopiesAreIndependent) {
  TestEntity copy(entity);
  EXPECT_EQ(copy.getIndex(), kIndex);
  copy.init(&rig.module, kClass, 5);
  EXPECT_EQ(entity.getIndex(), kIndex);
  TestEntity assigned;
  assigned = copy;
  EXPECT_EQ(assigned.getIndex(), 5);
}

}  // namespace
}  // namespace gvtest
