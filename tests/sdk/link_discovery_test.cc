// Link's use of the discovery beacon: a shared device announced on loopback,
// in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <list>

#include "common/beacon.h"
#include "common/discovery_wire.h"
#include "gridvault/Link.h"
#include "tests/sdk/sdk_rig.h"
#include "tests/sim/beacon_peer.h"
#include "tests/sim/netns.h"

namespace gvtest {
namespace {

using gvsim::beacon::BeaconPeer;
using gvsim::beacon::PeerOptions;
using gvsim::netns::Namespace;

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

}  // namespace
}  // namespace gvtest
