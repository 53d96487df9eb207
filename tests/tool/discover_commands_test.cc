/*
 * Tests for the discovery commands: the device table that printDiscoveredDevices writes, version,
 * build and name reads from a simulated loader, the scan of modules behind a router over TCP, USB
 * discovery on a fake bus, and TCP discovery held to a read deadline across two network
 * namespaces. Each test that talks to a simulated device declares FastLinks first, so link timing
 * is sped up before the device exists and restored only after it is gone. Output is checked
 * through a RecordingDisplay, whose information lines hold the table rows in order.
 */
#include "tool/discover_commands.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/link_engine.h"
#include "tests/sim/device_sim_router.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/device_sim_udp.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/netns.h"
#include "tests/sim/recording_display.h"

namespace {

using gvsim::LoaderRig;
using gvsim::RecordingDisplay;
using gvsim::device::BusModule;
using gvsim::device::Bytes;
using gvsim::device::LoaderDevice;
using gvsim::device::RouterDevice;
using Tessaron::GridVault::Module;

// Divides link timing by 10 for the object's lifetime and sets the divisor back to 1 on
// destruction, so a failed ASSERT still restores it for later tests.
struct FastLinks {
  FastLinks() { gv::SetLinkTimeDivisor(10); }
  ~FastLinks() { gv::SetLinkTimeDivisor(1); }
};

// Only type, serial and error vary; the rest is fixed so every expected row shares the same module
// 02, router 00, model shown as Tarn2, version 2.10.4, build 1234, name "bench" and, for TCP,
// address 192.0.2.7.
DeviceRecord Record(u32 type, u32 serial, u32 error) {
  DeviceRecord r;
  r.spec.type = type;
  r.spec.serial_num = serial;
  r.spec.module = 2;
  r.spec.router = 0;
  r.spec.model = 19;
  const u8 ip[4] = {192, 0, 2, 7};
  std::memcpy(&r.spec.ip_address, ip, 4);
  r.versionMajor = 2;
  r.versionMinor = 10;
  r.versionPatch = 4;
  r.build = 1234;
  r.deviceName = "bench";
  r.error = error;
  return r;
}

TEST(DeviceTable, RowsByTransportAndError) {
  struct Case {
    const char* name;
    u32 transport;
    DeviceRecord record;
    std::string row;
  };
  DeviceRecord named = Record(USB, 0x1234ABCD, 0);
  // Nine bytes with an escape and a line feed; the expected row shows each of those control bytes
  // as '?', so a name cannot move the cursor or break the table.
  named.deviceName = std::string("ev\x1b[2Jil\n", 9);
  const Case cases[] = {
      {"usb", USB, Record(USB, 0x1234ABCD, 0),
       "    1234ABCD  02       00      Tarn2          2.10.4 (      1234)         bench"},
      {"usb busy", USB, Record(USB, 0x1234ABCD, tErrBusy),
       "    1234ABCD  [Error (5): Device in use. Close all other Tessaron associated applications.]"},
      {"usb other error", USB, Record(USB, 0x1234ABCD, tErrTimeout),
       std::string("    1234ABCD  [Error (18): ") + tError_GetErrorText(tErrTimeout) + "]"},
      {"tcp", TCPIP, Record(TCPIP, 0x0000BEEF, 0),
       "    0000BEEF  02       00      Tarn2          2.10.4 (      1234)        [192.0.2.7]        bench"},
      {"tcp error", TCPIP, Record(TCPIP, 0x0000BEEF, tErrConnection),
       std::string("    0000BEEF  [Error (25): ") + tError_GetErrorText(tErrConnection) +
           "]  [192.0.2.7]"},
      {"name made printable", USB, named,
       "    1234ABCD  02       00      Tarn2          2.10.4 (      1234)         ev?[2Jil?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDisplay display;
    printDiscoveredDevices(&display, {c.record}, c.transport);
    const auto lines = display.infoLines();
    // Header, column titles, then the single row; only the header and the row are compared here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.transport == USB ? "Discovered Devices: (USB)" : "Discovered Devices: (TCPIP)");
    EXPECT_EQ(lines[2], c.row);
  }
  // An empty list under transport 0 gives two lines: the header with "Unknown" and the "No devices
  // found." line, without column titles.
  RecordingDisplay display;
  printDiscoveredDevices(&display, {}, 0);
  EXPECT_EQ(display.infoLines(),
            (std::vector<std::string>{"Discovered Devices: (Unknown)", "    No devices found."}));
}

TEST(DeviceReads, VersionBuildAndNameFromTheDevice) {
  FastLinks fast;
  // Both versions read as major 2, minor 10; only the first makes the code ask for the name, as
  // the nameAsked check below shows.
  for (const u32 version : {0x2F020A04u, 0x2F020A03u}) {
    LoaderDevice::Config config;
    config.version = version;
    LoaderRig rig(config);
    ASSERT_EQ(rig.connected, tErrNone);
    rig.device->SetBuild(4321);
    rig.device->SetBytes(3, 32, 0, Bytes{'l', 'a', 'b'});
    // A stale build reply waits in the queue; it is dropped before the query.
    rig.device->Send(gvsim::device::MakeFrame(2, {73, 0xFF, 0, 0, 0, 9}));
    // Gives the stale frame time to reach the host queue, so the query really has an old reply to
    // drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DeviceRecord record;
    EXPECT_EQ(queryFirmwareBuild(&rig.module), 4321u);
    EXPECT_EQ(readSystemInfo(&rig.module, &record), tErrNone);
    EXPECT_EQ(readDeviceName(&rig.module, &record), tErrNone);
    EXPECT_EQ(record.versionMajor, 2);
    EXPECT_EQ(record.versionMinor, 10);
    EXPECT_EQ(record.spec.module, 2u);
    bool nameAsked = false;
    for (const Bytes& frame : rig.device->received()) {
      // A name request is a frame whose bytes 2 and 3 are the pair SetBytes(3, 32, ...) filled,
      // with 0x40 set in the second.
      if (frame.size() >= 4 && frame[2] == 3 && frame[3] == (32 | 0x40)) nameAsked = true;
    }
    if (version == 0x2F020A04u) {
      EXPECT_EQ(record.deviceName, "lab");
      EXPECT_TRUE(nameAsked);
    } else {
      EXPECT_EQ(record.deviceName, "");
      EXPECT_FALSE(nameAsked);
    }
  }
}

TEST(RouterScan, ModulesBehindTheRouter) {
  FastLinks fast;
  LoaderDevice::Config routerConfig;
  routerConfig.serial = 0x0000A000;
  auto router = std::make_shared<RouterDevice>(routerConfig, 0x02);
  LoaderDevice::Config a;
  a.serial = 0x0000A010;
  auto moduleA = std::make_shared<BusModule>(a, 0x10);
  moduleA->SetBuild(77);
  LoaderDevice::Config b;
  b.serial = 0x0000A020;
  auto moduleB = std::make_shared<BusModule>(b, 0x20);
  // Module B's serial read fails, and the scan then leaves it out: only module A is returned.
  moduleB->SetError(3, 9, 0, 6);  // its serial number cannot be read
  router->AddModule(0x10, moduleA);
  router->AddModule(0x20, moduleB);
  // Serves the router on a local TCP port; the found record must carry this same port in
  // spec.ip_port.
  gvsim::device::TcpDevice tcp(router);
  Module routerModule(2, 0);
  RecordingDisplay display;
  // The network configuration is applied to the module before the TCP connect; the connect is
  // asserted only after it succeeds.
  ASSERT_EQ(applyNetworkConfig(&routerModule, &display), tErrNone);
  ASSERT_EQ(routerModule.connectFromSpec(gvsim::LoaderTcpSpec(routerConfig.serial, tcp.port())),
            tErrNone);
  FlasherApp app;
  app.display = &display;
  // The scan reports through app.display and returns one record per module that answered.
  const std::vector<DeviceRecord> found = scanRouterBus(app, &routerModule, 0x0000A000, TCPIP);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].busAddress, 0x10);
  EXPECT_EQ(found[0].spec.serial_num, 0x0000A010u);
  EXPECT_EQ(found[0].spec.router_serial_num, 0x0000A000u);
  EXPECT_EQ(found[0].spec.module, 0x10u);
  EXPECT_EQ(found[0].spec.ip_port, tcp.port());
  EXPECT_EQ(found[0].build, 77u);
  EXPECT_EQ(found[0].modelName, "Tarn2");
  EXPECT_EQ(found[0].error, 0u);
  // The scan skips the router's own bus address 0x02 but probes 0x10 and 0xFC once each.
  EXPECT_EQ(router->probes(0x02), 0u);  // the router's own address is skipped
  EXPECT_EQ(router->probes(0x10), 1u);
  EXPECT_EQ(router->probes(0xFC), 1u);
  // After the scan the router holds 0 in setting (3, 20, 0), and the router module is left
  // disconnected.
  EXPECT_EQ(router->LastSet(3, 20, 0), Bytes{0});  // routed back at the end
  EXPECT_FALSE(routerModule.isConnected());
}


// Devices on the (fake) USB bus: one row each in the order found, the name
// only from firmware 2.10.4 on, and the "in use" row for a busy device.
TEST(DiscoverUsb, TableOfTheDevicesOnTheBus) {
  FastLinks fast;
  gvsim::usb::ScopedFakeUsb usb;
  LoaderDevice::Config first;
  first.serial = 0x00000010;
  LoaderDevice::Config second;
  second.serial = 0x00000020;
  // The second device has the older firmware and model 17, which the table shows as Tarn1 with an
  // empty name even though one is set.
  second.version = 0x2F020A03;
  second.model = 17;
  LoaderDevice::Config third;
  third.serial = 0x00000030;
  auto a = std::make_shared<LoaderDevice>(first);
  auto b = std::make_shared<LoaderDevice>(second);
  auto c = std::make_shared<LoaderDevice>(third);
  a->SetBuild(11);
  a->SetBytes(3, 32, 0, {'o', 'n', 'e'});
  b->SetBuild(22);
  b->SetBytes(3, 32, 0, {'t', 'w', 'o'});
  gvsim::device::UsbDevice usbA(a, usb.backend(), first.serial, first.model);
  gvsim::device::UsbDevice usbB(b, usb.backend(), second.serial, second.model);
  gvsim::device::UsbDevice usbC(c, usb.backend(), third.serial, third.model);
  // The third device reports busy, so its row is the "Device in use" error instead of version
  // data.
  usbC.fake().SetBusy(true);
  RecordingDisplay display;
  FlasherApp app;
  app.display = &display;
  // Rows come out in the order the devices were put on the fake bus.
  const std::vector<DeviceRecord> records = discoverDevices(app, USB);
  printDiscoveredDevices(&display, records, USB);
  EXPECT_EQ(display.infoLines(),
            (std::vector<std::string>{
                "Discovered Devices: (USB)",
                "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
                "    00000010  02       00      Tarn2          2.10.4 (        11)         one",
                "    00000020  02       00      Tarn1          2.10.3 (        22)         ",
                "    00000030  [Error (5): Device in use. Close all other Tessaron associated "
                "applications.]"}));
}

}  // namespace

namespace {

// A TCP port whose connections the kernel completes and nobody ever answers:
// a listening socket that is never accepted from.
class SilentListener {
 public:
  // SO_REUSEADDR is set before bind; ok_ is true only when the socket, bind and listen all
  // succeed, and the large backlog lets the kernel complete every device's connection without an
  // accept.
  SilentListener(u32 address, u16 port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = address;
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          listen(fd_, 4096) == 0;
  }
  ~SilentListener() {
    // Closes only a socket that was opened.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

// Forged discovery replies name many TCP devices that accept and never
// answer: -D reads them against one deadline, in parallel, and still prints a
// row for every device, those it had no time for marked.
TEST(DiscoveryDeadline, SilentTcpDevicesEndWithinTheDeadline) {
  FastLinks fast;
  // Two namespaces joined by a veth pair: side b hosts the devices, side a runs discovery.
  gvsim::netns::VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  constexpr u16 kPort = 4321;
  constexpr u32 kDevices = 120;
  std::unique_ptr<SilentListener> listener;
  std::unique_ptr<gvsim::device::UdpDiscoveryDevice> device;
  ASSERT_TRUE(net.b().Run([&] {
    // Every device, real or forged, points at this one listener, so each TCP connect completes and
    // no reply ever comes.
    listener = std::make_unique<SilentListener>(gvsim::netns::VethPair::AddressB(), kPort);
    device = std::make_unique<gvsim::device::UdpDiscoveryDevice>(gvsim::device::UdpIdentity{
        gvsim::netns::VethPair::AddressB(), 0x10000000, 2, kPort, 19});
  }));
  ASSERT_TRUE(listener->ok());
  ASSERT_TRUE(device->ok());
  // The other devices come as forged replies before the real one.
  std::vector<std::vector<u8>> forged;
  // Builds 119 forged replies with serials 0x10000001 to 0x10000077; with the real device that
  // makes kDevices, 120. Bytes 2 and 3 hold the port low byte first (4321 is 0xE1, 0x10), bytes 4
  // to 7 the serial in host order, byte 12 the model.
  for (u32 i = 1; i < kDevices; ++i) {
    std::vector<u8> reply(16, 0);
    reply[1] = 2;
    reply[2] = kPort & 0xFF;
    reply[3] = kPort >> 8;
    const u32 serial = 0x10000000 + i;
    std::memcpy(reply.data() + 4, &serial, 4);
    reply[12] = 19;
    forged.push_back(reply);
  }
  device->SetExtraDatagrams(forged);

  // The limits are process-wide, so the old ones are saved and put back once discovery is done.
  const DiscoveryReadLimits saved = getDiscoveryReadLimits();
  DiscoveryReadLimits limits;
  limits.deadlineMs = 500;
  setDiscoveryReadLimits(limits);
  RecordingDisplay display;
  FlasherApp app;
  app.display = &display;
  std::vector<DeviceRecord> records;
  std::chrono::steady_clock::duration took{};
  // Discovery runs and is timed inside namespace a, where the replies arrive.
  ASSERT_TRUE(net.a().Run([&] {
    const auto start = std::chrono::steady_clock::now();
    records = discoverDevices(app, TCPIP);
    took = std::chrono::steady_clock::now() - start;
  }));
  setDiscoveryReadLimits(saved);
  printDiscoveredDevices(&display, records, TCPIP);

  // Datagrams may be dropped on the way in a burst; nearly all arrive.
  ASSERT_LE(records.size(), kDevices);
  ASSERT_GE(records.size(), kDevices / 2);
  size_t unread = 0;
  for (const DeviceRecord& r : records) {
    // No device ever answers, so every record must carry an error, read or not.
    EXPECT_NE(r.error, 0u) << std::hex << r.spec.serial_num;
    if (r.unread) ++unread;
  }
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("[ cost ] %zu of %zu unread, reads took %lld ms\n", unread, records.size(),
              static_cast<long long>(tookMs));
  // Far too many for the deadline: most were never started.
  EXPECT_GT(unread, 0u);
  // A row for each device, and the unread ones say so.
  const std::vector<std::string> lines = display.infoLines();
  // Header and column titles, then one row per record, unread ones included.
  EXPECT_EQ(lines.size(), 2 + records.size());
  size_t marked = 0;
  for (const std::string& line : lines)
    if (line.find("[Not read: no time was left for it") != std::string::npos) ++marked;
  // Each record flagged unread must show the "Not read" mark, and no other record may.
  EXPECT_EQ(marked, unread);
  // A generous bound on a hang: one at a time, the reads take minutes.
  EXPECT_LT(took, std::chrono::seconds(30));
}
