// Client links of a sharing server whose server goes away: replaced by
// another device's server on its port, ended, or fallen silent.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/link_engine.h"
#include "common/zmq_support.h"
#include "gridvault/tLink.h"
#include "gridvault/tLinkSpec.h"
#include "common/beacon.h"
#include "tests/sim/beacon_peer.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_sharing.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/netns.h"
#include "tests/sim/process_serial.h"
#include "tests/sim/run_alone.h"
#include "tests/sim/wait_until.h"

namespace {

using gvsim::WaitUntil;
using gvsim::device::Bytes;
using gvsim::device::DeviceCore;
using gvsim::device::SharingModel;
using gvsim::device::TcpDevice;

constexpr u8 kDevice = 0x02;
constexpr u8 kModel = 0x21;
constexpr u32 kOtherSerial = 0x0BADCAFE;
constexpr auto kReportBound = std::chrono::seconds(30);

std::string EchoRoundTrip(tLinkRef link, u16 sequence, u32 waitMs = 5000) {
  const Bytes request = {gvsim::device::kEchoCommand, 7, static_cast<u8>(sequence >> 8),
                         static_cast<u8>(sequence & 0xFF)};
  tPacket* p = tPacket_CreateWithData(kDevice, static_cast<u8>(request.size()), request.data());
  const tErr err = tLink_PutPacket(link, p);
  tPacket_Destroy(&p);
  if (err != tErrNone) return "put failed";
  tPacket* reply = tLink_AwaitPacket(link, waitMs);
  if (reply == nullptr) return "no reply";
  Bytes expected = request;
  expected.push_back(gvsim::device::EchoTag(request));
  const bool ok = reply->address == kDevice && Bytes(reply->data, reply->data + reply->length) == expected;
  tPacket_Destroy(&reply);
  return ok ? "" : "wrong reply";
}

bool Runs(tLinkRef link) { return tLink_GetStatus(link) == linkStatusRunning; }

// A server of a device (by default another device than the fixture's) on
// a given port (0: any) of `host`, as a sharing server answers: it names its device
// when asked and answers every sync frame and echo request.
class OtherDevicesServer {
 public:
  explicit OtherDevicesServer(int port, u32 serial = kOtherSerial, u32 type = SHARED_TCPIP,
                              const char* host = "127.0.0.1")
      : serial_(serial), type_(type) {
    router_ = zsock_new(ZMQ_ROUTER);
    zsock_set_linger(router_, 0);
    // The port was just given up; it is free again at once or very soon.
    if (port == 0) {
      port_ = zsock_bind(router_, "tcp://%s:*", host);
    } else {
      WaitUntil([&] { return zsock_bind(router_, "tcp://%s:%d", host, port) == port; });
      port_ = port;
    }
    zsock_set_rcvtimeo(router_, 50);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OtherDevicesServer() {
    stop_ = true;
    thread_.join();
    zsock_destroy(&router_);
  }
  // Client frames other than the question for the device's name.
  int requests() const { return requests_.load(); }
  u16 port() const { return static_cast<u16>(port_); }

 private:
  void Serve() {
    while (!stop_) {
      zmsg_t* msg = zmsg_recv(router_);
      if (msg == nullptr) continue;
      zframe_t* id = zmsg_pop(msg);
      zframe_t* content = zmsg_pop(msg);
      zmsg_t* answer = zmsg_new();
      zmsg_addmem(answer, zframe_data(id), zframe_size(id));
      if (zframe_size(content) == 0) {
        u8 name[gv::kDeviceNameSize];
        gv::PackDeviceName(gv::DeviceName(type_, serial_), name);
        zmsg_addmem(answer, &gv::kDeviceNameTag, 1);
        zmsg_addmem(answer, name, sizeof name);
      } else if (zframe_size(content) > 0 && zframe_data(content)[0] == 0xAF) {
        ++requests_;  // a link-control frame: the server's own, never answered
        zmsg_destroy(&answer);
      } else {
        ++requests_;
        Bytes frame(zframe_data(content), zframe_data(content) + zframe_size(content));
        if (frame.size() == 2 && frame[0] == 0xAD) {
          frame[0] = kDevice;  // a sync frame, answered with the module's address
        } else if (frame.size() > 2 && frame[2] == gvsim::device::kEchoCommand) {
          frame.push_back(gvsim::device::EchoTag(Bytes(frame.begin() + 2, frame.end())));
          frame[1] = static_cast<u8>(frame.size() - 2);
        }
        zmsg_addmem(answer, frame.data(), frame.size());
      }
      if (answer != nullptr) zmsg_send(&answer, router_);
      zmsg_destroy(&answer);
      zframe_destroy(&id);
      zframe_destroy(&content);
      zmsg_destroy(&msg);
    }
  }

  const u32 serial_;
  const u32 type_;
  int port_ = -1;
  zsock_t* router_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A TCP relay in front of the server that can fall silent: it then neither
// passes bytes on nor closes anything, as a server whose host vanished.
class Relay {
 public:
  explicit Relay(u16 target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t size = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    ::close(listen_);
  }
  u16 port() const { return port_; }
  void SetSilent(bool silent) { silent_ = silent; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  void Pump(int a, int b) {
    char buffer[4096];
    while (!stop_) {
      if (silent_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ended = true;
          break;
        }
        for (ssize_t at = 0; at < n && !ended;) {
          const ssize_t w = ::send(p[1 - i].fd, buffer + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
          if (w <= 0) ended = true;
          else at += w;
        }
      }
      if (ended) break;
    }
    ::close(a);
    ::close(b);
  }

  u16 target_;
  int listen_ = -1;
  u16 port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // the acceptor's only
};

class SharingClientLink : public ::testing::Test {
 protected:
  // The device's serial number, this process's own: a reset that looks for
  // the device's server through the beacon of this host never finds the
  // server of another test run beside it.
  virtual u32 Serial() const { return gvsim::ProcessSerial(1); }
  void StartServer() {
    server_ = tLink_CreateServer(deviceLink_, &port_, &iface_, 1);
  }
  void SetUp() override {
    gv::SetLinkTimeDivisor(1);
    model_ = std::make_unique<SharingModel>(kDevice, kModel);
    core_ = std::make_shared<DeviceCore>(kDevice);
    core_->SetHandler(model_->Handler());
    device_ = std::make_unique<TcpDevice>(core_);
    deviceLink_ = tLink_CreateTCPIP(Serial(), TcpDevice::address(), device_->port());
    ASSERT_NE(deviceLink_, 0u);
    StartServer();
    ASSERT_NE(server_, 0u);
  }
  void TearDown() override {
    if (client_ != 0) tLink_Destroy(&client_);
    if (server_ != 0) tLink_Destroy(&server_);
    device_.reset();
  }

  std::unique_ptr<SharingModel> model_;
  std::shared_ptr<DeviceCore> core_;
  std::unique_ptr<TcpDevice> device_;
  tLinkRef deviceLink_ = 0;
  tLinkRef server_ = 0;
  tLinkRef client_ = 0;
  u16 port_ = 0;
  u32 iface_ = 0;
};

class SharingClientLinkReplaced : public SharingClientLink {
 protected:
  u32 Serial() const override { return gvsim::ProcessSerial(2); }
};

TEST_F(SharingClientLinkReplaced,
       AClientWhoseServerWasReplacedByAnotherDevicesServerReportsAConnectionError) {
  client_ = tLink_CreateClient(iface_, port_, 0);
  ASSERT_NE(client_, 0u);
  ASSERT_EQ(EchoRoundTrip(client_, 1), "");
  tLink_Destroy(&server_);  // the server's end, as when its process ends
  OtherDevicesServer other(port_);
  EXPECT_TRUE(WaitUntil([&] { return !Runs(client_); }, kReportBound));
  EXPECT_NE(EchoRoundTrip(client_, 2, 1000), "");
  // Made anew, the link still reaches only the device it reached before.
  EXPECT_EQ(tLink_Reset(client_), tErrNone);
  EXPECT_TRUE(WaitUntil([&] { return !Runs(client_); }, kReportBound));
  EXPECT_NE(EchoRoundTrip(client_, 3, 1000), "");
  EXPECT_EQ(other.requests(), 0) << "a request reached the other device's server";
}

class SharingClientLinkMoved : public SharingClientLink {
 protected:
  u32 Serial() const override { return gvsim::ProcessSerial(3); }
};

// The device's server started again on another port, and a server of
// another device took the old one: a reset of the client link reaches its
// device's server again (this process serves it), never the other device.
TEST_F(SharingClientLinkMoved, AResetReachesItsDevicesServerOnItsNewPort) {
  client_ = tLink_CreateClient(iface_, port_, 0);
  ASSERT_NE(client_, 0u);
  ASSERT_EQ(EchoRoundTrip(client_, 1), "");
  const u16 oldPort = port_;
  tLink_Destroy(&server_);  // the device link goes with it
  OtherDevicesServer other(oldPort);
  deviceLink_ = tLink_CreateTCPIP(Serial(), TcpDevice::address(), device_->port());
  ASSERT_NE(deviceLink_, 0u);
  StartServer();
  ASSERT_NE(server_, 0u);
  ASSERT_NE(port_, oldPort);
  EXPECT_TRUE(WaitUntil([&] { return !Runs(client_); }, kReportBound));
  ASSERT_EQ(tLink_Reset(client_), tErrNone);
  EXPECT_TRUE(WaitUntil([&] { return Runs(client_); }, kReportBound));
  EXPECT_EQ(EchoRoundTrip(client_, 2), "");
  EXPECT_EQ(other.requests(), 0) << "a request reached the other device's server";
}

// The same with the device's server in another program, found through the
// beacon it answers on this host (the device's serial number is this
// process's own, so that no other test's server is taken).
TEST(SharingClientLinkBeacon, AResetReachesItsDevicesServerAnnouncedOnItsNewPort) {
  const u32 kMoving = gvsim::ProcessSerial(4);
  gv::SetLinkTimeDivisor(1);
  auto first = std::make_unique<OtherDevicesServer>(0, kMoving);
  const u16 oldPort = first->port();
  tLinkRef client = tLink_CreateClient(htonl(INADDR_LOOPBACK), oldPort, 0);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(EchoRoundTrip(client, 1), "");
  first.reset();  // the server's program ends
  OtherDevicesServer other(oldPort);
  OtherDevicesServer moved(0, kMoving);
  linkSpec record{};
  record.type = SHARED_TCPIP;
  record.serial_num = kMoving;
  record.module = kDevice;
  record.model = kModel;
  record.ip_address = htonl(INADDR_LOOPBACK);
  record.ip_port = moved.port();
  gvsim::beacon::PeerOptions options;
  options.actor = gv::beaconActor;
  options.iface = "127.0.0.1";
  options.publish = gvsim::beacon::RecordBytes(record);
  gvsim::beacon::BeaconPeer announcer(options);
  EXPECT_TRUE(WaitUntil([&] { return !Runs(client); }, kReportBound));
  EXPECT_EQ(tLink_Reset(client), tErrNone);
  EXPECT_TRUE(WaitUntil([&] { return Runs(client); }, kReportBound));
  EXPECT_EQ(EchoRoundTrip(client, 2), "");
  EXPECT_EQ(other.requests(), 0) << "a request reached the other device's server";
  EXPECT_GT(moved.requests(), 0);
  tLink_Destroy(&client);
}

// ZeroMQ opens a client's connections on its I/O threads, which belong to the
// network namespace the process's context started in: a test whose client
// connects from a namespace of its own runs alone in its process, which
// starts the context there.

// The same with the server on another host of the network, whose beacon is
// heard on the interface that reaches it (the two hosts are two network
// namespaces joined by a veth pair).
TEST(SharingClientLinkBeacon, AResetReachesItsDevicesServerOnAnotherHostAnnouncedOnItsNewPort) {
  if (!gvsim::RunsAloneHere()) return;
  using gvsim::netns::VethPair;
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  // The client's host starts the ZeroMQ context: its connections leave
  // through the veth pair.
  ASSERT_TRUE(net.a().Run([] { gvsim::netns::StartZmqContextHere(); }));
  constexpr u32 kMoving = 0x5EC0DE2B;
  std::unique_ptr<OtherDevicesServer> first;
  std::unique_ptr<OtherDevicesServer> other;
  std::unique_ptr<OtherDevicesServer> moved;
  std::unique_ptr<gvsim::beacon::BeaconPeer> announcer;
  u16 oldPort = 0;
  ASSERT_TRUE(net.b().Run([&] {
    first = std::make_unique<OtherDevicesServer>(0, kMoving, SHARED_TCPIP, VethPair::kAddressB);
    oldPort = first->port();
  }));
  ASSERT_NE(oldPort, 0);
  tLinkRef client = 0;
  std::string before = "not run";
  ASSERT_TRUE(net.a().Run([&] {
    gv::SetLinkTimeDivisor(1);
    client = tLink_CreateClient(VethPair::AddressB(), oldPort, 0);
    if (client != 0) before = EchoRoundTrip(client, 1);
  }));
  ASSERT_NE(client, 0u);
  EXPECT_EQ(before, "");
  ASSERT_TRUE(net.b().Run([&] {
    first.reset();  // the server's program ends
    other = std::make_unique<OtherDevicesServer>(oldPort, kOtherSerial, SHARED_TCPIP,
                                                 VethPair::kAddressB);
    moved = std::make_unique<OtherDevicesServer>(0, kMoving, SHARED_TCPIP, VethPair::kAddressB);
    linkSpec record{};
    record.type = SHARED_TCPIP;
    record.serial_num = kMoving;
    record.module = kDevice;
    record.model = kModel;
    record.ip_address = VethPair::AddressB();
    record.ip_port = moved->port();
    gvsim::beacon::PeerOptions options;
    options.actor = gv::beaconActor;
    options.iface = VethPair::kAddressB;
    options.publish = gvsim::beacon::RecordBytes(record);
    announcer = std::make_unique<gvsim::beacon::BeaconPeer>(options);
  }));
  bool reported = false;
  bool back = false;
  tErr reset = tErrUnknown;
  std::string after = "not run";
  ASSERT_TRUE(net.a().Run([&] {
    reported = WaitUntil([&] { return !Runs(client); }, kReportBound);
    reset = tLink_Reset(client);
    back = WaitUntil([&] { return Runs(client); }, kReportBound);
    after = EchoRoundTrip(client, 2);
    tLink_Destroy(&client);
  }));
  EXPECT_TRUE(reported);
  EXPECT_EQ(reset, tErrNone);
  EXPECT_TRUE(back);
  EXPECT_EQ(after, "");
  EXPECT_EQ(other->requests(), 0) << "a request reached the other device's server";
  EXPECT_GT(moved->requests(), 0);
  ASSERT_TRUE(net.b().Run([&] {
    announcer.reset();
    moved.reset();
    other.reset();
  }));
}

TEST_F(SharingClientLink, AClientWhoseServerDiedReportsItWithinSeconds) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "server fell silent" : "server ended");
    if (server_ == 0) SetUp();
    Relay relay(port_);
    client_ = tLink_CreateClient(htonl(INADDR_LOOPBACK), relay.port(), 0);
    ASSERT_NE(client_, 0u);
    ASSERT_EQ(EchoRoundTrip(client_, 1), "");
    const auto start = std::chrono::steady_clock::now();
    if (silent) {
      relay.SetSilent(true);
    } else {
      tLink_Destroy(&server_);
    }
    EXPECT_TRUE(WaitUntil([&] { return !Runs(client_); }, kReportBound));
    std::printf("reported after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    if (silent) {
      // Once the way to the server is back, a reset reaches it again.
      relay.SetSilent(false);
      ASSERT_EQ(tLink_Reset(client_), tErrNone);
      EXPECT_TRUE(WaitUntil([&] { return Runs(client_); }, kReportBound));
      EXPECT_EQ(EchoRoundTrip(client_, 2), "");
    }
    TearDown();
    client_ = 0;
    server_ = 0;
  }
}

}  // namespace
