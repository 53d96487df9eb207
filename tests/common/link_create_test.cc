/*
 * Tests link creation, sharing, reset and teardown against a device simulator reached over TCP, a
 * pseudo-terminal and a fake USB backend. ExerciseLink runs the shared checks: echo round trips,
 * heartbeats in both directions, a requested synchronisation and a destroy. The other tests look
 * at the registry's use counts, servers that block sharing, reset rules and user filters. The
 * fixture sets the link time divisor to 10 for each test and sets it back to 1 afterwards, so
 * later tests start with a divisor of 1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "gridvault/tLink.h"
#include "gridvault/tLinkSpec.h"
#include "tests/common/scripted_stream.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/wait_until.h"

namespace {

using gvsim::device::Bytes;
using gvsim::device::DeviceCore;
using gvsim::WaitUntil;

// Every simulated core is built with this address, and every packet put and every echo matched
// uses it.
constexpr u8 kDevice = 0x02;

// Accepts only an echo with this address, exactly three data bytes and the tag that ref points to.
// Round trips with different tags therefore never take each other's echoes.
u8 DataIs(const tPacket* packet, const void* ref) {
  const u8 tag = *static_cast<const u8*>(ref);
  return packet->address == kDevice && packet->length == 3 && packet->data[0] == tag;
}

// Matches a heartbeat (two bytes, first zero). It is used only to show that no heartbeat was left
// in the inbound queue.
u8 IsHeartbeat(const tPacket* packet, const void*) {
  return packet->length == 2 && packet->data[0] == 0;
}

// Counts every packet and claims it by returning 1. Installed as the link's filter, it leaves
// nothing for tLink_GetPacket and nothing to answer.
u8 ConsumeAll(const tPacket*, void* ref) {
  static_cast<std::atomic<int>*>(ref)->fetch_add(1);
  return 1;
}

// Sends [kDevice, 3, tag, 0x11, 0x22]; the simulator echoes it back.
void RoundTrip(tLinkRef link, DeviceCore& core, u8 tag) {
  // Puts the packet and destroys the test's own copy once the put returns, then waits for the
  // echo. Finally it checks that the device got the exact wire frame.
  const u8 data[3] = {tag, 0x11, 0x22};
  tPacket* packet = tPacket_CreateWithData(kDevice, 3, data);
  ASSERT_EQ(tLink_PutPacket(link, packet), tErrNone);
  tPacket_Destroy(&packet);
  // The tag is passed by address because DataIs reads it through ref.
  tPacket* echo = tLink_AwaitFirst(link, DataIs, &tag, 5000);
  ASSERT_NE(echo, nullptr) << "no echo of " << int(tag);
  EXPECT_EQ(echo->data[1], 0x11);
  tPacket_Destroy(&echo);
  // The frame as the device sees it: the address, the length byte, then the data. For tag 2 that
  // is {2, 3, 2, 0x11, 0x22}.
  const Bytes sent = {kDevice, 3, tag, 0x11, 0x22};
  EXPECT_TRUE(core.WaitFor([&] {
    for (const Bytes& f : core.received()) {
      if (f == sent) return true;
    }
    return false;
  }, 5000));
}

// The common checks of a link to the simulator: packets both ways,
// heartbeats answered and never queued, a synchronisation on request, and a
// clean stop with the two route commands.
void ExerciseLink(tLinkRef link, DeviceCore& core) {
  ASSERT_EQ(tLink_GetStatus(link), linkStatusRunning);
  for (u8 tag = 1; tag <= 3; ++tag) RoundTrip(link, core, tag);
  // Heartbeats up, then down. The simulator counts an answer that comes after
  // the next heartbeat, or after the heartbeats were switched, as wrong; so the
  // period leaves ample time for an answer (a loaded machine stalls threads
  // for well over 100 ms), and each kind is switched off only once its last
  // heartbeat was answered (the next is a period away).
  auto settled = [&core] {
    // Every heartbeat sent ends as answered, wrong or missed, so equal totals mean none is still
    // outstanding.
    const gvsim::device::HeartbeatStats h = core.heartbeats();
    return h.answered + h.wrong + h.missed == h.sent;
  };
  // Direction 0 first, then 1. Each pass needs two new answers before switching off, and it takes
  // the baseline from the count of answers before the pass.
  for (u8 direction : {0, 1}) {
    const u32 before = core.heartbeats().answered;
    core.SetHeartbeat(1000, direction);
    EXPECT_TRUE(core.WaitFor([&] { return core.heartbeats().answered >= before + 2; }, 15000));
    EXPECT_TRUE(core.WaitFor(settled, 5000));
    core.SetHeartbeat(0);
  }
  EXPECT_EQ(core.heartbeats().wrong, 0u);
  EXPECT_EQ(core.heartbeats().missed, 0u);
  // Heartbeats are answered inside the link, so draining with IsHeartbeat must find none queued.
  EXPECT_EQ(tLink_DrainPackets(link, IsHeartbeat, nullptr), 0u);
  // A synchronisation on request (as after a fault): the device answers the burst.
  std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  const u32 syncsBefore = core.sync_frames();
  gv::LinkRequestSync(*state);
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(link) == linkStatusRunning; }));
  // A synchronisation is counted as done once the device has seen at least six more sync frames
  // than before the request.
  EXPECT_TRUE(core.WaitFor([&] { return core.sync_frames() >= syncsBefore + 6; }, 5000));
  auto any = [](const tPacket* p, const void*) -> u8 { return p->length == 0; };
  tLink_DrainPackets(link, any, nullptr);  // the surplus echoes
  RoundTrip(link, core, 9);
  // One route frame is seen while the link runs; the destroy below must bring the count to two.
  EXPECT_EQ(core.route_frames(), 1u);
  // tLink_Destroy zeroes the id it is given. A copy is passed so that link stays usable for the
  // status check, which must then report linkStatusInvalid.
  tLinkRef copy = link;
  EXPECT_EQ(tLink_Destroy(&copy), tErrNone);
  EXPECT_EQ(copy, 0u);
  EXPECT_TRUE(core.WaitFor([&] { return core.route_frames() == 2; }, 5000));
  EXPECT_EQ(tLink_GetStatus(link), linkStatusInvalid);
}

class LinkCreateTest : public ::testing::Test {
 protected:
  void SetUp() override { gv::SetLinkTimeDivisor(10); }
  void TearDown() override { gv::SetLinkTimeDivisor(1); }
};

TEST_F(LinkCreateTest, TcpLinkToSimulator) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  // The first argument is the serial number that sharing keys on, together with address and port.
  // An id of 0 means failure.
  const tLinkRef link = tLink_CreateTCPIP(0x1001, device.address(), device.port());
  ASSERT_NE(link, 0u);
  ExerciseLink(link, *core);
}

TEST_F(LinkCreateTest, SerialLinkOverPseudoTerminal) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::SerialDevice device(core);
  const tLinkRef link = tLink_CreateSerial(0x2002, device.path().c_str(), 115200);
  ASSERT_NE(link, 0u);
  ExerciseLink(link, *core);
  // The pty carries raw bytes, so the device also counts frames it could not parse; there must be
  // none.
  EXPECT_EQ(device.bad_frames(), 0u);
}

TEST_F(LinkCreateTest, UsbLinkThroughFakeBackend) {
  gvsim::usb::ScopedFakeUsb usb;
  auto core = std::make_shared<DeviceCore>(kDevice);
  // The device registers on the fake backend under serial 0x3003, which is the serial
  // tLink_CreateUSB asks for.
  gvsim::device::UsbDevice device(core, usb.backend(), 0x3003);
  const tLinkRef link = tLink_CreateUSB(0x3003);
  ASSERT_NE(link, 0u);
  EXPECT_GE(core->sync_frames(), 2u);  // synchronised before it was returned
  std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  // Both queues are empty right after creation, so no sync traffic was left in them.
  EXPECT_EQ(tPacketFifo_GetLength(state->inboundQueue.load()), 0u);
  EXPECT_EQ(tPacketFifo_GetLength(state->outboundQueue.load()), 0u);
  // Drops the test's reference to the state before ExerciseLink destroys the link.
  state.reset();
  ExerciseLink(link, *core);
}

TEST_F(LinkCreateTest, UsbDeviceThatNeverSynchronisesLeavesNoEntry) {
  gvsim::usb::ScopedFakeUsb usb;
  auto core = std::make_shared<DeviceCore>(kDevice);
  // A silent device never answers the synchronisation. Creation must fail and must not leave a
  // registry entry behind.
  core->SetSilent(true);
  gvsim::device::UsbDevice device(core, usb.backend(), 0x3004);
  EXPECT_EQ(tLink_CreateUSB(0x3004), 0u);
  EXPECT_EQ(gv::RegistryLookupBySerial(0x3004, USB), nullptr);
  EXPECT_EQ(tLink_CreateUSB(0x3999), 0u);  // not present
  // The device answers now: a new request makes a link.
  core->SetSilent(false);
  tLinkRef link = tLink_CreateUSB(0x3004);
  EXPECT_NE(link, 0u);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkCreateTest, SharingRules) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  auto otherCore = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice other(otherCore);
  tLinkRef a = tLink_CreateTCPIP(0x77, device.address(), device.port());
  ASSERT_NE(a, 0u);
  tLinkRef same = tLink_CreateTCPIP(0x77, device.address(), device.port());
  EXPECT_EQ(same, a);
  // A second create with identical parameters returns the same id and raises the use count to 2
  // instead of opening another connection.
  EXPECT_EQ(gv::RegistryUseCount(a), 2);
  tLinkRef otherPort = tLink_CreateTCPIP(0x77, device.address(), other.port());
  EXPECT_NE(otherPort, 0u);
  EXPECT_NE(otherPort, a);  // same serial, another port: another device
  // The shared link survives its first release.
  EXPECT_EQ(tLink_Destroy(&same), tErrNone);
  EXPECT_EQ(tLink_GetStatus(a), linkStatusRunning);
  // A link that runs a sharing server is not shared over TCP.
  static std::atomic<int> destroyed;
  destroyed = 0;
  auto destroy = [](tServer** server) {
    ++destroyed;
    *server = nullptr;
  };
  // The server pointer only needs to be non-null. The callback counts the call and clears the
  // pointer without using it.
  ASSERT_TRUE(gv::RegistrySetServer(a, reinterpret_cast<tServer*>(&destroyed), destroy));
  // While a server is set, a matching TCP create returns 0 and leaves the use count at 1.
  EXPECT_EQ(tLink_CreateTCPIP(0x77, device.address(), device.port()), 0u);
  EXPECT_EQ(gv::RegistryUseCount(a), 1);
  EXPECT_EQ(tLink_Destroy(&a), tErrNone);
  EXPECT_EQ(destroyed.load(), 1);  // the server went with the link
  EXPECT_EQ(tLink_Destroy(&otherPort), tErrNone);
  // Missing ids.
  tLinkRef gone = a;
  EXPECT_EQ(tLink_Destroy(&gone), tErrParam);
  EXPECT_EQ(gone, 0u);
  EXPECT_EQ(tLink_Destroy(nullptr), tErrParam);
}

TEST_F(LinkCreateTest, FortyThousandSharesKeepTheLinkUntilTheLastRelease) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0x78, device.address(), device.port());
  ASSERT_NE(link, 0u);
  constexpr u32 kShares = 40000;  // past what a 16-bit count holds
  u32 other = 0;
  for (u32 i = 0; i < kShares; ++i) {
    if (tLink_CreateTCPIP(0x78, device.address(), device.port()) != link) ++other;
  }
  EXPECT_EQ(other, 0u);
  // One use from the first create plus one for each of the 40000 shares gives 40001.
  EXPECT_EQ(gv::RegistryUseCount(link), static_cast<int>(kShares + 1));
  for (u32 i = 0; i < kShares; ++i) {
    tLinkRef copy = link;
    ASSERT_EQ(tLink_Destroy(&copy), tErrNone) << i;
    // After each release the link must still run. Only the final release at the end may stop it.
    ASSERT_EQ(tLink_GetStatus(link), linkStatusRunning) << "released " << i + 1;
  }
  EXPECT_EQ(gv::RegistryUseCount(link), 1);
  tLinkRef last = link;
  EXPECT_EQ(tLink_Destroy(&last), tErrNone);
  EXPECT_EQ(tLink_GetStatus(link), linkStatusInvalid);
}

TEST_F(LinkCreateTest, PortIsFreeForANewLinkOnceDestroyReturnsWhilePutsRace) {
  // Puts from other threads race the destroy; none may keep the port open
  // past it, so the same port opens again at once.
  auto core = std::make_shared<DeviceCore>(kDevice);
  // With no echoes, the inbound side stays idle, so only the puts race the destroy.
  core->SetHandler([](const Bytes&) { return std::vector<Bytes>{}; });  // no echoes
  gvsim::device::SerialDevice device(core);
  for (u32 round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    tLinkRef link = tLink_CreateSerial(0x79, device.path().c_str(), 230400);
    ASSERT_NE(link, 0u);
    std::atomic<bool> putting{true};
    std::atomic<u32> puts{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const u8 data[3] = {static_cast<u8>(t), 1, 2};
        while (putting.load()) {
          tPacket* packet = tPacket_CreateWithData(kDevice, 3, data);
          tLink_PutPacket(link, packet);
          tPacket_Destroy(&packet);
          ++puts;
        }
      });
    }
    // Waits for over a thousand puts, so the destroy meets puts that are under way.
    ASSERT_TRUE(WaitUntil([&] { return puts.load() > 1000; }));
    tLinkRef copy = link;
    EXPECT_EQ(tLink_Destroy(&copy), tErrNone);
    // Reopens the port while the threads are still putting on the old id. The new link must get a
    // different id.
    tLinkRef again = tLink_CreateSerial(0x79, device.path().c_str(), 230400);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, link);
    putting = false;
    for (std::thread& thread : threads) thread.join();
    if (again != 0) EXPECT_EQ(tLink_Destroy(&again), tErrNone);
  }
}

TEST_F(LinkCreateTest, SerialSharingAndBaudRates) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::SerialDevice device(core);
  // 14400 is refused and leaves no entry, as is a null port path.
  EXPECT_EQ(tLink_CreateSerial(0x88, device.path().c_str(), 14400), 0u);
  EXPECT_EQ(gv::RegistryLookupBySerial(0x88, SERIAL), nullptr);
  EXPECT_EQ(tLink_CreateSerial(0x88, nullptr, 115200), 0u);
  tLinkRef link = tLink_CreateSerial(0x88, device.path().c_str(), 230400);
  ASSERT_NE(link, 0u);
  // Shared with the same serial number and port, but not while serving.
  tLinkRef again = tLink_CreateSerial(0x88, device.path().c_str(), 9600);
  EXPECT_EQ(again, link);
  // Any non-null pointer marks the link as serving; with a null callback nothing is called for it.
  ASSERT_TRUE(gv::RegistrySetServer(link, reinterpret_cast<tServer*>(&link), nullptr));
  EXPECT_EQ(tLink_CreateSerial(0x88, device.path().c_str(), 9600), 0u);
  // Another port name is another device (and this one cannot be opened).
  EXPECT_EQ(tLink_CreateSerial(0x88, "/nonexistent/tty", 115200), 0u);
  // Clears the server before releasing, so both destroys run on a link that is not serving.
  gv::RegistrySetServer(link, nullptr, nullptr);
  EXPECT_EQ(tLink_Destroy(&again), tErrNone);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkCreateTest, ResetRebuildsStreamAndKeepsSettings) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0x99, device.address(), device.port());
  ASSERT_NE(link, 0u);
  std::atomic<int> seen{0};
  u32 token = 0;
  auto onlyTag7 = [](const tPacket* p, void* ref) -> u8 {
    if (p->length == 3 && p->data[0] == 7) {
      static_cast<std::atomic<int>*>(ref)->fetch_add(1);
      return 1;
    }
    return 0;
  };
  ASSERT_EQ(tLink_AddUserPacketFilter(link, onlyTag7, &seen, &token), tErrNone);
  ASSERT_EQ(tLink_PacketDebug_Enable(link), tErrNone);
  ASSERT_EQ(tLink_EnablePooledPackets(link, 1), tErrNone);
  ASSERT_EQ(tLink_Reset(link), tErrNone);
  // A reset rebuilds the stream, so the device sees a second accepted connection.
  EXPECT_TRUE(WaitUntil([&] { return device.accepted() == 2; }));
  EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
  std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  // The pooled-packet setting made before the reset is still in force afterwards.
  EXPECT_EQ(state->pooled.load(), 1);
  RoundTrip(link, *core, 3);
  const u8 data[3] = {7, 0, 0};
  tPacket* packet = tPacket_CreateWithData(kDevice, 3, data);
  tLink_PutPacket(link, packet);
  tPacket_Destroy(&packet);
  EXPECT_TRUE(WaitUntil([&] { return seen.load() == 1; }));  // the filter survived
  // length goes in as the buffer size, 64 bytes.
  u32 direction = 0, length = 64;
  u8 bytes[64];
  EXPECT_EQ(tLink_PacketDebug_Read(link, &direction, &length, bytes), tErrNone);  // so did the log
  EXPECT_EQ(tLink_RemoveUserPacketFilter(link, token), tErrNone);
  state.reset();
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkCreateTest, ConcurrentResetsLeaveOneWorkingLink) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0x9A, device.address(), device.port());
  ASSERT_NE(link, 0u);
  for (u8 round = 0; round < 4; ++round) {
    // Both results start as tErrUnknown, so a reset that never wrote its result fails the check.
    tErr results[2] = {tErrUnknown, tErrUnknown};
    std::thread other([&] { results[1] = tLink_Reset(link); });
    results[0] = tLink_Reset(link);
    other.join();
    EXPECT_EQ(results[0], tErrNone);
    EXPECT_EQ(results[1], tErrNone);
    EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
    // Packets put now reach the queue the running writer drains.
    RoundTrip(link, *core, static_cast<u8>(20 + round));
  }
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkCreateTest, ResetWithoutTransportLeavesLinkStopped) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  auto device = std::make_unique<gvsim::device::TcpDevice>(core);
  tLinkRef link = tLink_CreateTCPIP(0xAA, device->address(), device->port());
  ASSERT_NE(link, 0u);
  // The listener is gone, so the reset cannot reconnect.
  device.reset();  // nothing listens any more
  EXPECT_NE(tLink_Reset(link), tErrNone);
  EXPECT_EQ(tLink_GetStatus(link), linkStatusIOError);
  std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  // A failed reset leaves no run object and the started flag at 0.
  EXPECT_EQ(state->run, nullptr);  // no thread runs
  EXPECT_EQ(state->started.load(), 0);
  state.reset();
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

TEST_F(LinkCreateTest, ResetRefusesSerialAndStreamLinksUntouched) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::SerialDevice device(core);
  tLinkRef serial = tLink_CreateSerial(0xBB, device.path().c_str(), 115200);
  ASSERT_NE(serial, 0u);
  // Reset refuses serial links with tErrParam and leaves them running and answering.
  EXPECT_EQ(tLink_Reset(serial), tErrParam);
  EXPECT_EQ(tLink_GetStatus(serial), linkStatusRunning);
  RoundTrip(serial, *core, 4);
  EXPECT_EQ(tLink_Destroy(&serial), tErrNone);

  std::shared_ptr<gvtest::ScriptedPipe> pipe;
  // A link built on a caller-supplied stream. MakeStream hands back the pipe through the pointer.
  tLinkRef own = tLink_Create(gvtest::ScriptedPipe::MakeStream(&pipe));
  ASSERT_NE(own, 0u);
  EXPECT_EQ(tLink_Reset(own), tErrParam);
  EXPECT_EQ(tLink_GetStatus(own), linkStatusRunning);
  // Id 0 is refused as well.
  EXPECT_EQ(tLink_Reset(0), tErrParam);
  EXPECT_EQ(tLink_Destroy(&own), tErrNone);
}

TEST_F(LinkCreateTest, ConsumingFilterSilencesHeartbeats) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0xDD, device.address(), device.port());
  ASSERT_NE(link, 0u);
  std::atomic<int> consumed{0};
  ASSERT_EQ(tLink_InstallUserPacketFilter(link, ConsumeAll, &consumed), tErrNone);
  // Heartbeats every 20 in direction 0. ConsumeAll claims each one before the link can answer it.
  core->SetHeartbeat(20, 0);
  EXPECT_TRUE(WaitUntil([&] { return consumed.load() >= 3; }));
  core->SetHeartbeat(0);
  EXPECT_EQ(core->heartbeats().answered, 0u);  // the filter saw them first
  EXPECT_EQ(tLink_GetPacket(link), nullptr);
  // A null filter uninstalls the consuming one, after which echoes reach the caller again.
  ASSERT_EQ(tLink_InstallUserPacketFilter(link, nullptr, nullptr), tErrNone);
  RoundTrip(link, *core, 5);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

}  // namespace
