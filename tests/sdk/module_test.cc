#include "gridvault/Module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gridvault/EntityClasses.h"

#include "tests/sdk/sdk_rig.h"
#include "tests/sim/wait_until.h"

namespace gvtest {
namespace {

using gvsim::device::Bytes;

TEST(SdkModule, LearnsItsAddressAfterConnecting) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(4);
  SetSerialNumber(*device, 0x9191);
  gvsim::device::TcpDevice tcp(device);
  Module module(6, 17);
  EXPECT_EQ(module.getModuleAddress(), 6);
  module.setConfig(DirectConfig());
  ASSERT_EQ(module.connectFromSpec(TcpSpec(0x9191, tcp.port())), tErrNone);
  EXPECT_EQ(module.getModuleAddress(), 4);
  EXPECT_EQ(module.connectFromSpec(TcpSpec(0x9191, tcp.port())), tErrBusy);

  Module fixed(6, false, 0);
  fixed.setConfig(DirectConfig());
  const u32 syncs = device->sync_frames();
  fixed.setModuleAddress(4);
  ASSERT_EQ(fixed.connectFromSpec(TcpSpec(0x9191, tcp.port())), tErrNone);
  EXPECT_EQ(fixed.getModuleAddress(), 4);
  EXPECT_EQ(device->sync_frames(), syncs);
}

// A second Module with networking on for a device this process serves
// already becomes another client of the server; each goes on its own.
TEST(SdkModule, SecondModuleOfAServedDeviceBecomesAClientOfItsServer) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  SetSerialNumber(*device, 0x9393);
  gvsim::device::TcpDevice tcp(device);
  Module first(kModule, 0);
  first.setConfig(ConfigFor(Transport::kServed));
  ASSERT_EQ(first.connectFromSpec(TcpSpec(0x9393, tcp.port())), tErrNone);
  Module second(kModule, 0);
  tEtherConfig config = ConfigFor(Transport::kServed);
  config.fallback = 1;
  second.setConfig(config);
  ASSERT_EQ(second.connectFromSpec(TcpSpec(0x9393, tcp.port())), tErrNone);
  const u8 data[2] = {7, 8};
  EXPECT_EQ(second.debug(data, 2), tErrNone);
  EXPECT_EQ(first.debug(data, 2), tErrNone);
  EXPECT_EQ(second.disconnect(), tErrNone);
  EXPECT_EQ(first.debug(data, 2), tErrNone);
  EXPECT_EQ(first.disconnect(), tErrNone);
}

TEST(SdkModule, FailedAddressQueryDisconnectsSoReconnectWorks) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  SetSerialNumber(*device, 0x9292);
  gvsim::device::TcpDevice tcp(device);
  Module module(kModule, 0);
  module.setConfig(DirectConfig());
  device->SetSilent(true);
  EXPECT_EQ(module.connectFromSpec(TcpSpec(0x9292, tcp.port())), tErrNotReady);
  EXPECT_FALSE(module.isConnected());
  device->SetSilent(false);
  EXPECT_EQ(module.reconnect(), tErrNone);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.disconnect(), tErrNone);
  EXPECT_EQ(module.getStatus(), linkStatusPacketError);
}

TEST(SdkModule, RefusalsWithoutAConnection) {
  Module module(kModule, 0);
  EXPECT_EQ(module.connect(USB, 0), tErrParam);
  u8 quantity = 5;
  EXPECT_EQ(module.classQuantity(3, &quantity), tErrConnection);
  EXPECT_EQ(quantity, 0);
  u32 build = 0;
  EXPECT_EQ(module.getBuild(&build), tErrConnection);
  EXPECT_EQ(module.getBuild(nullptr), tErrParam);
  EXPECT_EQ(module.hasUEI(95, 10, 0, 0xC0), tErrParam);
  EXPECT_EQ(module.hasUEI(95, 10, 0, 0x01), tErrParam);
  EXPECT_EQ(module.connectThroughLinkModule(nullptr), tErrParam);
  Module other(kModule, 0);
  EXPECT_EQ(module.connectThroughLinkModule(&other), tErrInitialization);
  tEtherConfig config;
  EXPECT_EQ(module.getConfig(&config), tErrNone);
  EXPECT_EQ(config.networking, 1);  // unchanged by the refused call
  EXPECT_EQ(module.enablePacketLog("/tmp/x"), tErrConfiguration);
}

// Module queries over a direct TCP link and through a sharing server.
class SdkModuleRig : public ::testing::TestWithParam<Transport> {
 protected:
  // The tests read what the device received: none runs on a rig that did
  // not connect.
  void SetUp() override { ASSERT_TRUE(rig.module.isConnected()); }
  SdkRig rig{GetParam()};
};
GV_INSTANTIATE_TRANSPORTS(SdkModuleRig);

TEST_P(SdkModuleRig, InformationQueriesAndEcho) {
  rig.device->SetBuild(0x1234);
  rig.device->SetClassQuantity(37, 4);
  rig.device->SetHasUei(0);
  u32 build = 0;
  EXPECT_EQ(rig.module.getBuild(&build), tErrNone);
  EXPECT_EQ(build, 0x1234u);
  EXPECT_EQ(rig.module.hasUEI(95, 10, 0, 0x80), tErrNone);
  EXPECT_EQ(rig.device->received().back(), (Bytes{kModule, 6, 73, 1, 95, 10, 0, 0x80}));
  rig.device->SetHasUei(tErrInvalidOption);
  EXPECT_EQ(rig.module.hasUEI(95, 11, 0, 0x40), tErrInvalidOption);
  u8 quantity = 0;
  EXPECT_EQ(rig.module.classQuantity(37, &quantity), tErrNone);
  EXPECT_EQ(quantity, 4);
  EXPECT_EQ(rig.module.subClassQuantity(37, 2, &quantity), tErrNone);
  EXPECT_EQ(quantity, 3);
  u8 group = 0;
  EXPECT_EQ(rig.module.entityGroup(0x0F, 0x30, &group), tErrNone);
  EXPECT_EQ(group, 0x3F);
  const u8 data[3] = {1, 2, 3};
  EXPECT_EQ(rig.module.debug(data, 3), tErrNone);
  EXPECT_EQ(rig.module.debug(nullptr, 0), tErrNone);
  u8 full[27];
  std::memset(full, 0x5A, sizeof full);
  EXPECT_EQ(rig.module.debug(full, 27), tErrNone);
  EXPECT_EQ(rig.module.debug(full, 28), tErrParam);
}

TEST_P(SdkModuleRig, QueryRepliesOfTheWrongShape) {
  // An echo whose bytes differ from what was sent.
  rig.device->SetEchoTransform([](const Bytes& frame) {
    Bytes changed = frame;
    changed.back() ^= 1;
    return changed;
  });
  const u8 data[2] = {7, 8};
  EXPECT_EQ(rig.module.debug(data, 2), tErrIO);
}

TEST_P(SdkModuleRig, ConnectsThroughAnotherModulesLink) {
  Module behind(8, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(&rig.module), tErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(behind.getModuleAddress(), 8);
  EXPECT_EQ(behind.connectThroughLinkModule(&rig.module), tErrNone);  // already connected
  linkSpec spec;
  ASSERT_EQ(behind.getLinkSpecifier(&spec), tErrNone);
  if (GetParam() == Transport::kDirect) {
    EXPECT_EQ(spec.type, static_cast<u32>(TCPIP));
  } else {
    // A client of the server the other module's link runs.
    tEtherConfig served;
    ASSERT_EQ(rig.module.getConfig(&served), tErrNone);
    EXPECT_EQ(spec.type, static_cast<u32>(SHARED));
    EXPECT_EQ(spec.ip_address, served.interfaceAddress);
    EXPECT_EQ(spec.ip_port, served.port);
    EXPECT_NE(served.port, 0u);
  }
  // The device answers module 2 only; the same link carries both modules.
  behind.setModuleAddress(kModule);
  EXPECT_EQ(behind.debug(reinterpret_cast<const u8*>("xy"), 2), tErrNone);
  rig.module.disconnect();
  EXPECT_TRUE(behind.isConnected());  // its own use keeps the link
  EXPECT_EQ(behind.debug(reinterpret_cast<const u8*>("z"), 1), tErrNone);
}

// A Module holds the device link directly; a second Module on the same
// device, directly or with networking on (which would put a sharing server on
// the link), gets its own replies only, and the second can disconnect and
// reconnect while the first keeps the link.
class SdkModuleHolders : public ::testing::TestWithParam<Transport> {};
GV_INSTANTIATE_TRANSPORTS(SdkModuleHolders);

TEST_P(SdkModuleHolders, EveryHolderOfOneDeviceLinkGetsItsOwnReplies) {
  using Tessaron::GridVault::PortClass;
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  SetSerialNumber(*device, 0x7A7A);
  gvsim::device::TcpDevice tcp(device);
  Module first(kModule, false, 0);
  first.setConfig(DirectConfig());
  ASSERT_EQ(first.connectFromSpec(TcpSpec(0x7A7A, tcp.port())), tErrNone);
  Module second(kModule, false, 0);
  second.setConfig(ConfigFor(GetParam()));
  ASSERT_EQ(second.connectFromSpec(TcpSpec(0x7A7A, tcp.port())), tErrNone);
  constexpr int kRequests = 300;
  Module* modules[2] = {&first, &second};
  for (u8 m = 0; m < 2; ++m) device->SetValue(37, 20, m + 1, 4, 0x1000u * (m + 1));
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> failures[2] = {0, 0};
    std::vector<std::thread> threads;
    for (u8 m = 0; m < 2; ++m) {
      threads.emplace_back([&, m] {
        PortClass port;
        port.init(modules[m], m + 1);
        for (int i = 0; i < kRequests; ++i) {
          u32 state = 0;
          if (port.getState(&state) != tErrNone || state != 0x1000u * (m + 1)) failures[m]++;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures[0].load(), 0) << "round " << round;
    EXPECT_EQ(failures[1].load(), 0) << "round " << round;
    // The second goes and comes back; the first keeps the link throughout.
    ASSERT_EQ(second.disconnect(), tErrNone);
    EXPECT_TRUE(first.isConnected());
    ASSERT_EQ(second.reconnect(), tErrNone);
  }
}

// The device closes its connection (as it does at every loader start and
// reboot): a request fails at once with a connection error, not a time-out;
// a served module is reached again once the server has made its device link
// anew, a direct one after a reconnect.
TEST_P(SdkModuleHolders, DeviceThatClosesItsConnectionIsSeenGoneAndReachedAgain) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  SetSerialNumber(*device, 0x7B7B);
  gvsim::device::TcpDevice tcp(device);
  Module module(kModule, false, 0);
  module.setConfig(ConfigFor(GetParam()));
  ASSERT_EQ(module.connectFromSpec(TcpSpec(0x7B7B, tcp.port())), tErrNone);
  ASSERT_EQ(module.debug(reinterpret_cast<const u8*>("a"), 1), tErrNone);
  tcp.CloseConnection();
  tErr err = tErrNone;
  EXPECT_TRUE(gvsim::WaitUntil([&] {
    err = module.debug(reinterpret_cast<const u8*>("b"), 1);
    return err != tErrNone;
  }));
  EXPECT_EQ(err, tErrConnection);
  if (GetParam() == Transport::kDirect) {
    ASSERT_EQ(module.disconnect(), tErrNone);
    ASSERT_EQ(module.reconnect(), tErrNone);
  }
  EXPECT_TRUE(gvsim::WaitUntil([&] {
    return module.isConnected() && module.debug(reinterpret_cast<const u8*>("c"), 1) == tErrNone;
  }));
}

}  // namespace
}  // namespace gvtest
