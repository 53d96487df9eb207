// A Module across the loss of its connection: bound to the device it was
// connected to (by serial number), whole after a reconnect or a recovery of
// its link (stream callbacks and device subscriptions), and never answering
// for a device it does not reach. Direct and through a sharing server.
#include "gridvault/Module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "gridvault/EntityClass.h"
#include "tests/sdk/sdk_rig.h"
#include "tests/sim/wait_until.h"

namespace gvtest {
namespace {

using gvsim::WaitUntil;
using gvsim::device::Bytes;
using gvsim::device::TcpDevice;
using gvsim::device::UeiDevice;

constexpr u32 kSerial = 0x1234;
constexpr u32 kOtherSerial = 0x9999;
constexpr u8 kClass = 37;
constexpr u8 kIndex = 2;
constexpr u8 kOption = 4;
constexpr u8 kSetOption = 5;
// The low word of the subscription of (kModule, kClass, kOption, kIndex).
constexpr u32 kStreamKey = u32{kModule} << 24 | u32{kClass} << 16 | u32{kOption} << 8 | kIndex;

// A device with its serial number and one streamed option.
std::shared_ptr<UeiDevice> MakeDevice(Transport transport, u32 serial, u32 value) {
  auto device = std::make_shared<UeiDevice>(kModule);
  if (transport == Transport::kServed) device->SetHeartbeat(kServedHeartbeatMs);
  SetSerialNumber(*device, serial);
  device->SetValue(kClass, kOption, kIndex, 4, value);
  device->SetValue(kClass, kSetOption, kIndex, 4, 0);
  return device;
}

bool Subscribed(const UeiDevice& device) { return device.subscriptions().count(kStreamKey) != 0; }

// True when every frame the device received asks who it is (its serial
// number, or its model and address, which a sharing server asks for):
// nothing of the caller's reached it.
bool OnlyAskedWhoItIs(const UeiDevice& device) {
  const Bytes serialQuery = {kModule, 3, 3, 9 | 0x40, 0x20};
  const Bytes modelQuery = {kModule, 3, 3, 8 | 0x40, 0x20};
  for (const Bytes& frame : device.received()) {
    if (frame != serialQuery && frame != modelQuery && !(frame.size() >= 1 && frame[0] == 0xAD)) {
      ADD_FAILURE() << "a frame of " << frame.size() << " bytes, command " << int(frame[2]);
      return false;
    }
  }
  return true;
}

struct Samples {
  std::atomic<int> calls{0};
  std::atomic<u32> last{0};
};

u8 RecordSample(const tPacket* packet, void* ref) {
  auto* samples = static_cast<Samples*>(ref);
  u32 value = 0;
  if (Link::getStreamSample(packet, nullptr, &value, nullptr) == tErrNone) samples->last = value;
  samples->calls++;
  return 0;
}

enum class Loss {
  kDisconnect,  // disconnect() and reconnect()
  kReset,       // the device resets: it closes and comes back without subscriptions
  kReplaced,    // another device (another serial number) takes the address
};

struct Row {
  const char* name;
  Loss loss;
};

class SdkReconnect : public ::testing::TestWithParam<Transport> {};
GV_INSTANTIATE_TRANSPORTS(SdkReconnect);

TEST_P(SdkReconnect, AReconnectKeepsWhatTheObjectHad) {
  const Row rows[] = {{"disconnect + reconnect", Loss::kDisconnect},
                      {"device reset", Loss::kReset},
                      {"device replaced by another serial", Loss::kReplaced}};
  const Transport transport = GetParam();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FastLinks fast;
    std::shared_ptr<UeiDevice> device = MakeDevice(transport, kSerial, 0x11);
    auto tcp = std::make_unique<TcpDevice>(device);
    const u16 port = tcp->port();
    Module module(kModule, 0);
    ASSERT_EQ(module.setConfig(ConfigFor(transport)), tErrNone);
    ASSERT_EQ(module.connectFromSpec(TcpSpec(kSerial, port)), tErrNone);
    TestEntity entity;
    entity.init(&module, kClass, kIndex);
    Samples samples;
    ASSERT_EQ(entity.registerOptionCallback(kOption, true, RecordSample, &samples), tErrNone);
    ASSERT_TRUE(Subscribed(*device));
    device->EmitSample(kClass, kOption, kIndex, 3, 0x21);
    ASSERT_TRUE(WaitUntil([&] { return samples.calls.load() == 1; }));
    u32 value = 0;
    EXPECT_EQ(entity.getUEI32(kOption, &value), tErrNone);
    EXPECT_EQ(value, 0x21u);  // the streamed value

    // The device that answers after the loss.
    std::shared_ptr<UeiDevice> next = device;
    switch (row.loss) {
      case Loss::kDisconnect:
        ASSERT_EQ(module.disconnect(), tErrNone);
        // Without a link there is no answer, cached or not.
        value = 0;
        EXPECT_EQ(entity.getUEI32(kOption, &value), tErrConnection);
        EXPECT_EQ(value, 0u);
        ASSERT_EQ(module.reconnect(), tErrNone);
        break;
      case Loss::kReset:
      case Loss::kReplaced: {
        const bool replaced = row.loss == Loss::kReplaced;
        next = MakeDevice(transport, replaced ? kOtherSerial : kSerial, 0x11);
        tcp.reset();
        // No call answers for the device that went, from the cache neither.
        EXPECT_TRUE(WaitUntil([&] {
          value = 0;
          return entity.getUEI32(kOption, &value) == tErrConnection;
        }));
        EXPECT_EQ(value, 0u);
        tcp = std::make_unique<TcpDevice>(next, TcpDevice::address(), port);
        if (transport == Transport::kDirect) {
          // The held link is dead: a reconnect releases it and connects anew.
          EXPECT_EQ(module.reconnect(), replaced ? tErrConnection : tErrNone);
        } else if (!replaced) {
          // The server makes its device link anew; the module's link comes
          // back by itself.
          EXPECT_TRUE(WaitUntil([&] {
            return module.debug(reinterpret_cast<const u8*>("up"), 2) == tErrNone;
          }));
        }
        break;
      }
    }

    if (row.loss == Loss::kReplaced) {
      // The other device is asked who it is and nothing else; every call
      // fails.
      EXPECT_TRUE(WaitUntil([&] {
        module.debug(reinterpret_cast<const u8*>("x"), 1);
        return !next->received().empty();
      }));
      EXPECT_EQ(entity.getUEI32(kOption, &value), tErrConnection);
      EXPECT_EQ(entity.setUEI32(kSetOption, 0x77), tErrConnection);
      EXPECT_EQ(module.debug(reinterpret_cast<const u8*>("y"), 1), tErrConnection);
      EXPECT_FALSE(Subscribed(*next));
      EXPECT_TRUE(next->LastSet(kClass, kSetOption, kIndex).empty());
      EXPECT_TRUE(OnlyAskedWhoItIs(*next));
      continue;
    }

    // The subscription is the device's again, the get reaches the device
    // (its value, not the one cached before), and callbacks arrive again.
    EXPECT_TRUE(WaitUntil([&] { return Subscribed(*next); }));
    next->SetValue(kClass, kOption, kIndex, 4, 0x12);
    value = 0;
    EXPECT_EQ(entity.getUEI32(kOption, &value), tErrNone);
    EXPECT_EQ(value, 0x12u);
    const int before = samples.calls.load();
    next->EmitSample(kClass, kOption, kIndex, 3, 0x22);
    EXPECT_TRUE(WaitUntil([&] { return samples.calls.load() > before; }));
    EXPECT_EQ(samples.last.load(), 0x22u);
    EXPECT_EQ(entity.registerOptionCallback(kOption, false, nullptr, nullptr), tErrNone);
  }
}

// A device that restarts drops its connection and the subscriptions it held;
// the link comes back by itself, and with it the Module's subscriptions and
// callbacks, with no further call of the user's.
TEST_P(SdkReconnect, SubscriptionsReturnWhenTheLinkRecoversByItself) {
  FastLinks fast;
  std::shared_ptr<UeiDevice> device = MakeDevice(GetParam(), kSerial, 0x11);
  TcpDevice tcp(device);
  Module module(kModule, 0);
  ASSERT_EQ(module.setConfig(ConfigFor(GetParam())), tErrNone);
  ASSERT_EQ(module.connectFromSpec(TcpSpec(kSerial, tcp.port())), tErrNone);
  TestEntity entity;
  entity.init(&module, kClass, kIndex);
  Samples samples;
  ASSERT_EQ(entity.registerOptionCallback(kOption, true, RecordSample, &samples), tErrNone);
  ASSERT_TRUE(Subscribed(*device));
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    const u32 accepted = tcp.accepted();
    device->ForgetSubscriptions();
    tcp.ResetConnection();
    EXPECT_TRUE(WaitUntil([&] { return tcp.accepted() > accepted && Subscribed(*device); }));
    const u32 value = 0x30 + restart;
    device->EmitSample(kClass, kOption, kIndex, 3, value);
    EXPECT_TRUE(WaitUntil([&] { return samples.last.load() == value; }));
  }
}

// A Module destroyed while its dispatch thread confirms a recovered link
// (the device does not answer who it is) waits for that confirmation and
// goes; nothing is left running.
TEST_P(SdkReconnect, ModuleGoesWhileItsRecoveryIsConfirmed) {
  FastLinks fast;
  std::shared_ptr<UeiDevice> device = MakeDevice(GetParam(), kSerial, 0x11);
  TcpDevice tcp(device);
  auto module = std::make_unique<Module>(kModule, 0);
  ASSERT_EQ(module->setConfig(ConfigFor(GetParam())), tErrNone);
  ASSERT_EQ(module->connectFromSpec(TcpSpec(kSerial, tcp.port())), tErrNone);
  TestEntity entity;
  entity.init(module.get(), kClass, kIndex);
  Samples samples;
  ASSERT_EQ(entity.registerOptionCallback(kOption, true, RecordSample, &samples), tErrNone);
  const Bytes serialQuery = {kModule, 3, 3, 9 | 0x40, 0x20};
  const size_t framesBefore = device->received_count();
  device->SetUeiSilent(true);
  tcp.ResetConnection();
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<Bytes> received = device->received();
    for (size_t i = framesBefore; i < received.size(); ++i) {
      if (received[i] == serialQuery) return true;
    }
    return false;
  }));
  module.reset();
}

// A Module reached through another module's link is bound to the device of
// that link: when another device answers there, it is asked who it is once
// and nothing else, and every call fails at once until the link connects
// anew; a new module connecting through the link is refused too.
TEST_P(SdkReconnect, ModuleThroughAnotherModulesLinkConfirmsItsDevice) {
  FastLinks fast;
  std::shared_ptr<UeiDevice> device = MakeDevice(GetParam(), kSerial, 0x11);
  TcpDevice tcp(device);
  Module maker(kModule, 0);
  ASSERT_EQ(maker.setConfig(ConfigFor(GetParam())), tErrNone);
  ASSERT_EQ(maker.connectFromSpec(TcpSpec(kSerial, tcp.port())), tErrNone);
  Module behind(kModule, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(&maker), tErrNone);
  EXPECT_EQ(behind.debug(reinterpret_cast<const u8*>("b"), 1), tErrNone);

  // Another device at the same address: the link recovers to it by itself.
  const Bytes serialQuery = {kModule, 3, 3, 9 | 0x40, 0x20};
  // The serial queries the device received from frame `from` on.
  auto serialQueries = [&](size_t from = 0) {
    const std::vector<Bytes> received = device->received();
    size_t count = 0;
    for (size_t i = from; i < received.size(); ++i) count += received[i] == serialQuery ? 1 : 0;
    return count;
  };
  u32 accepted = tcp.accepted();
  size_t framesBefore = device->received_count();
  SetSerialNumber(*device, kOtherSerial);
  tcp.ResetConnection();
  ASSERT_TRUE(WaitUntil([&] { return tcp.accepted() > accepted; }));
  TestEntity entity;
  entity.init(&behind, kClass, kIndex);
  // Refused once the device of the new connection was asked (a call made
  // before the link is back is refused without asking).
  EXPECT_TRUE(WaitUntil([&] {
    return behind.debug(reinterpret_cast<const u8*>("x"), 1) == tErrConnection &&
           serialQueries(framesBefore) != 0;
  }));
  // A request made while the server's device link comes back may still be
  // passed on by the server once it is up (the server's own check of the
  // device it reaches is not this object's): the calls after the refusal
  // are what this object answers for.
  if (GetParam() == Transport::kServed) framesBefore = device->received_count();
  // The refusal is remembered: the calls after it do not ask again (a link
  // behind a sharing server may come up more than once while its server
  // makes the device link anew; a direct one comes up once).
  const size_t queriesBefore = serialQueries();
  constexpr int kCalls = 3;
  for (int call = 0; call < kCalls; ++call) {
    EXPECT_EQ(behind.debug(reinterpret_cast<const u8*>("y"), 1), tErrConnection);
    EXPECT_EQ(entity.setUEI32(kSetOption, 0x77), tErrConnection);
  }
  if (GetParam() == Transport::kDirect) {
    EXPECT_EQ(serialQueries(), queriesBefore);
  } else {
    EXPECT_LT(serialQueries(), queriesBefore + 2 * kCalls);
  }
  // A module that connects through the link now is refused too.
  Module late(kModule, false, 0);
  tErr lateResult = tErrNone;
  EXPECT_TRUE(WaitUntil([&] {
    lateResult = late.connectThroughLinkModule(&maker);
    return lateResult != tErrInitialization;  // the maker's link is down for a moment
  }));
  EXPECT_EQ(lateResult, tErrConnection);
  EXPECT_FALSE(late.isConnected());
  // The other device was asked who it is and nothing else (the link's own
  // sync frames and heartbeat answers aside).
  const std::vector<Bytes> received = device->received();
  size_t others = 0;
  for (size_t i = framesBefore; i < received.size(); ++i) {
    const Bytes& frame = received[i];
    const bool heartbeatAnswer = frame.size() == 4 && frame[1] == 2 && frame[2] == 0;
    if (frame != serialQuery && frame.front() != 0xAD && !heartbeatAnswer) {
      ADD_FAILURE() << "a frame of " << frame.size() << " bytes, command " << int(frame[2]);
      if (++others == 3) break;
    }
  }
  EXPECT_TRUE(device->LastSet(kClass, kSetOption, kIndex).empty());

  // The bound device back: the next connection is confirmed again.
  accepted = tcp.accepted();
  SetSerialNumber(*device, kSerial);
  tcp.ResetConnection();
  ASSERT_TRUE(WaitUntil([&] { return tcp.accepted() > accepted; }));
  EXPECT_TRUE(WaitUntil([&] {
    return behind.debug(reinterpret_cast<const u8*>("z"), 1) == tErrNone;
  }));
  EXPECT_EQ(entity.setUEI32(kSetOption, 0x78), tErrNone);
}

// A specifier's serial number binds the connection: a device that reports
// another is not connected, and is asked nothing but who it is.
TEST_P(SdkReconnect, ConnectionToADeviceOfAnotherSerialIsRefused) {
  FastLinks fast;
  std::shared_ptr<UeiDevice> device = MakeDevice(GetParam(), kSerial, 0x11);
  TcpDevice tcp(device);
  Module module(kModule, 0);
  ASSERT_EQ(module.setConfig(ConfigFor(GetParam())), tErrNone);
  EXPECT_EQ(module.connectFromSpec(TcpSpec(0x5555, tcp.port())), tErrConnection);
  EXPECT_FALSE(module.isConnected());
  TestEntity entity;
  entity.init(&module, kClass, kIndex);
  EXPECT_EQ(entity.setUEI32(kSetOption, 0x77), tErrConnection);
  EXPECT_TRUE(device->LastSet(kClass, kSetOption, kIndex).empty());
  EXPECT_TRUE(OnlyAskedWhoItIs(*device));
  // The right serial number connects.
  EXPECT_EQ(module.connectFromSpec(TcpSpec(kSerial, tcp.port())), tErrNone);
  EXPECT_EQ(entity.setUEI32(kSetOption, 0x77), tErrNone);
}

// A Module that made a sharing server and disconnects while another Module
// still uses that server reconnects as one of its clients.
TEST(SdkLinkSharedServerReconnect, ModuleWhoseServerIsInUseReconnectsAsItsClient) {
  FastLinks fast;
  std::shared_ptr<UeiDevice> device = MakeDevice(Transport::kServed, kSerial, 0x11);
  TcpDevice tcp(device);
  Module maker(kModule, 0);
  ASSERT_EQ(maker.setConfig(ConfigFor(Transport::kServed)), tErrNone);
  ASSERT_EQ(maker.connectFromSpec(TcpSpec(kSerial, tcp.port())), tErrNone);
  Module client(kModule, false, 0);
  ASSERT_EQ(client.connectThroughLinkModule(&maker), tErrNone);
  ASSERT_EQ(maker.disconnect(), tErrNone);
  EXPECT_EQ(client.debug(reinterpret_cast<const u8*>("c"), 1), tErrNone);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(maker.reconnect(), tErrNone);
    EXPECT_EQ(maker.debug(reinterpret_cast<const u8*>("m"), 1), tErrNone);
    EXPECT_EQ(client.debug(reinterpret_cast<const u8*>("c"), 1), tErrNone);
    ASSERT_EQ(maker.disconnect(), tErrNone);
  }
  // The server lives on for the maker when the other client goes.
  ASSERT_EQ(maker.reconnect(), tErrNone);
  ASSERT_EQ(client.disconnect(), tErrNone);
  EXPECT_EQ(maker.debug(reinterpret_cast<const u8*>("m"), 1), tErrNone);
}

// A Module that reaches its device through a sharing server by the server's
// address and port: the server ends and the device's server starts again,
// on another port. The Module's reconnect reaches its device there.
TEST(SdkLinkSharedServerReconnect, ClientModuleReconnectsToItsDevicesServerOnItsNewPort) {
  FastLinks fast;
  std::shared_ptr<UeiDevice> device = MakeDevice(Transport::kServed, kSerial, 0x11);
  TcpDevice tcp(device);
  Module maker(kModule, 0);
  ASSERT_EQ(maker.setConfig(ConfigFor(Transport::kServed)), tErrNone);
  ASSERT_EQ(maker.connectFromSpec(TcpSpec(kSerial, tcp.port())), tErrNone);
  tEtherConfig served;
  ASSERT_EQ(maker.getConfig(&served), tErrNone);
  const u32 oldPort = served.port;
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = SHARED_TCPIP;
  spec.serial_num = kSerial;
  spec.module = kModule;
  spec.ip_address = served.interfaceAddress;
  spec.ip_port = oldPort;
  Module client(kModule, 0);
  tEtherConfig config;  // networking on
  config.fallback = 0;
  ASSERT_EQ(client.setConfig(config), tErrNone);
  ASSERT_EQ(client.connectFromSpec(spec), tErrNone);
  EXPECT_EQ(client.debug(reinterpret_cast<const u8*>("c"), 1), tErrNone);

  ASSERT_EQ(maker.disconnect(), tErrNone);  // its server ends with it
  EXPECT_TRUE(WaitUntil([&] { return !client.isConnected(); }));
  ASSERT_EQ(maker.reconnect(), tErrNone);
  ASSERT_EQ(maker.getConfig(&served), tErrNone);
  ASSERT_NE(served.port, oldPort);
  ASSERT_EQ(client.reconnect(), tErrNone);
  EXPECT_EQ(client.debug(reinterpret_cast<const u8*>("c"), 1), tErrNone);
  linkSpec now;
  ASSERT_EQ(client.getLinkSpecifier(&now), tErrNone);
  EXPECT_EQ(now.ip_port, served.port);
  EXPECT_EQ(now.serial_num, kSerial);
}

}  // namespace
}  // namespace gvtest
