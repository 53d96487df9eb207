#include "gridvault/Link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/sdk/sdk_rig.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/netns.h"
#include "tests/sim/run_alone.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/thread_use.h"
#include "tests/sim/wait_until.h"

namespace gvtest {
namespace {

using gvsim::device::Bytes;

// A new Link starts with networking, fallback and localOnly on, port 0 and the loopback interface.
// networking is set to 0 first, so the check shows getConfig wrote it. Before any connect the
// status reads linkStatusPacketError.
TEST(SdkLink, NewLinkHasTheDefaultConfiguration) {
  Link link;
  tEtherConfig config;
  config.networking = 0;
  ASSERT_EQ(link.getConfig(&config), tErrNone);
  EXPECT_EQ(config.networking, 1);
  EXPECT_EQ(config.fallback, 1);
  EXPECT_EQ(config.localOnly, 1);
  EXPECT_EQ(config.port, 0u);
  const u8 loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&config.interfaceAddress, loopback, 4), 0);
  EXPECT_EQ(link.getConfig(nullptr), tErrParam);
  EXPECT_STREQ(link.getName(), "Link");
  EXPECT_EQ(link.getStatus(), linkStatusPacketError);
  EXPECT_FALSE(link.isConnected());
}

// Each case uses a fresh Link with a zeroed specifier and only the type set. A SHARED_USB type
// with networking off is a configuration error, and types 9 and 0 are a mode error. A failed
// connect never changes the status from linkStatusPacketError.
TEST(SdkLink, ConnectRefusals) {
  struct Case {
    u32 type;
    u8 networking;
    tErr result;
  };
  // A shared type with networking on goes to a sharing client, which cannot
  // be made for a server at port 0: no link is kept.
  const Case cases[] = {{SHARED_USB, 0, tErrConfiguration}, {9, 0, tErrMode}, {0, 0, tErrMode},
                        {SHARED, 1, tErrConnection}};
  for (const Case& c : cases) {
    Link link;
    tEtherConfig config = DirectConfig();
    config.networking = c.networking;
    ASSERT_EQ(link.setConfig(config), tErrNone);
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = c.type;
    ASSERT_EQ(link.setLinkSpecifier(spec), tErrNone);
    EXPECT_EQ(link.connect(), c.result) << c.type;
    EXPECT_EQ(link.getStatus(), linkStatusPacketError);
  }
  // A Link built from a name alone has no specifier: connect reports tErrConfiguration,
  // getLinkSpecifier reports tErrNotFound, and disconnect and reset succeed on the link that never
  // ran.
  Link bare("bare");
  EXPECT_EQ(bare.connect(), tErrConfiguration);
  EXPECT_EQ(bare.disconnect(), tErrNone);
  EXPECT_EQ(bare.reset(), tErrNone);
  linkSpec out;
  EXPECT_EQ(bare.getLinkSpecifier(&out), tErrNotFound);
}

// A 3000-character name is cut to 1024 characters, and a null name falls back to "Link".
TEST(SdkLink, LongNamesAreCut) {
  const std::string name(3000, 'n');
  Link link(name.c_str());
  EXPECT_EQ(std::strlen(link.getName()), 1024u);
  Link unnamed(nullptr);
  EXPECT_STREQ(unnamed.getName(), "Link");
}

// While running, a second connect gives tErrConnection, setConfig gives tErrMode and
// setLinkSpecifier gives tErrBusy, so the running link is never changed under its transport. After
// disconnect the module address is tErrNotReady, and the kept specifier connects again.
TEST(SdkLink, TcpLinkConnectsOnceAndRefusesChangesWhileRunning) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  gvsim::device::TcpDevice tcp(device);
  Link link(TcpSpec(0x6161, tcp.port()), "tcp");
  ASSERT_EQ(link.setConfig(DirectConfig()), tErrNone);
  ASSERT_EQ(link.connect(), tErrNone);
  EXPECT_TRUE(link.isConnected());
  EXPECT_EQ(link.getStatus(), linkStatusRunning);
  EXPECT_EQ(link.connect(), tErrConnection);
  EXPECT_EQ(link.setConfig(DirectConfig()), tErrMode);
  EXPECT_EQ(link.setLinkSpecifier(TcpSpec(1, 1)), tErrBusy);
  u8 address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), tErrNone);
  EXPECT_EQ(address, kModule);
  EXPECT_EQ(link.disconnect(), tErrNone);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getModuleAddress(&address), tErrNotReady);
  // The same specifier connects again.
  ASSERT_EQ(link.connect(), tErrNone);
  EXPECT_TRUE(link.isConnected());
}

// The probe is destroyed at the end of its block, so nothing listens on its port and the first
// connect fails with tErrConnection. The new TcpDevice may get another port, so the specifier is
// set again before the second connect.
TEST(SdkLink, FailedConnectLeavesNoLinkAndALaterConnectSucceeds) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  u16 port = 0;
  {
    gvsim::device::TcpDevice probe(device);
    port = probe.port();
  }
  Link link(TcpSpec(0x6262, port), "late");
  ASSERT_EQ(link.setConfig(DirectConfig()), tErrNone);
  EXPECT_EQ(link.connect(), tErrConnection);
  EXPECT_EQ(link.getStatus(), linkStatusPacketError);
  gvsim::device::TcpDevice tcp(device);
  linkSpec spec = TcpSpec(0x6262, tcp.port());
  ASSERT_EQ(link.setLinkSpecifier(spec), tErrNone);
  EXPECT_EQ(link.connect(), tErrNone);
}

// Move construction and move assignment both carry the live connection. The moved-from Link
// reports linkStatusPacketError, and the final Link still sends.
TEST(SdkLink, MovedLinkKeepsItsConnection) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  gvsim::device::TcpDevice tcp(device);
  Link first(TcpSpec(0x6363, tcp.port()), "first");
  first.setConfig(DirectConfig());
  ASSERT_EQ(first.connect(), tErrNone);
  Link second(std::move(first));
  EXPECT_TRUE(second.isConnected());
  EXPECT_EQ(first.getStatus(), linkStatusPacketError);  // NOLINT: moved-from is empty
  Link third;
  third = std::move(second);
  EXPECT_TRUE(third.isConnected());
  const u8 data[2] = {1, 2};
  EXPECT_EQ(third.sendPacket(kModule, 23, 2, data), tErrNone);
}

// Before connect, sendPacket gives tErrConnection. Once connected, 28 data bytes and a null data
// pointer give tErrParam, and modules 0 and 3 give tErrPacket. 27 data bytes are accepted.
TEST(SdkLink, PacketChecks) {
  FastLinks fast;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  gvsim::device::TcpDevice tcp(device);
  Link link(TcpSpec(0x6464, tcp.port()), "packets");
  link.setConfig(DirectConfig());
  u8 data[28] = {};
  EXPECT_EQ(link.sendPacket(kModule, 23, 3, data), tErrConnection);
  ASSERT_EQ(link.connect(), tErrNone);
  EXPECT_EQ(link.sendPacket(kModule, 23, 28, data), tErrParam);
  EXPECT_EQ(link.sendPacket(0, 23, 3, data), tErrPacket);
  EXPECT_EQ(link.sendPacket(3, 23, 3, data), tErrPacket);
  EXPECT_EQ(link.sendPacket(kModule, 23, 3, nullptr), tErrParam);
  data[0] = 0x77;
  ASSERT_EQ(link.sendPacket(kModule, 23, 27, data), tErrNone);
  u8 length = 0;  // any packet
  u8 reply[28];
  // A length of 0 accepts any packet. The echo of the 27 data bytes arrives as 28 bytes, with
  // data[0] at reply[1]. The queue is then empty, so matching on a first byte of 23 times out.
  ASSERT_EQ(link.receivePacket(kModule, nullptr, &length, reply), tErrNone);
  EXPECT_EQ(length, 28);
  EXPECT_EQ(reply[1], 0x77);
  length = 1;
  const u8 match[1] = {23};
  EXPECT_EQ(link.receivePacket(kModule, match, &length, reply), tErrTimeout);
  uei bad{};
  bad.module = kModule;
  bad.type = 3;
  // sendUEI refuses a type outside the known set, and a bytes type given a count of 1.
  EXPECT_EQ(link.sendUEI(bad), tErrParam);
  bad.type = Tessaron::GridVault::ueiTypeBytes;
  EXPECT_EQ(link.sendUEI(bad, 1), tErrParam);
}

// The request primitives over a direct TCP link and through a sharing server.
class SdkLinkRig : public ::testing::TestWithParam<Transport> {
 protected:
  SdkRig rig{GetParam()};
  Link& link = *rig.module.getLink();
};
GV_INSTANTIATE_TRANSPORTS(SdkLinkRig);

// The device sends raw replies, and receiveUEI matches command 37, option 5 and index 1. The
// number of value bytes after those three picks the type: 0 none, 1 byte, 2 short (0x12, 0x34
// gives 0x1234), 4 int, and 3 is tErrSize. type is preset to 99, so 99 after the call means
// receiveUEI left it alone. An error reply sets bit 7 of the index, 0x81, and puts its code, 7, in
// byteValue.
TEST(SdkLink, UeiRepliesDecodeByLength) {
  SdkRig rig;
  Link& link = *rig.module.getLink();
  struct Case {
    Bytes data;  // the reply's data bytes
    tErr result;
    u32 type;
    u32 value;
  };
  const Case cases[] = {
      {{37, 5, 1}, tErrNone, Tessaron::GridVault::ueiTypeNone, 0},
      {{37, 5, 1, 0x7E}, tErrNone, Tessaron::GridVault::ueiTypeByte, 0x7E},
      {{37, 5, 1, 0x12, 0x34}, tErrNone, Tessaron::GridVault::ueiTypeShort, 0x1234},
      {{37, 5, 1, 1, 2, 3, 4}, tErrNone, Tessaron::GridVault::ueiTypeInt, 0x01020304},
      {{37, 5, 1, 1, 2, 3}, tErrSize, 99, 0},
      {{37, 5, 0x81, 7}, tErrNone, 99, 7},  // an error reply keeps bit 7 and its code
  };
  for (const Case& c : cases) {
    rig.device->Send(gvsim::device::MakeFrame(kModule, c.data));
    uei reply{};
    reply.command = 37;
    reply.option = 5;
    reply.index = 1;
    reply.type = 99;
    EXPECT_EQ(link.receiveUEI(kModule, 37, 5, 1, &reply), c.result) << c.data.size();
    EXPECT_EQ(reply.type, c.type) << c.data.size();
    if (c.result == tErrNone && c.type != 99) {
      // Type codes 1, 2 and 4 choose the union member read for the comparison.
      const u32 got = c.type == 1 ? reply.value.byteValue
                      : c.type == 2 ? reply.value.shortValue
                                    : c.type == 4 ? reply.value.intValue : 0;
      EXPECT_EQ(got, c.value) << c.data.size();
    }
    if (c.data[2] & 0x80) {
      EXPECT_EQ(reply.index, 0x81);
      EXPECT_EQ(reply.value.byteValue, c.value);
    }
  }
  // Another option, index or module is not the reply.
  rig.device->Send(gvsim::device::MakeFrame(kModule, {37, 6, 1, 0}));
  uei other{};
  other.command = 37;
  other.option = 5;
  other.index = 1;
  EXPECT_EQ(link.receiveUEI(kModule, 37, 5, 1, &other), tErrTimeout);
  EXPECT_EQ(link.receiveUEI(3, 37, 5, 1, &other), tErrPacket);
}

// A 4096-byte patterned image is loaded into a slot of capacity 8192 and read back. Capacity and
// size are reported separately. Unloading into a 4160-byte buffer returns a count of 4096.
TEST_P(SdkLinkRig, StoreSlotsLoadAndUnloadFourKilobytes) {
  Bytes image(4096);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 13 + 1);
  rig.device->SetSlot(1, 2, {}, 8192);
  ASSERT_EQ(link.loadStoreSlot(kModule, 1, 2, image.data(), 4096), tErrNone);
  EXPECT_EQ(rig.device->Slot(1, 2), image);
  u32 capacity = 0;
  u32 size = 0;
  EXPECT_EQ(link.storeSlotCapacity(kModule, 1, 2, &capacity), tErrNone);
  EXPECT_EQ(capacity, 8192u);
  EXPECT_EQ(link.storeSlotSize(kModule, 1, 2, &size), tErrNone);
  EXPECT_EQ(size, 4096u);
  std::vector<u8> back(4096 + 64, 0);
  u32 count = 0;
  ASSERT_EQ(link.unloadStoreSlot(kModule, 1, 2, back.data(), 4096 + 64, &count), tErrNone);
  EXPECT_EQ(count, 4096u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
  // A smaller buffer: what fits, and an overrun.
  std::vector<u8> small(40 + 8, 0xCC);
  EXPECT_EQ(link.unloadStoreSlot(kModule, 1, 2, small.data(), 40, &count), tErrOverrun);
  EXPECT_EQ(count, 40u);
  EXPECT_EQ(small[40], 0xCC);
}

TEST_P(SdkLinkRig, StoreSlotFailures) {
  const u8 data[4] = {1, 2, 3, 4};
  u32 count = 0;
  u8 buffer[8];
  // The missing slot 7/7 fails differently on load and on unload. A null data pointer or null size
  // output is tErrParam before anything is sent.
  EXPECT_EQ(link.loadStoreSlot(kModule, 7, 7, data, 4), tErrMedia);  // no such slot
  EXPECT_EQ(link.unloadStoreSlot(kModule, 7, 7, buffer, 8, &count), static_cast<tErr>(3));
  EXPECT_EQ(link.loadStoreSlot(kModule, 7, 7, nullptr, 4), tErrParam);
  EXPECT_EQ(link.storeSlotSize(kModule, 1, 1, nullptr), tErrParam);
  // Slot 1/3 holds only 10 bytes, so the device refuses 30 bytes and the link reports tErrOverrun.
  // With the device silent, a size request times out.
  rig.device->SetSlot(1, 3, {}, 10);
  const Bytes big(30, 9);
  EXPECT_EQ(link.loadStoreSlot(kModule, 1, 3, big.data(), 30), tErrOverrun);  // device refused
  rig.device->SetUeiSilent(true);
  rig.device->SetSilent(true);
  u32 size = 0;
  EXPECT_EQ(link.storeSlotSize(kModule, 1, 3, &size), tErrTimeout);
}

// Error replies with code 0 still end transfers with tErrUnknown. unloadStoreSlot resets count to
// 0, getFactoryData leaves size at 99, and the buffer keeps its 0xCC fill.
TEST_P(SdkLinkRig, ErrorRepliesWithCodeZeroFailTransfers) {
  // An error reply that gives no code is a failure all the same.
  rig.device->SetSlot(1, 4, Bytes(60, 5), 100);
  rig.device->SetFactoryItem(2, Bytes(10, 6));
  rig.device->FailTransfers(0);
  std::vector<u8> buffer(64, 0xCC);
  u32 count = 99;
  EXPECT_EQ(link.unloadStoreSlot(kModule, 1, 4, buffer.data(), 64, &count), tErrUnknown);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(link.loadStoreSlot(kModule, 1, 4, buffer.data(), 30), tErrUnknown);
  u32 size = 99;
  EXPECT_EQ(link.getFactoryData(kModule, 2, buffer.data(), 64, &size), tErrUnknown);
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(buffer, std::vector<u8>(64, 0xCC));
}

TEST_P(SdkLinkRig, FactoryDataRoundTrip) {
  // The lengths 1, 5, 26 and 60 are written and read back. Each read gets 30 spare bytes and
  // reports the item's exact length.
  for (const u32 length : {1u, 5u, 26u, 60u}) {
    Bytes item(length);
    for (u32 i = 0; i < length; ++i) item[i] = static_cast<u8>(0xF0 ^ i);
    ASSERT_EQ(link.setFactoryData(kModule, 3, item.data(), length), tErrNone) << length;
    EXPECT_EQ(rig.device->FactoryItem(3), item);
    std::vector<u8> buffer(length + 30, 0);
    u32 size = 99;
    ASSERT_EQ(link.getFactoryData(kModule, 3, buffer.data(), length + 30, &size), tErrNone) << length;
    EXPECT_EQ(size, length);
    EXPECT_TRUE(std::equal(item.begin(), item.end(), buffer.begin()));
  }
  std::vector<u8> exact(60);
  u32 size = 0;
  // After the loop item 3 is 60 bytes long. A buffer of exactly 60 bytes is answered with
  // tErrOverrun. Item 9 was never set and gives a device error code.
  EXPECT_EQ(link.getFactoryData(kModule, 3, exact.data(), 60, &size), tErrOverrun);
  EXPECT_EQ(link.getFactoryData(kModule, 9, exact.data(), 60, &size), static_cast<tErr>(3));
}

// The logger thread is found as the threads started by enablePacketLog. After the start record,
// its sleeps are counted over one idle second and must stay at ten or fewer, so the writer waits
// for records instead of polling. A sent frame must then show up in the file.
TEST_P(SdkLinkRig, IdlePacketLogSleepsUntilAFrameIsRecorded) {
  gvsim::TempDir dir("gv-sdk-log-");
  const std::string path = dir.path() + "/packets.log";
  const std::set<std::string> before = gvsim::threadIds();
  ASSERT_EQ(link.enablePacketLog(path.c_str()), tErrNone);
  const std::set<std::string> logger = gvsim::threadsStartedSince(before);
  EXPECT_FALSE(logger.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the start record is written
  const gvsim::ThreadUse start = gvsim::useOf(logger);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long sleeps = gvsim::useOf(logger).sleeps - start.sleeps;
  // A writer that polled for records would go to sleep hundreds of times.
  EXPECT_LE(sleeps, 10) << sleeps << " wake-ups of the logger over a second";
  const u8 data[2] = {0x12, 0x34};
  ASSERT_EQ(link.sendPacket(kModule, 23, 2, data), tErrNone);
  const auto logged = [&] { return gvsim::readWholeFile(path); };
  EXPECT_TRUE(gvsim::WaitUntil([&] { return logged().find("0x12 0x34") != std::string::npos; }))
      << logged();
  EXPECT_EQ(link.disablePacketLog(), tErrNone);  // ends the writer's wait
}

// The log set before a disconnect still records frames sent after the reconnect.
TEST_P(SdkLinkRig, PacketLogGoesOnAcrossAReconnect) {
  gvsim::TempDir dir("gv-sdk-log-");
  const std::string path = dir.path() + "/packets.log";
  ASSERT_EQ(link.enablePacketLog(path.c_str()), tErrNone);
  ASSERT_EQ(link.disconnect(), tErrNone);
  ASSERT_EQ(link.connect(), tErrNone);
  const u8 data[2] = {0x5A, 0xA5};
  ASSERT_EQ(link.sendPacket(kModule, 23, 2, data), tErrNone);
  const auto logged = [&] { return gvsim::readWholeFile(path); };
  EXPECT_TRUE(gvsim::WaitUntil([&] { return logged().find("0x5A 0xA5") != std::string::npos; }))
      << logged();
  EXPECT_EQ(link.disablePacketLog(), tErrNone);
}

TEST_P(SdkLinkRig, PacketLogWritesRecordsAndRefusesAnUnwritableFile) {
  // A path in a missing directory gives tErrIO. A Link that was never connected refuses to log
  // with tErrConfiguration, even to a writable path.
  EXPECT_EQ(link.enablePacketLog("/nonexistent-dir/x/packets.log"), tErrIO);
  gvsim::TempDir dir("gv-sdk-log-");
  const std::string path = dir.path() + "/packets.log";
  Link other;
  EXPECT_EQ(other.enablePacketLog(path.c_str()), tErrConfiguration);
  ASSERT_EQ(link.enablePacketLog(path.c_str()), tErrNone);
  const u8 data[2] = {0xAB, 0xCD};
  ASSERT_EQ(link.sendPacket(kModule, 23, 2, data), tErrNone);
  const auto logged = [&] { return gvsim::readWholeFile(path); };
  // Records are written per direction, ">" for the frame sent and "<" for the echo. The sent
  // record must come before the echoed one, and a START record opens the log.
  const std::string echoed = "5 < 0x2 0x3 0x17 0xAB 0xCD \r\n";
  EXPECT_TRUE(gvsim::WaitUntil([&] { return logged().find(echoed) != std::string::npos; }))
      << logged();
  EXPECT_EQ(link.disablePacketLog(), tErrNone);
  const std::string text = logged();
  EXPECT_NE(text.find("6 < START"), std::string::npos) << text;
  const size_t sent = text.find("5 > 0x2 0x3 0x17 0xAB 0xCD \r\n");
  EXPECT_NE(sent, std::string::npos) << text;
  EXPECT_LT(sent, text.find(echoed)) << "a frame is logged before its reply\n" << text;
}

// Under the default networking-on configuration, a USB connect serves the device link through a
// sharing server. The module is that server's client. The config then reports a nonzero port and
// the loopback interface, and a SHARED client built from those values reaches the device too.
TEST(SdkLink, UsbSpecConnectsThroughTheFakeBackend) {
  FastLinks fast;
  gvsim::usb::ScopedFakeUsb usb;
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  SetSerialNumber(*device, 0x7007);
  gvsim::device::UsbDevice front(device, usb.backend(), 0x7007);
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = USB;
  spec.serial_num = 0x7007;
  Module module(kModule, 0);
  // With networking on, the device link is served through a sharing server
  // and the module reaches it as the server's client.
  ASSERT_EQ(module.connectFromSpec(spec), tErrNone);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.debug(reinterpret_cast<const u8*>("srv"), 3), tErrNone);
  // The configuration holds the port and interface the server reports.
  tEtherConfig config;
  ASSERT_EQ(module.getConfig(&config), tErrNone);
  EXPECT_NE(config.port, 0u);
  const u8 loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&config.interfaceAddress, loopback, 4), 0);
  // The server listens there: another client of it reaches the device too.
  linkSpec shared;
  std::memset(&shared, 0, sizeof shared);
  shared.type = SHARED;
  shared.serial_num = 0x7007;
  shared.ip_address = config.interfaceAddress;
  shared.ip_port = config.port;
  Module client(kModule, false, 0);
  ASSERT_EQ(client.connectFromSpec(shared), tErrNone);
  EXPECT_EQ(client.debug(reinterpret_cast<const u8*>("two"), 3), tErrNone);
  // The device link is the server's: no direct link takes the device.
  Module direct(kModule, 0);
  ASSERT_EQ(direct.setConfig(DirectConfig()), tErrNone);
  EXPECT_NE(direct.connectFromSpec(spec), tErrNone);
  ASSERT_EQ(client.disconnect(), tErrNone);
  ASSERT_EQ(module.disconnect(), tErrNone);
  ASSERT_EQ(module.setConfig(DirectConfig()), tErrNone);
  ASSERT_EQ(module.reconnect(), tErrNone);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.debug(reinterpret_cast<const u8*>("usb"), 3), tErrNone);
}

// Two USB devices of different models behind the fake backend.
class SdkUsbDiscovery : public ::testing::Test {
 protected:
  // The serial numbers are set in the body, after both devices and their USB fronts are built in
  // declaration order. The fronts take the backend and the devices, so those members must be
  // declared first.
  SdkUsbDiscovery() {
    SetSerialNumber(*first, 0xA0A0);
    SetSerialNumber(*second, 0xB0B0);
  }

  FastLinks fast;
  gvsim::usb::ScopedFakeUsb usb;
  std::shared_ptr<gvsim::device::UeiDevice> first = std::make_shared<gvsim::device::UeiDevice>(kModule);
  std::shared_ptr<gvsim::device::UeiDevice> second = std::make_shared<gvsim::device::UeiDevice>(kModule);
  // The fourth argument is each device's model, 0x10 for the first and 0x11 for the second.
  gvsim::device::UsbDevice firstFront{first, usb.backend(), 0xA0A0, 0x10};
  gvsim::device::UsbDevice secondFront{second, usb.backend(), 0xB0B0, 0x11};
};

TEST_F(SdkUsbDiscovery, ModuleConnectsBySerialNumberOrModel) {
  struct Case {
    u32 serial;
    u8 model;
    u32 expected;
  };
  // A serial alone picks that device. A serial with a model the device lacks still picks the
  // serial's device: 0xA0A0 with 0x11 connects to 0xA0A0. Model 0x11 alone picks 0xB0B0, and
  // neither given accepts either device.
  const Case cases[] = {{0xB0B0, 0, 0xB0B0}, {0xA0A0, 0x11, 0xA0A0}, {0, 0x11, 0xB0B0}, {0, 0, 0}};
  for (const Case& c : cases) {
    Module module(kModule, c.model);
    ASSERT_EQ(module.setConfig(DirectConfig()), tErrNone);
    ASSERT_EQ(module.discoverAndConnect(USB, c.serial), tErrNone) << c.serial << "/" << int(c.model);
    linkSpec spec;
    ASSERT_EQ(module.getLinkSpecifier(&spec), tErrNone);
    EXPECT_EQ(spec.type, static_cast<u32>(USB));
    if (c.expected != 0) EXPECT_EQ(spec.serial_num, c.expected);
    else EXPECT_TRUE(spec.serial_num == 0xA0A0 || spec.serial_num == 0xB0B0);
    EXPECT_EQ(module.debug(reinterpret_cast<const u8*>("usb"), 3), tErrNone);
  }
  // No device has model 0x12 or serial 0xC0C0, so discovery and connect report tErrNotFound.
  Module missing(kModule, 0x12);
  missing.setConfig(DirectConfig());
  EXPECT_EQ(missing.discoverAndConnect(USB, 0), tErrNotFound);
  EXPECT_EQ(missing.connect(USB, 0xC0C0), tErrNotFound);
}

TEST_F(SdkUsbDiscovery, SecondConnectOfAConnectedLinkIsRefusedBeforeDiscovery) {
  Link link;
  ASSERT_EQ(link.setConfig(DirectConfig()), tErrNone);
  ASSERT_EQ(link.discoverAndConnect(USB, 0xA0A0, 0), tErrNone);
  // The second discovery is refused with tErrConnection before it searches, and the first device's
  // specifier stays.
  EXPECT_EQ(link.discoverAndConnect(USB, 0xB0B0, 0), tErrConnection);
  linkSpec spec;
  ASSERT_EQ(link.getLinkSpecifier(&spec), tErrNone);
  EXPECT_EQ(spec.serial_num, 0xA0A0u);  // the held link's specifier stays
}

TEST_F(SdkUsbDiscovery, FoundDeviceIsServedAndReleasedWithItsLastClient) {
  // Networking on: the found device's link is served through a sharing
  // server, and no direct link can take the device while it is.
  Link link;
  // Networking and fallback on make the found device served through a sharing server. A direct
  // connect by the module then fails until the link, the server's last client, disconnects.
  tEtherConfig config = DirectConfig();
  config.networking = 1;
  config.fallback = 1;
  ASSERT_EQ(link.setConfig(config), tErrNone);
  EXPECT_EQ(link.discoverAndConnect(USB, 0xA0A0, 0), tErrNone);
  EXPECT_EQ(link.getStatus(), linkStatusRunning);
  Module module(kModule, 0);
  module.setConfig(DirectConfig());
  EXPECT_NE(module.connect(USB, 0xA0A0), tErrNone);
  // The device was released with the server's client: a direct link can take it now.
  ASSERT_EQ(link.disconnect(), tErrNone);
  EXPECT_EQ(module.connect(USB, 0xA0A0), tErrNone);
}

// In a network namespace of its own, so the fallback's beacon hears no
// sharing server another program runs on this host's loopback.
TEST(SdkLink, DiscoveryFindingNothingIsNotFoundAfterTheFallback) {
  // Returns early, without failing, when the host cannot give the test a namespace to itself.
  if (!gvsim::RunsAloneHere()) return;
  gvsim::netns::Namespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.Run([] {
    Link link;
    // With no USB or serial device in the namespace, discovery falls back and still finds nothing:
    // tErrNotFound. sDiscover leaves the list empty, and a null list is tErrParam.
    EXPECT_EQ(link.discoverAndConnect(USB, 0x1234, 0), tErrNotFound);
    EXPECT_EQ(link.discoverAndConnect(SERIAL, 0, 0), tErrNotFound);
    std::list<linkSpec> found;
    EXPECT_EQ(Link::sDiscover(USB, &found, 0x0100007F), tErrNotFound);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(Link::sDiscover(USB, nullptr, 0), tErrParam);
  }));
}

// sFindAll is called with serials 5, 3 and 9. Each call sets counted and appends a copy of the
// spec at the end, so the list holds the serials in call order.
TEST(SdkLink, FindAllAppendsInOrder) {
  std::list<linkSpec> list;
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  for (u32 serial : {5u, 3u, 9u}) {
    spec.serial_num = serial;
    bool counted = false;
    EXPECT_TRUE(Link::sFindAll(&spec, &counted, &list));
    EXPECT_TRUE(counted);
  }
  std::vector<u32> serials;
  for (const linkSpec& s : list) serials.push_back(s.serial_num);
  EXPECT_EQ(serials, (std::vector<u32>{5, 3, 9}));
}

}  // namespace
}  // namespace gvtest
