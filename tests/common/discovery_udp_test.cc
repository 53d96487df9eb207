// UDP multicast discovery of simulated devices and the multicast sockets, each
// inside network namespaces of its own: the host in one, the devices behind a
// veth pair in the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/discovery_internal.h"
#include "common/discovery_wire.h"
#include "gridvault/tDiscovery.h"
#include "platform/udp.h"
#include "tests/sim/device_sim_udp.h"
#include "tests/sim/discovery_seen.h"
#include "tests/sim/netns.h"
#include "tests/sim/run_alone.h"

namespace {

using gvsim::device::UdpDiscoveryDevice;
using gvsim::discovery::Record;
using gvsim::discovery::Seen;
using gvsim::device::UdpIdentity;
using gvsim::netns::VethPair;
using Clock = std::chrono::steady_clock;

const linkSpec* BySerial(const Seen& seen, u32 serial) {
  for (const linkSpec& spec : seen.specs) {
    if (spec.serial_num == serial) return &spec;
  }
  return nullptr;
}

// Two devices at their own addresses behind b's link: one answers every
// request twice, and a third sender answers with a reply that is too short
// plus datagrams that are no reply at all.
struct TwoDevices {
  TwoDevices() {
    ok = net.ok() && net.AddAddressB("198.51.100.3") && net.AddAddressB("198.51.100.4") && net.b().Run([&] {
      first = std::make_unique<UdpDiscoveryDevice>(
          UdpIdentity{VethPair::AddressB(), 0x40F5849A, 4, 1234, 19});
      second = std::make_unique<UdpDiscoveryDevice>(
          UdpIdentity{VethPair::Address("198.51.100.3"), 0x00C0FFEE, 2, 5000, 22});
      liar = std::make_unique<UdpDiscoveryDevice>(
          UdpIdentity{VethPair::Address("198.51.100.4"), 0x0BADBAD0, 1, 1, 1});
    });
    ok = ok && first->ok() && second->ok() && liar->ok();
    if (!ok) return;
    first->SetRepeats(2);
    liar->SetReplySize(15);
    liar->SetExtraDatagrams({{}, {0x01}, std::vector<u8>(8, 0xEE)});
  }
  VethPair net;
  std::unique_ptr<UdpDiscoveryDevice> first, second, liar;
  bool ok = false;
};

TEST(DiscoveryUdpTest, FindsTwoDevicesOnceEachAndIgnoresShortReplies) {
  if (!gvsim::RunsAloneHere()) return;
  TwoDevices devices;
  ASSERT_TRUE(devices.ok) << devices.net.error();
  Seen seen;
  seen.count_serial = 0x00C0FFEE;  // the count covers what the callback took
  u8 count = 0xEE;
  ASSERT_TRUE(devices.net.a().Run([&] { count = tDiscovery_EnumerateModules(TCPIP, Record, &seen, 0); }));
  EXPECT_EQ(1, count);
  ASSERT_EQ(2u, seen.specs.size());
  EXPECT_EQ(1u, devices.first->requests());  // one request through the one interface there is

  const linkSpec* first = BySerial(seen, 0x40F5849A);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(static_cast<u32>(TCPIP), first->type);
  EXPECT_EQ(0x40F5849Au, first->router_serial_num);
  EXPECT_EQ(4u, first->module);
  EXPECT_EQ(4u, first->router);
  EXPECT_EQ(19u, first->model);
  EXPECT_EQ(1234u, first->ip_port);
  EXPECT_EQ(VethPair::AddressB(), first->ip_address);  // the sender's address

  const linkSpec* second = BySerial(seen, 0x00C0FFEE);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(22u, second->model);
  EXPECT_EQ(5000u, second->ip_port);
  EXPECT_EQ(VethPair::Address("198.51.100.3"), second->ip_address);
}

TEST(DiscoveryUdpTest, ThroughOneInterfaceAndStoppedByTheCallback) {
  if (!gvsim::RunsAloneHere()) return;
  TwoDevices devices;
  ASSERT_TRUE(devices.ok) << devices.net.error();
  Seen seen;
  seen.stop = true;
  u8 count = 0;
  Clock::duration took{};
  ASSERT_TRUE(devices.net.a().Run([&] {
    const auto start = Clock::now();
    count = tDiscovery_EnumerateModules(TCPIP, Record, &seen, VethPair::AddressA());
    took = Clock::now() - start;
  }));
  EXPECT_EQ(1, count);
  EXPECT_EQ(1u, seen.specs.size());
  // Ended at the first device, not after the quiet time that follows the last.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// Replies that keep coming do not keep the enumeration going for ever.
TEST(DiscoveryUdpTest, EndsAtItsOverallDeadline) {
  if (!gvsim::RunsAloneHere()) return;
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  std::atomic<bool> stop{false};
  std::thread flood;
  ASSERT_TRUE(net.b().Run([&] {
    flood = std::thread([&] {
      // A new "device" every 20 ms, straight to the host's reply port.
      std::unique_ptr<gv::platform::UdpSocket> socket;
      gv::platform::UdpOptions options;
      if (gv::platform::OpenUdp(options, &socket) != tErrNone) return;
      for (u32 serial = 1; !stop; ++serial) {
        u8 reply[16] = {};
        std::memcpy(reply + 4, &serial, 4);
        socket->SendTo(VethPair::AddressA(), gv::kUdpDiscoveryReplyPort, reply, sizeof reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }));
  Seen seen;
  Clock::duration took{};
  net.a().Run([&] {
    gv::UdpDiscoveryTiming timing;
    timing.quiet_ms = 300;
    timing.overall_ms = 1000;
    const auto start = Clock::now();
    gv::EnumerateUdpDevices(Record, &seen, 0, timing);
    took = Clock::now() - start;
  });
  stop = true;
  flood.join();
  EXPECT_GT(seen.specs.size(), 5u);
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST(MulticastTest, SendsToTheGroupAcrossTheLink) {
  if (!gvsim::RunsAloneHere()) return;
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  const u32 group = gv::kUdpDiscoveryGroup;
  tMulticast* receiver = nullptr;
  ASSERT_TRUE(net.b().Run([&] { receiver = tMulticast_Create(VethPair::AddressB(), group, 9990, 0); }));
  ASSERT_NE(nullptr, receiver);
  tMulticast* sender = nullptr;
  ASSERT_TRUE(net.a().Run([&] { sender = tMulticast_Create(VethPair::AddressA(), group, 9990, 1); }));
  ASSERT_NE(nullptr, sender);

  EXPECT_EQ(5, tMulticast_Send(sender, "hello", 5));
  char buffer[32] = {};
  EXPECT_EQ(5, tMulticast_Receive(receiver, buffer, sizeof buffer));
  EXPECT_STREQ("hello", buffer);

  // Each side refuses the other's call; nothing more comes within the wait.
  EXPECT_EQ(-3, tMulticast_Send(receiver, "x", 1));
  EXPECT_EQ(-3, tMulticast_Receive(sender, buffer, sizeof buffer));
  const auto start = Clock::now();
  EXPECT_EQ(-1, tMulticast_Receive(receiver, buffer, sizeof buffer));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

  EXPECT_EQ(0, tMulticast_Destroy(&sender));
  EXPECT_EQ(nullptr, sender);
  EXPECT_EQ(0, tMulticast_Destroy(&receiver));
  EXPECT_EQ(-2, tMulticast_Destroy(&receiver));
  EXPECT_EQ(-2, tMulticast_Destroy(nullptr));
  EXPECT_EQ(-2, tMulticast_Send(nullptr, "x", 1));
  EXPECT_EQ(-2, tMulticast_Receive(nullptr, buffer, sizeof buffer));
  // Not a multicast group: no socket.
  net.a().Run([&] { EXPECT_EQ(nullptr, tMulticast_Create(VethPair::AddressA(), VethPair::AddressB(), 9990, 1)); });
}

}  // namespace
