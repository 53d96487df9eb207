// Links to the device simulator under the faults a user's program meets:
// stalled and closed transports, stops during blocked writes, floods of
// packets both ways, resets racing destroys, idle links.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/packet_queue.h"
#include "gridvault/tLink.h"
#include "tests/common/link_echo.h"
#include "gridvault/tLinkSpec.h"
#include "tests/common/scripted_stream.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/join_on_exit.h"
#include "tests/sim/thread_use.h"
#include "tests/sim/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using gvtest::Millis;
using gvtest::Put;
using gvsim::WaitUntil;
using gvsim::device::Bytes;
using gvsim::device::DeviceCore;

constexpr u8 kDevice = gvtest::kEchoDevice;

u8 FirstByteIs(const tPacket* packet, const void* ref) {
  return packet->address == kDevice && packet->length == 3 &&
         packet->data[0] == *static_cast<const u8*>(ref);
}


class LinkFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { gv::SetLinkTimeDivisor(10); }
  void TearDown() override { gv::SetLinkTimeDivisor(1); }
};

TEST_F(LinkFaultsTest, UsbWriteThatTimesOutLeavesTheLinkRunning) {
  gvsim::usb::ScopedFakeUsb usb;
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::UsbDevice device(core, usb.backend(), 0x5001);
  tLinkRef link = tLink_CreateUSB(0x5001);
  ASSERT_NE(link, 0u);
  // The device talks more often than any read time.
  core->SetHeartbeat(50, 0);
  device.fake().SetWriteStall(true);
  const tErr put = Put(link, {1, 0x11, 0x22});
  EXPECT_TRUE(put == tErrWrite || put == tErrNone) << put;  // met on this thread or the writer's
  // Long enough for any writer to have given up on the stalled transfers.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  device.fake().SetWriteStall(false);
  EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
  // Requests get their replies although the heartbeats never paused.
  for (u8 tag = 2; tag < 6; ++tag) EXPECT_TRUE(gvtest::RoundTrip(link, tag, FirstByteIs)) << int(tag);
  core->SetHeartbeat(0);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkFaultsTest, DestroyEndsAStalledUsbWriteWithinASecond) {
  gv::SetLinkTimeDivisor(1);  // production timing
  gvsim::usb::ScopedFakeUsb usb;
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::UsbDevice device(core, usb.backend(), 0x5002);
  tLinkRef link = tLink_CreateUSB(0x5002);
  ASSERT_NE(link, 0u);
  device.fake().SetWriteStall(true);
  // A pooled write of many frames on a device that takes nothing.
  ASSERT_EQ(tLink_EnablePooledPackets(link, 1), tErrNone);
  std::thread caller([&] { Put(link, {1, 2, 3}); });
  for (u8 i = 0; i < 200; ++i) Put(link, {i, 2, 3});
  std::weak_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
  const u32 took = Millis(Clock::now() - start);
  EXPECT_LT(took, 2500u);  // about the drain time, not minutes
  caller.join();
  // Both threads were joined: nothing holds the link's state any more.
  EXPECT_TRUE(WaitUntil([&] { return state.expired(); }, std::chrono::milliseconds(500)));
  device.fake().SetWriteStall(false);
}

TEST_F(LinkFaultsTest, SerialLineThatDoesNotDrainPassesAndDestroyEndsIt) {
  gv::SetLinkTimeDivisor(1);  // production timing
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::SerialDevice device(core);
  tLinkRef link = tLink_CreateSerial(0x5009, device.path().c_str(), 230400);
  ASSERT_NE(link, 0u);
  ASSERT_EQ(tLink_EnablePooledPackets(link, 1), tErrNone);
  device.SetReadPaused(true);  // the line takes nothing more once its buffer is full
  std::atomic<bool> flooding{true};
  std::atomic<bool> refused{false};
  std::thread flood([&] {
    const Bytes data(28, 0x42);
    while (flooding.load()) {
      // The line's write times out on this thread, or the writer's blocked
      // writes leave the queue full.
      const tErr err = Put(link, data);
      if (err == tErrTimeout || err == tErrResource) refused = true;
    }
  });
  const gvsim::JoinOnExit join_flood(flood, [&] { flooding = false; });
  ASSERT_TRUE(WaitUntil([&] { return refused.load(); }, std::chrono::milliseconds(20000)));
  // A line that does not drain is a passing fault: the link runs on.
  EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
  std::weak_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  const Clock::time_point start = Clock::now();
  tLinkRef copy = link;
  EXPECT_EQ(tLink_Destroy(&copy), tErrNone);
  const u32 took = Millis(Clock::now() - start);
  flooding = false;
  flood.join();
  EXPECT_LT(took, 4000u);  // about the drain time, not minutes
  EXPECT_TRUE(state.expired());
  device.SetReadPaused(false);
}

TEST_F(LinkFaultsTest, DeviceClosingTheConnectionKeepsTheIOStatus) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0x5003, device.address(), device.port());
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(gvtest::RoundTrip(link, 1, FirstByteIs));
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    u8 tag = 42;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(tLink_AwaitFirst(link, FirstByteIs, &tag, 2000), nullptr);
    waited = Clock::now() - start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  device.CloseConnection();  // orderly: the host reads an end of stream
  waiter.join();
  EXPECT_LT(Millis(waited), 1000u);  // released by the status change, not its time-out
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(link) == linkStatusIOError; }));
  // A closed connection is not reconnected: the status stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tLink_GetStatus(link), linkStatusIOError);
  EXPECT_EQ(device.accepted(), 1u);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

// One device of the simulator behind one transport, with the switch that
// makes it stop taking bytes.
struct TransportCase {
  const char* name;
  enum Kind { kTcp, kSerial, kUsb } kind;
};

class DeviceOn {
 public:
  DeviceOn(const TransportCase& c, std::shared_ptr<DeviceCore> core, u32 serial)
      : kind_(c.kind) {
    switch (kind_) {
      case TransportCase::kTcp:
        tcp_ = std::make_unique<gvsim::device::TcpDevice>(core);
        link_ = tLink_CreateTCPIP(serial, tcp_->address(), tcp_->port());
        break;
      case TransportCase::kSerial:
        pty_ = std::make_unique<gvsim::device::SerialDevice>(core);
        link_ = tLink_CreateSerial(serial, pty_->path().c_str(), 230400);
        break;
      case TransportCase::kUsb:
        usb_ = std::make_unique<gvsim::usb::ScopedFakeUsb>();
        dev_ = std::make_unique<gvsim::device::UsbDevice>(core, usb_->backend(), serial);
        link_ = tLink_CreateUSB(serial);
        break;
    }
  }
  ~DeviceOn() {
    SetStalled(false);
    if (link_ != 0) tLink_Destroy(&link_);
  }
  tLinkRef link() const { return link_; }
  void SetStalled(bool stalled) {
    if (tcp_) tcp_->SetReadPaused(stalled);
    if (pty_) pty_->SetReadPaused(stalled);
    if (dev_) dev_->fake().SetWriteStall(stalled);
  }

 private:
  TransportCase::Kind kind_;
  std::unique_ptr<gvsim::usb::ScopedFakeUsb> usb_;
  std::unique_ptr<gvsim::device::TcpDevice> tcp_;
  std::unique_ptr<gvsim::device::SerialDevice> pty_;
  std::unique_ptr<gvsim::device::UsbDevice> dev_;
  tLinkRef link_ = 0;
};

const TransportCase kTransports[] = {
    {"tcp", TransportCase::kTcp},
    {"serial", TransportCase::kSerial},
    {"usb", TransportCase::kUsb},
};

Bytes TaggedData(u32 tag, size_t size) {
  Bytes data(size, 0x5A);
  data[0] = static_cast<u8>(tag >> 16);
  data[1] = static_cast<u8>(tag >> 8);
  data[2] = static_cast<u8>(tag);
  return data;
}

Bytes FrameOf(const Bytes& data) {
  Bytes frame = {kDevice, static_cast<u8>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

TEST_F(LinkFaultsTest, EveryAcceptedPutReachesTheDevice) {
  // A burst of unpaced puts to a device that reads everything, while the
  // device's heartbeats keep a reply queued now and then: no put is refused,
  // and every one arrives, in order.
  gv::SetLinkTimeDivisor(1);  // production timing: a refusal costs its full wait
  for (const TransportCase& c : {kTransports[0], kTransports[2]}) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<DeviceCore>(kDevice);
    core->SetHandler([](const Bytes&) { return std::vector<Bytes>{}; });  // no echoes
    DeviceOn device(c, core, 0x5004);
    ASSERT_NE(device.link(), 0u);
    core->SetHeartbeat(2, 0);
    std::vector<Bytes> accepted;
    u32 refused = 0;
    for (u32 i = 0; i < 10000; ++i) {
      const Bytes data = TaggedData(i, 3);
      const tErr err = Put(device.link(), data);
      if (err == tErrNone) {
        accepted.push_back(FrameOf(data));
      } else {
        ++refused;
        EXPECT_EQ(err, tErrResource);
      }
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_TRUE(core->WaitFor([&] { return core->received_count() >= accepted.size(); }, 20000));
    EXPECT_EQ(core->received(), accepted);  // none lost, none reordered
    core->SetHeartbeat(0);
    EXPECT_GT(core->heartbeats().answered, 0u);
  }
}

TEST_F(LinkFaultsTest, StalledDeviceGetsEveryAcceptedPutWholeOnceItReadsAgain) {
  // The device stops taking bytes while three threads put on until the link
  // refuses them (so puts meet both the caller's own write and the writer's).
  // Once it reads again it must get exactly the accepted packets of each
  // thread, in order: none missing, none spliced with a fragment of another.
  gv::SetLinkTimeDivisor(1);  // production timing: the writes meet their deadlines
  constexpr u32 kThreads = 3;
  for (const TransportCase& c : kTransports) {
    for (const bool pooled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pooled ? " pooled" : ""));
      auto core = std::make_shared<DeviceCore>(kDevice);
      core->SetHandler([](const Bytes&) { return std::vector<Bytes>{}; });  // no echoes
      DeviceOn device(c, core, 0x500A);
      const tLinkRef link = device.link();
      ASSERT_NE(link, 0u);
      ASSERT_EQ(tLink_EnablePooledPackets(link, pooled ? 1 : 0), tErrNone);
      std::vector<Bytes> accepted[kThreads];
      std::atomic<u32> acceptedCount{0};
      std::atomic<u32> refused{0};
      std::atomic<bool> flooding{true};
      std::vector<std::thread> flood;
      for (u32 t = 0; t < kThreads; ++t) {
        flood.emplace_back([&, t] {
          // Frames of every length, so that a cut falls anywhere in a frame.
          for (u32 i = 0; flooding.load() && refused.load() < 2 * kThreads; ++i) {
            const Bytes data = TaggedData(t << 16 | (i & 0xFFFF), 3 + i % 26);
            const tErr err = Put(link, data);
            if (err == tErrNone) {
              accepted[t].push_back(FrameOf(data));
              ++acceptedCount;
            } else {
              ++refused;
            }
          }
        });
      }
      {
        struct JoinAll {
          std::vector<std::thread>& threads;
          std::atomic<bool>& flag;
          ~JoinAll() {
            flag = false;
            for (std::thread& thread : threads) thread.join();
          }
        } join{flood, flooding};
        // The device stops reading in the middle of the flood.
        ASSERT_TRUE(WaitUntil([&] { return acceptedCount.load() >= 3000; }));
        device.SetStalled(true);
        ASSERT_TRUE(WaitUntil([&] { return refused.load() >= 2 * kThreads; },
                              std::chrono::seconds(120)));
      }
      device.SetStalled(false);
      const u32 total = acceptedCount.load();
      EXPECT_TRUE(core->WaitFor([&] { return core->received_count() >= total; }, 30000))
          << core->received_count() << " of " << total;
      std::vector<Bytes> received[kThreads];
      for (const Bytes& frame : core->received()) {
        ASSERT_GE(frame.size(), 5u);
        ASSERT_LT(frame[2], kThreads);
        received[frame[2]].push_back(frame);
      }
      for (u32 t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(received[t].size(), accepted[t].size());
        size_t same = 0;
        while (same < received[t].size() && same < accepted[t].size() &&
               received[t][same] == accepted[t][same]) {
          ++same;
        }
        EXPECT_EQ(same, accepted[t].size()) << "first difference at " << same;
      }
      EXPECT_EQ(core->refused_bytes(), 0u);
      EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
    }
  }
}

TEST_F(LinkFaultsTest, FilterCannotDestroyOrResetItsOwnLink) {
  // A user filter runs on the link's reader, which a destroy or a reset
  // would have to join: both are refused and the link runs on.
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0x500B, device.address(), device.port());
  ASSERT_NE(link, 0u);
  struct Seen {
    tLinkRef link;
    std::atomic<bool> ran{false};
    tErr destroyed = tErrUnknown;
    tErr reset = tErrUnknown;
    tLinkRef idAfter = 0;
  } seen{link};
  const tLinkUserFilter filter = [](const tPacket* packet, void* ref) -> u8 {
    auto* s = static_cast<Seen*>(ref);
    if (packet->length != 3 || packet->data[0] != 0x77 || s->ran.load()) return 0;
    s->reset = tLink_Reset(s->link);
    tLinkRef copy = s->link;
    s->destroyed = tLink_Destroy(&copy);
    s->idAfter = copy;
    s->ran = true;
    return 1;
  };
  u32 token = 0;
  ASSERT_EQ(tLink_AddUserPacketFilter(link, filter, &seen, &token), tErrNone);
  ASSERT_EQ(Put(link, {0x77, 1, 2}), tErrNone);  // echoed back to the filter
  ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
  EXPECT_EQ(seen.reset, tErrMode);
  EXPECT_EQ(seen.destroyed, tErrMode);
  EXPECT_EQ(seen.idAfter, link);  // the caller keeps its id
  EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
  EXPECT_TRUE(gvtest::RoundTrip(link, 5, FirstByteIs));
  EXPECT_EQ(tLink_RemoveUserPacketFilter(link, token), tErrNone);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkFaultsTest, UnclaimedInboundPacketsKeepTheNewestThousand) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0x5005, device.address(), device.port());
  ASSERT_NE(link, 0u);
  const u64 droppedBefore = gv::PacketFifoDroppedTotal();
  for (u32 tag = 0; tag < 1500; ++tag) {
    core->Send({kDevice, 3, static_cast<u8>(tag >> 8), static_cast<u8>(tag), 0x77});
  }
  ASSERT_TRUE(WaitUntil([&] { return gv::PacketFifoDroppedTotal() - droppedBefore >= 500; }));
  std::vector<u32> tags;
  while (tPacket* packet = tLink_GetPacket(link)) {
    tags.push_back(static_cast<u32>(packet->data[0]) << 8 | packet->data[1]);
    tPacket_Destroy(&packet);
  }
  ASSERT_EQ(tags.size(), 1000u);
  for (u32 i = 0; i < 1000; ++i) EXPECT_EQ(tags[i], 500 + i);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkFaultsTest, ResetRacingDestroyLeavesNoRunningLink) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  for (u32 round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    tLinkRef link = tLink_CreateTCPIP(0x5006, device.address(), device.port());
    ASSERT_NE(link, 0u);
    std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
    std::thread resetter([link] { tLink_Reset(link); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    tLinkRef copy = link;
    EXPECT_EQ(tLink_Destroy(&copy), tErrNone);
    resetter.join();
    std::lock_guard<std::mutex> lock(state->control);
    EXPECT_EQ(state->run, nullptr);
    EXPECT_EQ(state->started.load(), 0);
    EXPECT_EQ(state->inboundQueue.load(), 0u);
    EXPECT_EQ(state->outboundQueue.load(), 0u);
  }
}

TEST_F(LinkFaultsTest, ResetOfASharedLinkWithoutClientStreamsTouchesNothing) {
  // The SDK installs its client-stream maker as it loads; taken away here.
  const gv::ClientStreamMaker installed = gv::GetClientStreamMaker();
  gv::SetClientStreamMaker(nullptr);
  struct Restore {
    gv::ClientStreamMaker maker;
    ~Restore() { gv::SetClientStreamMaker(maker); }
  } restore{installed};
  std::shared_ptr<gvtest::ScriptedPipe> pipe;
  tStream* stream = gvtest::ScriptedPipe::MakeStream(&pipe);
  gv::LinkKey key;
  key.linkType = SHARED_TCPIP;
  key.ident0 = 0x5007;
  gv::LinkClaim claim = gv::RegistryClaim(key, true, false);
  ASSERT_TRUE(claim.item);
  tLinkRef link = claim.item->id;
  ASSERT_EQ(gv::tLink_Init(link, stream), link);
  ASSERT_EQ(gv::tLink_Start(link), tErrNone);
  gv::RegistryPublish(claim.item);
  EXPECT_EQ(tLink_Reset(link), tErrParam);
  EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
  pipe->Feed({kDevice, 3, 9, 0x11, 0x22});
  u8 tag = 9;
  tPacket* packet = tLink_AwaitFirst(link, FirstByteIs, &tag, 5000);
  EXPECT_NE(packet, nullptr);  // the same stream still delivers
  tPacket_Destroy(&packet);
  EXPECT_FALSE(pipe->Deleted());
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

struct IdleCase {
  const char* name;
  bool serial;
};

TEST_F(LinkFaultsTest, IdleLinksCostNothing) {
  gv::SetLinkTimeDivisor(1);  // production timing
  for (const IdleCase& c : {IdleCase{"tcp", false}, IdleCase{"serial", true}}) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<DeviceCore>(kDevice);
    std::unique_ptr<gvsim::device::TcpDevice> tcp;
    std::unique_ptr<gvsim::device::SerialDevice> pty;
    if (c.serial) {
      pty = std::make_unique<gvsim::device::SerialDevice>(core);
    } else {
      tcp = std::make_unique<gvsim::device::TcpDevice>(core);
    }
    // The link's own threads are the ones that appear with it: the
    // simulator's (and the sanitizers') are left out of the count.
    const std::set<std::string> before = gvsim::threadIds();
    tLinkRef link = c.serial ? tLink_CreateSerial(0x5008, pty->path().c_str(), 115200)
                             : tLink_CreateTCPIP(0x5008, tcp->address(), tcp->port());
    ASSERT_NE(link, 0u);
    const std::set<std::string> linkThreads = gvsim::threadsStartedSince(before);
    EXPECT_FALSE(linkThreads.empty());
    ASSERT_TRUE(gvtest::RoundTrip(link, 1, FirstByteIs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const gvsim::ThreadUse useBefore = gvsim::useOf(linkThreads);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const gvsim::ThreadUse use = gvsim::useOf(linkThreads);
    const double cpu = use.cpu - useBefore.cpu;
    const long sleeps = use.sleeps - useBefore.sleeps;
    EXPECT_LT(cpu / wall, 0.02) << "cpu " << cpu << " s over " << wall << " s";
    // A link that polled would go to sleep tens of times a second.
    EXPECT_LE(sleeps, 6) << sleeps << " wake-ups over " << wall << " s";
    EXPECT_EQ(tLink_Destroy(&link), tErrNone);
  }
}

}  // namespace
