// The parsers of discovery's network bytes, the interface helpers and the
// beacon-interface setting.
#include "common/discovery_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/linkspec_codec.h"
#include "gridvault/tDiscovery.h"
#include "tests/sim/netns.h"
#include "tests/sim/run_alone.h"

namespace {

using Bytes = std::vector<u8>;

// A reply of at least 16 bytes fills every field; ip_address is taken from the sender argument,
// not from the payload. One extra byte is still accepted.
TEST(DiscoveryWireTest, UdpReplies) {
  const Bytes reply = {0x00, 0x04, 0xD2, 0x04, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0x13, 0, 0, 0};
  const u32 sender = 0x0700000A;  // 10.0.0.7
  linkSpec spec{};
  ASSERT_TRUE(gv::ParseUdpDiscoveryReply(reply.data(), reply.size(), sender, &spec));
  EXPECT_EQ(static_cast<u32>(TCPIP), spec.type);
  EXPECT_EQ(0x40F5849Au, spec.serial_num);
  EXPECT_EQ(0x40F5849Au, spec.router_serial_num);
  EXPECT_EQ(4u, spec.module);
  EXPECT_EQ(4u, spec.router);
  EXPECT_EQ(1234u, spec.ip_port);
  EXPECT_EQ(19u, spec.model);
  EXPECT_EQ(sender, spec.ip_address);

  Bytes longer = reply;
  longer.push_back(0xFF);
  EXPECT_TRUE(gv::ParseUdpDiscoveryReply(longer.data(), longer.size(), sender, &spec));
  // Every size below 16 is refused. The serial left at 0xAAAA shows that a refused parse writes
  // nothing into the spec.
  for (const size_t size : {0u, 1u, 12u, 13u, 15u}) {
    linkSpec untouched{};
    untouched.serial_num = 0xAAAA;
    EXPECT_FALSE(gv::ParseUdpDiscoveryReply(reply.data(), size, sender, &untouched)) << size;
    EXPECT_EQ(0xAAAAu, untouched.serial_num);
  }
  u8 request[16];
  // The request is 16 bytes, all zero except the first.
  gv::BuildUdpDiscoveryRequest(request);
  EXPECT_EQ(Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(request, request + 16));
}

// Only types 5 to 7 are accepted as beacon records, and only at exactly 128 bytes; for every type,
// one byte more or one byte less is refused.
TEST(DiscoveryWireTest, BeaconRecordsOnlyOfSharedTypesAndExactlySized) {
  for (u32 type = 0; type <= 9; ++type) {
    linkSpec sent{};
    sent.type = type;
    sent.serial_num = 0x12345678;
    sent.ip_address = gv::kLoopbackAddress;
    sent.ip_port = 4242;
    Bytes bytes(128);
    // LinkSpecToBytes writes the 128-byte record that ParseBeaconRecord reads, so for shared types
    // the round trip must restore the struct byte for byte.
    gv::LinkSpecToBytes(sent, bytes.data());
    linkSpec read{};
    const bool shared = type >= 5 && type <= 7;
    EXPECT_EQ(shared, gv::ParseBeaconRecord(bytes.data(), bytes.size(), &read)) << type;
    if (shared) {
      EXPECT_EQ(0, std::memcmp(&sent, &read, sizeof sent)) << type;
    }
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(gv::ParseBeaconRecord(longer.data(), longer.size(), &read)) << type;
    EXPECT_FALSE(gv::ParseBeaconRecord(bytes.data(), 127, &read)) << type;
  }
  // A null buffer is refused before anything is read or written.
  EXPECT_FALSE(gv::ParseBeaconRecord(nullptr, 128, nullptr));
}

TEST(DiscoveryWireTest, ConvertIPv4Interface) {
  char text[32];
  // The 9-character text fits a size of 22 but is refused at 21, so the function asks for more
  // room than the text plus its terminator. It returns the text length, or 0 when it refuses.
  EXPECT_EQ(0u, tDiscovery_ConvertIPv4Interface(0x0100007F, text, 21));
  EXPECT_EQ(9u, tDiscovery_ConvertIPv4Interface(0x0100007F, text, 22));
  EXPECT_STREQ("127.0.0.1", text);
  // The longest dotted address, 15 characters, fits the 32-byte buffer.
  EXPECT_EQ(15u, tDiscovery_ConvertIPv4Interface(0xFFFFFFFF, text, sizeof text));
  EXPECT_STREQ("255.255.255.255", text);
  EXPECT_EQ(0u, tDiscovery_ConvertIPv4Interface(0x0100007F, nullptr, 22));
}

// Only the empty text, a star, and a dotted address of four parts are accepted. A name, a
// three-part address, an address with a trailing space, and null are all refused.
TEST(DiscoveryWireTest, BeaconInterfaceTakesAddressesEmptyAndStarOnly) {
  struct Case {
    const char* iface;
    bool ok;
  };
  const Case cases[] = {{"eth0", false}, {"1.2.3", false}, {"192.168.1.5 ", false}, {nullptr, false},
                        {"", true},      {"*", true},      {"192.168.1.5", true}};
  for (const Case& c : cases) {
    // A refused text takes no lock: the next call would block otherwise.
    EXPECT_EQ(c.ok, zBeaconInterface_setAndLock(c.iface)) << (c.iface ? c.iface : "(null)");
    if (c.ok) {
      EXPECT_STREQ(c.iface, zBeaconInterface_get());
      zBeaconInterface_unlock();
    }
  }
  // Backup round trip: backupSetAndLock saves the current value and sets a new one while holding
  // the lock. restoreAndUnlock puts the saved value back and releases the lock, and the backup
  // still reads as the saved value afterwards.
  ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.1"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("127.0.0.1"));
  EXPECT_STREQ("10.0.0.1", zBeaconInterface_getBackup());
  EXPECT_STREQ("127.0.0.1", zBeaconInterface_get());
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ("10.0.0.1", zBeaconInterface_getAndLock());
  zBeaconInterface_unlock();
  EXPECT_STREQ("10.0.0.1", zBeaconInterface_getBackupAndLock());
  zBeaconInterface_unlock();
}

// The null array is checked before any namespace exists. Inside b's namespace, the two addresses
// come back in the order they were added, and the second argument caps how many are written and
// counted.
TEST(DiscoveryWireTest, IPv4InterfacesOfTheHost) {
  if (!gvsim::RunsAloneHere()) return;
  EXPECT_EQ(0u, tDiscovery_GetIPv4Interfaces(nullptr, 50));
  gvsim::netns::VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net.AddAddressB("198.51.100.3"));
  net.b().Run([&] {
    u32 addresses[50] = {};
    // The loopback is not listed.
    ASSERT_EQ(2u, tDiscovery_GetIPv4Interfaces(addresses, 50));
    EXPECT_EQ(gvsim::netns::VethPair::AddressB(), addresses[0]);
    EXPECT_EQ(gvsim::netns::VethPair::Address("198.51.100.3"), addresses[1]);
    EXPECT_EQ(1u, tDiscovery_GetIPv4Interfaces(addresses, 1));
  });
}

}  // namespace
