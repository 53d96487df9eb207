// Link's use of discovery inside network namespaces of the test's own: a
// shared device announced through the beacon on loopback, the fallback from
// USB to a device-sharing server, and TCP/IP devices found by UDP multicast
// across a veth pair. Each runs alone in its process
// (tests/sim/run_alone.h), so that neither it nor the tests after it find
// ZeroMQ's I/O thread in another network namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>

#include "common/beacon.h"
#include "common/discovery_wire.h"
#include "gridvault/Link.h"
#include "tests/sdk/sdk_rig.h"
#include "tests/sim/beacon_peer.h"
#include "tests/sim/device_sim_udp.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/netns.h"
#include "tests/sim/run_alone.h"

namespace gvtest {
namespace {

using gvsim::beacon::BeaconPeer;
using gvsim::beacon::PeerOptions;
using gvsim::netns::Namespace;
using gvsim::netns::VethPair;

// A record as a sharing server would announce it, with bytes past the
// fields its type uses that a Link must not take over.
linkSpec AnnouncedRecord(u32 serial) {
  linkSpec spec;
  std::memset(&spec, 0xEE, sizeof spec);
  spec.type = SHARED_USB;
  spec.serial_num = serial;
  spec.module = 2;
  spec.router = 0;
  spec.router_serial_num = 0;
  spec.model = 19;
  spec.ip_address = gv::kLoopbackAddress;
  spec.ip_port = 40123;
  return spec;
}

TEST(SdkLinkDiscovery, SharedDeviceSpecifierIsBuiltFromItsFields) {
  if (!gvsim::RunsAloneHere()) return;
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  const linkSpec announced = AnnouncedRecord(0x5EED);
  tErr connected = tErrUnknown;
  linkSpec stored;
  std::memset(&stored, 0, sizeof stored);
  std::list<linkSpec> listed;
  ASSERT_TRUE(ns.Run([&] {
    PeerOptions options;
    options.actor = gv::beaconActor;
    options.iface = "127.0.0.1";
    options.publish = gvsim::beacon::RecordBytes(announced);
    BeaconPeer server(options);
    EXPECT_EQ(Link::sDiscover(SHARED, &listed, gv::kLoopbackAddress), tErrNone);
    Link link;
    tEtherConfig config;  // networking on, as shared links need
    config.fallback = 0;
    ASSERT_EQ(link.setConfig(config), tErrNone);
    // Found, and a client link to the announced server is made: ZeroMQ
    // connects in the background, so a server that is not there shows only
    // as requests that go unanswered.
    connected = link.discoverAndConnect(SHARED, 0x5EED, 0);
    link.getLinkSpecifier(&stored);
  }));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().serial_num, 0x5EEDu);
  EXPECT_EQ(connected, tErrNone);
  EXPECT_EQ(stored.type, static_cast<u32>(SHARED_USB));
  EXPECT_EQ(stored.serial_num, 0x5EEDu);
  EXPECT_EQ(stored.model, 19u);
  EXPECT_EQ(stored.ip_address, gv::kLoopbackAddress);
  EXPECT_EQ(stored.ip_port, 40123u);
  for (size_t i = 4; i < sizeof stored.port_name; ++i) {
    EXPECT_EQ(stored.port_name[i], 0) << i;  // not copied from the record
  }
}

// A device served by another program's sharing server, and no device on
// USB: a search on USB falls back to the servers the beacon finds, and the
// Link becomes a client of the one that serves the serial number asked for.
TEST(SdkLinkDiscovery, UsbSearchFallsBackToASharedDeviceFoundThroughTheBeacon) {
  if (!gvsim::RunsAloneHere()) return;
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  constexpr u32 kSerial = 0x5EE0;
  constexpr u8 kModel = 0x21;
  tErr connected = tErrUnknown;
  tErr echoed = tErrUnknown;
  tErr withoutFallback = tErrUnknown;
  linkSpec stored;
  std::memset(&stored, 0, sizeof stored);
  tEtherConfig served;
  ASSERT_TRUE(ns.Run([&] {
    FastLinks fast;
    gvsim::usb::ScopedFakeUsb usb;  // no device on USB
    auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
    device->SetValue(3, 8, 0, 1, kModel);  // the model the server advertises
    SetSerialNumber(*device, kSerial);
    gvsim::device::TcpDevice tcp(device);
    Module sharer(kModule, 0);
    ASSERT_EQ(sharer.setConfig(ConfigFor(Transport::kServed)), tErrNone);
    ASSERT_EQ(sharer.connectFromSpec(TcpSpec(kSerial, tcp.port())), tErrNone);
    ASSERT_EQ(sharer.getConfig(&served), tErrNone);

    Link strict;
    tEtherConfig config;  // networking on
    config.fallback = 0;
    ASSERT_EQ(strict.setConfig(config), tErrNone);
    withoutFallback = strict.discoverAndConnect(USB, kSerial, 0);

    Link link;  // the defaults: networking and fallback on
    connected = link.discoverAndConnect(USB, kSerial, 0);
    link.getLinkSpecifier(&stored);
    const u8 data[2] = {0x51, 0x52};
    echoed = link.sendPacket(kModule, 23, 2, data);
    if (echoed == tErrNone) {
      u8 length = 1;
      const u8 match[1] = {23};
      u8 reply[28];
      echoed = link.receivePacket(kModule, match, &length, reply);
      if (echoed == tErrNone && (length != 3 || reply[1] != 0x51 || reply[2] != 0x52)) echoed = tErrIO;
    }
  }));
  EXPECT_EQ(withoutFallback, tErrNotFound);
  ASSERT_EQ(connected, tErrNone);
  EXPECT_EQ(stored.type, static_cast<u32>(SHARED_TCPIP));
  EXPECT_EQ(stored.serial_num, kSerial);
  EXPECT_EQ(stored.model, kModel);
  EXPECT_EQ(stored.ip_address, gv::kLoopbackAddress);
  EXPECT_EQ(stored.ip_port, served.port);
  EXPECT_EQ(echoed, tErrNone);
}

// A TCP/IP device behind a veth pair answers UDP discovery; a Module on the
// other side finds it by serial number and connects, directly and through a
// sharing server of its own.
TEST(SdkLinkDiscovery, TcpDeviceFoundByUdpDiscoveryAcrossANamespace) {
  if (!gvsim::RunsAloneHere()) return;
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  constexpr u32 kSerial = 0x40F5849A;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  device->SetValue(3, 8, 0, 1, 19);
  SetSerialNumber(*device, kSerial);
  std::unique_ptr<gvsim::device::TcpDevice> tcp;
  std::unique_ptr<gvsim::device::UdpDiscoveryDevice> udp;
  ASSERT_TRUE(net.b().Run([&] {
    tcp = std::make_unique<gvsim::device::TcpDevice>(device, VethPair::AddressB());
    udp = std::make_unique<gvsim::device::UdpDiscoveryDevice>(
        gvsim::device::UdpIdentity{VethPair::AddressB(), kSerial, kModule, tcp->port(), 19});
  }));
  ASSERT_TRUE(udp->ok());
  for (const Transport transport : {Transport::kDirect, Transport::kServed}) {
    SCOPED_TRACE(TransportText(transport));
    ASSERT_TRUE(net.a().Run([&] {
      FastLinks fast;
      Module module(kModule, 0);
      tEtherConfig config = ConfigFor(transport);
      config.interfaceAddress = VethPair::AddressA();
      ASSERT_EQ(module.setConfig(config), tErrNone);
      ASSERT_EQ(module.connect(TCPIP, kSerial), tErrNone);
      linkSpec spec;
      ASSERT_EQ(module.getLinkSpecifier(&spec), tErrNone);
      EXPECT_EQ(spec.type, static_cast<u32>(TCPIP));
      EXPECT_EQ(spec.serial_num, kSerial);
      EXPECT_EQ(spec.ip_address, VethPair::AddressB());
      EXPECT_EQ(spec.ip_port, tcp->port());
      EXPECT_EQ(module.debug(reinterpret_cast<const u8*>("udp"), 3), tErrNone);
      tEtherConfig after;
      ASSERT_EQ(module.getConfig(&after), tErrNone);
      if (transport == Transport::kServed) {
        EXPECT_NE(after.port, 0u);  // the local server's port
        EXPECT_EQ(after.interfaceAddress, gv::kLoopbackAddress);
      } else {
        EXPECT_EQ(after.port, 0u);
      }
      // Another serial number is not found, and nothing falls back.
      Module other(kModule, 0);
      ASSERT_EQ(other.setConfig(config), tErrNone);
      EXPECT_EQ(other.connect(TCPIP, kSerial + 1), tErrNotFound);
    }));
  }
  EXPECT_GE(udp->requests(), 2u);
  udp.reset();
  tcp.reset();
}

}  // namespace
}  // namespace gvtest
