// A sharing server found and used from another host: a device and a server
// on it in one network namespace, a finder and a client in another, joined by
// a veth pair. Each side runs as a process of its own, started inside its
// namespace, so that every socket it makes (ZeroMQ's own connections too,
// which its I/O thread opens) belongs to that namespace and nothing is sent
// on the machine's real interfaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <czmq.h>

#include "gridvault/tDiscovery.h"
#include "gridvault/tLink.h"
#include "gridvault/tLinkSpec.h"
#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/sharing_server.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_sharing.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/netns.h"

extern char** environ;

namespace {

using gvsim::device::Bytes;
using gvsim::device::DeviceCore;
using gvsim::device::SharingModel;
using gvsim::device::TcpDevice;
using gvsim::netns::VethPair;

constexpr u8 kDevice = 0x02;
constexpr u8 kModel = 0x21;
constexpr u32 kSerial = 0x5EA7C0DE;
// The role a spawned copy of this program plays: "server:<localOnly>",
// "client:<port>:<expectFound>", "silentserver" or "silentclient:<port>".
constexpr char kRoleEnv[] = "GV_SHARING_HOST_ROLE";
// The server reports its port on this descriptor and runs until the parent
// closes its end of the descriptor below.
constexpr int kReportFd = 3;
constexpr int kHoldFd = 4;

// ---- The two roles, each run as its own process.

void RunServer(int localOnly) {
  gv::SetLinkTimeDivisor(10);
  auto model = std::make_unique<SharingModel>(kDevice, kModel);
  auto core = std::make_shared<DeviceCore>(kDevice);
  core->SetHandler(model->Handler());
  auto device = std::make_unique<TcpDevice>(core);
  tLinkRef deviceLink = tLink_CreateTCPIP(kSerial, TcpDevice::address(), device->port());
  ASSERT_NE(deviceLink, 0u);
  u16 port = 0;
  u32 iface = VethPair::AddressA();
  tLinkRef server = tLink_CreateServer(deviceLink, &port, &iface, static_cast<u8>(localOnly));
  ASSERT_NE(server, 0u);
  const std::string report = std::to_string(port) + "\n";
  ASSERT_EQ(write(kReportFd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  close(kReportFd);
  char byte = 0;
  while (read(kHoldFd, &byte, 1) > 0) {
  }
  tLink_Destroy(&server);
}

struct Wanted {
  u16 port;
  std::vector<linkSpec> found;
};

bool TakeWanted(const linkSpec* spec, bool* counted, void* ref) {
  auto* wanted = static_cast<Wanted*>(ref);
  if (spec->serial_num != kSerial || spec->ip_port != wanted->port) return true;
  wanted->found.push_back(*spec);
  *counted = true;
  return false;
}

void RunClient(u16 port, bool expectFound) {
  gv::SetLinkTimeDivisor(10);
  if (!expectFound) {
    linkSpec* spec = tDiscovery_FindModule(SHARED_TCPIP, kSerial, VethPair::AddressB());
    EXPECT_EQ(spec, nullptr) << "a server that serves its own host only was found from another";
    if (spec != nullptr) tLinkSpec_Destroy(&spec);
    return;
  }
  Wanted wanted{port, {}};
  EXPECT_EQ(tDiscovery_Enumerate_tEtherModules(TakeWanted, &wanted, VethPair::AddressB()), 1);
  ASSERT_EQ(wanted.found.size(), 1u);
  EXPECT_EQ(wanted.found[0].type, static_cast<u32>(SHARED_TCPIP));
  EXPECT_EQ(wanted.found[0].ip_address, VethPair::AddressA());

  linkSpec* spec = tDiscovery_FindModule(SHARED_TCPIP, kSerial, VethPair::AddressB());
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, static_cast<u32>(SHARED_TCPIP));
  EXPECT_EQ(spec->serial_num, kSerial);
  EXPECT_EQ(spec->module, kDevice);
  EXPECT_EQ(spec->model, kModel);
  EXPECT_EQ(spec->ip_address, VethPair::AddressA());
  EXPECT_EQ(spec->ip_port, port);

  tLinkRef client = tLink_CreateClient(spec->ip_address, static_cast<u16>(spec->ip_port), 0);
  tLinkSpec_Destroy(&spec);
  ASSERT_NE(client, 0u);
  const Bytes request = {gvsim::device::kEchoCommand, 5, 0x12, 0x34};
  tPacket* out = tPacket_CreateWithData(kDevice, static_cast<u8>(request.size()), request.data());
  ASSERT_EQ(tLink_PutPacket(client, out), tErrNone);
  tPacket_Destroy(&out);
  tPacket* reply = tLink_AwaitPacket(client, 5000);
  ASSERT_NE(reply, nullptr) << "no answer through the server";
  Bytes expected = request;
  expected.push_back(gvsim::device::EchoTag(request));
  EXPECT_EQ(reply->address, kDevice);
  EXPECT_EQ(Bytes(reply->data, reply->data + reply->length), expected);
  tPacket_Destroy(&reply);
  tLink_Destroy(&client);
}

// A command the device never answers.
constexpr u8 kSilent = 0x04;

// Serves on a (networking on) a device that never answers kSilent, reports
// its port, then "ready" once a client's kSilent request is on the device
// link, and expects that client's connection to end within a generous bound
// once its host goes silent.
void RunSilentServer() {
  gv::SetLinkTimeDivisor(10);
  auto model = std::make_unique<SharingModel>(kDevice, kModel);
  auto core = std::make_shared<DeviceCore>(kDevice);
  core->SetHandler([h = model->Handler()](const Bytes& frame) -> std::vector<Bytes> {
    if (!frame.empty() && frame[0] == kSilent) return {};
    return h(frame);
  });
  auto device = std::make_unique<TcpDevice>(core);
  tLinkRef deviceLink = tLink_CreateTCPIP(kSerial, TcpDevice::address(), device->port());
  ASSERT_NE(deviceLink, 0u);
  u16 port = 0;
  u32 iface = VethPair::AddressA();
  tLinkRef server = tLink_CreateServer(deviceLink, &port, &iface, 0);
  ASSERT_NE(server, 0u);
  std::shared_ptr<gv::DeviceItem> item = gv::RegistryLookupEntry(deviceLink);
  ASSERT_TRUE(item && item->server != nullptr);
  const std::string report = std::to_string(port) + "\n";
  ASSERT_EQ(write(kReportFd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  const auto silentArrived = [&] {
    for (const Bytes& frame : core->received()) {
      if (!frame.empty() && frame[0] == kSilent) return true;
    }
    return false;
  };
  ASSERT_TRUE(core->WaitFor(silentArrived, 20000)) << "the client's request never came";
  const gv::ServerCounters before = gv::tServer_GetCounters(item->server);
  ASSERT_GE(before.connections, 1u);
  ASSERT_EQ(write(kReportFd, "ready\n", 6), 6);
  close(kReportFd);
  // The host of the client goes silent now: its connection must end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gv::tServer_GetCounters(item->server).connections >= before.connections &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(gv::tServer_GetCounters(item->server).connections, before.connections - 1)
      << "the server kept the connection of a client whose host went silent";
  tLink_Destroy(&server);
}

// A bare ZeroMQ client on b: one request the device never answers and more
// waiting behind it, then it holds its connection (never ending it) until
// the parent closes kHoldFd.
void RunSilentClient(u16 port) {
  zsock_t* client = zsock_new(ZMQ_DEALER);
  ASSERT_NE(client, nullptr);
  zsock_set_linger(client, 0);
  ASSERT_EQ(zsock_connect(client, "tcp://%s:%u", VethPair::kAddressA, static_cast<unsigned>(port)),
            0);
  for (u8 n = 0; n < 4; ++n) {
    const Bytes frame = {kSilent, 3, gvsim::device::kSystemEntity, static_cast<u8>(0x40 | n),
                         0x20};
    ASSERT_EQ(zmq_send(zsock_resolve(client), frame.data(), frame.size(), 0),
              static_cast<int>(frame.size()));
  }
  char byte = 0;
  while (read(kHoldFd, &byte, 1) > 0) {
  }
  zsock_destroy(&client);
}

TEST(SharingHostRole, Run) {
  const char* role = std::getenv(kRoleEnv);
  if (role == nullptr) GTEST_SKIP() << "runs only as a side of SharingAcrossHosts";
  int localOnly = 0;
  unsigned port = 0;
  int expectFound = 0;
  if (std::strcmp(role, "silentserver") == 0) {
    RunSilentServer();
  } else if (std::sscanf(role, "silentclient:%u", &port) == 1) {
    RunSilentClient(static_cast<u16>(port));
  } else if (std::sscanf(role, "server:%d", &localOnly) == 1) {
    RunServer(localOnly);
  } else {
    ASSERT_EQ(std::sscanf(role, "client:%u:%d", &port, &expectFound), 2) << role;
    RunClient(static_cast<u16>(port), expectFound != 0);
  }
}

// ---- The parent: starts each side inside its namespace.

// Starts this program in the calling thread's namespace with `role`;
// `reportFd` and `holdFd`, when given, become kReportFd and kHoldFd.
pid_t Spawn(const std::string& role, int reportFd = -1, int holdFd = -1) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  std::vector<std::string> envs = {std::string(kRoleEnv) + "=" + role};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kRoleEnv, sizeof kRoleEnv - 1) != 0) envs.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SharingHostRole.Run";
  char* argv[] = {self, filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, kReportFd);
  if (holdFd >= 0) posix_spawn_file_actions_adddup2(&actions, holdFd, kHoldFd);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool Succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Runs a server (local only or not) in a and the finding client in b, and
// expects both sides to pass.
void ServeInAFindFromB(int localOnly, bool expectFound) {
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  int report[2];
  int hold[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  pid_t server = -1;
  ASSERT_TRUE(net.a().Run([&] {
    server = Spawn("server:" + std::to_string(localOnly), report[1], hold[0]);
  }));
  close(report[1]);
  close(hold[0]);
  ASSERT_GT(server, 0);
  std::string port;
  char c = 0;
  while (read(report[0], &c, 1) == 1 && c != '\n') port.push_back(c);
  close(report[0]);
  pid_t client = -1;
  if (!port.empty()) {
    EXPECT_TRUE(net.b().Run([&] {
      client = Spawn("client:" + port + ":" + (expectFound ? "1" : "0"));
    }));
  }
  const bool clientPassed = Succeeded(client);
  close(hold[1]);
  EXPECT_TRUE(Succeeded(server)) << "server side failed";
  ASSERT_FALSE(port.empty()) << "the server reported no port";
  EXPECT_TRUE(clientPassed) << "client side failed";
}

TEST(SharingAcrossHosts, ServerFoundThroughTheBeaconAndReachedFromAnotherHost) {
  ServeInAFindFromB(0, true);
}

TEST(SharingAcrossHosts, LocalOnlyServerIsNotFoundFromAnotherHost) {
  ServeInAFindFromB(1, false);
}

// Reads one line from `fd` (without its newline); empty at its end.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A client on b with requests on the device link and waiting, whose side of
// the link then goes down (no end of its connection ever reaches the server):
// the server on a drops its connection.
TEST(SharingAcrossHosts, ServerDropsAClientWhoseHostWentSilent) {
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  int report[2];
  int hold[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  pid_t server = -1;
  ASSERT_TRUE(net.a().Run([&] { server = Spawn("silentserver", report[1]); }));
  close(report[1]);
  ASSERT_GT(server, 0);
  const std::string port = ReadLine(report[0]);
  pid_t client = -1;
  if (!port.empty()) {
    EXPECT_TRUE(net.b().Run([&] { client = Spawn("silentclient:" + port, -1, hold[0]); }));
  }
  close(hold[0]);
  const std::string ready = ReadLine(report[0]);
  close(report[0]);
  if (ready == "ready") {
    EXPECT_TRUE(net.b().Ip("link set " + net.link_b() + " down"));
  }
  EXPECT_TRUE(Succeeded(server)) << "server side failed";
  close(hold[1]);
  EXPECT_TRUE(Succeeded(client)) << "client side failed";
  ASSERT_FALSE(port.empty()) << "the server reported no port";
  EXPECT_EQ(ready, "ready");
}

}  // namespace
