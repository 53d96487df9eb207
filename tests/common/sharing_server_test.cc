// A sharing server on a simulated device reached over TCP, with client links,
// bare ZeroMQ clients and a stand-in beacon.
#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/linkspec_codec.h"
#include "common/sdk_trace.h"
#include "common/sharing_frames.h"
#include "common/sharing_server.h"
#include "common/zmq_support.h"
#include "gridvault/tDiscovery.h"
#include "gridvault/tLink.h"
#include "gridvault/tLinkSpec.h"
#include "gridvault/tStreamTransports.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_sharing.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/tcp_relay.h"
#include "tests/sim/wait_until.h"

extern char** environ;

namespace {

using gvsim::WaitUntil;
using gvsim::device::Bytes;
using gvsim::device::DeviceCore;
using gvsim::device::SharingModel;
using gvsim::device::TcpDevice;

constexpr u8 kDevice = 0x02;
constexpr u8 kModel = 0x21;
constexpr u32 kSerial = 0x40F5849A;
constexpr char kPeerEnv[] = "GV_SHARING_PEER";

// ---- Helpers

tErr Put(tLinkRef link, const Bytes& data, u8 address = kDevice) {
  tPacket* p = tPacket_CreateWithData(address, static_cast<u8>(data.size()), data.data());
  const tErr err = tLink_PutPacket(link, p);
  tPacket_Destroy(&p);
  return err;
}

Bytes DataOf(const tPacket* p) { return Bytes(p->data, p->data + p->length); }

// Sends an echo request tagged with `client` and `sequence` and checks that
// the next packet the link receives is exactly its answer. Returns an empty
// string on success, else what went wrong.
std::string EchoRoundTrip(tLinkRef link, u8 client, u16 sequence) {
  const Bytes request = {gvsim::device::kEchoCommand, client, static_cast<u8>(sequence >> 8),
                         static_cast<u8>(sequence & 0xFF)};
  if (Put(link, request) != tErrNone) return "put failed";
  tPacket* reply = tLink_AwaitPacket(link, 5000);
  if (reply == nullptr) return "no reply to " + std::to_string(sequence);
  Bytes expected = request;
  expected.push_back(gvsim::device::EchoTag(request));
  const Bytes got = DataOf(reply);
  const bool ok = reply->address == kDevice && got == expected;
  tPacket_Destroy(&reply);
  if (!ok) return "foreign or wrong reply at " + std::to_string(sequence);
  return "";
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Inodes of this process's sockets.
std::set<std::string> OwnSocketInodes() {
  std::set<std::string> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n > 8 && std::strncmp(target, "socket:[", 8) == 0) {
        inodes.insert(std::string(target + 8, target + n - 1));
      }
    }
    closedir(d);
  }
  return inodes;
}

// TCP ports this process listens on.
std::set<int> OwnListeningPorts() {
  const std::set<std::string> own = OwnSocketInodes();
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      if (state != "0A" || own.count(inode) == 0) continue;
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// ---- A stand-in beacon: records the commands it gets and passes on what a
// test injects as heard beacons.

struct FakeBeaconLog {
  std::mutex mutex;
  std::vector<std::string> commands;
  Bytes published;
  std::string injectEndpoint;
};
FakeBeaconLog g_beacon;

void FakeBeacon(zsock_t* pipe, void*) {
  zsock_t* inject = zsock_new(ZMQ_PULL);
  {
    std::lock_guard lock(g_beacon.mutex);
    zsock_bind(inject, "%s", g_beacon.injectEndpoint.c_str());
  }
  zsock_signal(pipe, 0);
  zpoller_t* poller = zpoller_new(pipe, inject, nullptr);
  for (;;) {
    void* which = zpoller_wait(poller, -1);
    if (which == inject) {
      zmsg_t* heard = zmsg_recv(inject);
      zmsg_send(&heard, pipe);
      continue;
    }
    if (which != pipe) break;
    zmsg_t* msg = zmsg_recv(pipe);
    char* command = zmsg_popstr(msg);
    const std::string name = command != nullptr ? command : "";
    zstr_free(&command);
    if (name == "$TERM") {
      zmsg_destroy(&msg);
      break;
    }
    {
      std::lock_guard lock(g_beacon.mutex);
      g_beacon.commands.push_back(name);
      if (name == "PUBLISH") {
        zframe_t* record = zmsg_pop(msg);
        g_beacon.published.assign(zframe_data(record), zframe_data(record) + zframe_size(record));
        zframe_destroy(&record);
      }
    }
    if (name == "CONFIGURE") zstr_send(pipe, "127.0.0.1");
    zmsg_destroy(&msg);
  }
  zpoller_destroy(&poller);
  zsock_destroy(&inject);
}

// ---- Fixture: a device on TCP, its link, and a server on it.

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Production waits: the server gives up on a device reply after 2 s, and a
    // shortened wait would give up on replies that are merely late on a busy
    // machine (several clients or processes, slowed down by the sanitizers).
    gv::SetLinkTimeDivisor(1);
    model_ = std::make_unique<SharingModel>(kDevice, kModel);
    core_ = std::make_shared<DeviceCore>(kDevice);
    core_->SetHandler(model_->Handler());
    device_ = std::make_unique<TcpDevice>(core_);
  }
  void TearDown() override {
    if (server_ != 0) tLink_Destroy(&server_);
    device_.reset();
    gv::SetServerBeaconActor(nullptr);
    gv::SetLinkTimeDivisor(1);
  }

  tLinkRef DeviceLink() {
    return tLink_CreateTCPIP(kSerial, TcpDevice::address(), device_->port());
  }

  // Makes the device link and a local-only server on it.
  void StartServer() {
    deviceLink_ = DeviceLink();
    ASSERT_NE(deviceLink_, 0u);
    iface_ = 0;
    server_ = tLink_CreateServer(deviceLink_, &port_, &iface_, 1);
    ASSERT_NE(server_, 0u);
    ASSERT_NE(port_, 0);
    EXPECT_EQ(iface_, htonl(INADDR_LOOPBACK));
  }

  tServer* Server() {
    std::shared_ptr<gv::DeviceItem> item = gv::RegistryLookupEntry(deviceLink_);
    return item ? item->server : nullptr;
  }

  tLinkRef Client() { return tLink_CreateClient(iface_, port_, 0); }

  // A bare ZeroMQ client of the server.
  zsock_t* RawClient() {
    zsock_t* s = zsock_new(ZMQ_DEALER);
    zsock_set_linger(s, 0);
    zsock_set_rcvtimeo(s, 3000);
    EXPECT_EQ(zsock_connect(s, "tcp://127.0.0.1:%u", static_cast<unsigned>(port_)), 0);
    return s;
  }

  std::unique_ptr<SharingModel> model_;
  std::shared_ptr<DeviceCore> core_;
  std::unique_ptr<TcpDevice> device_;
  tLinkRef deviceLink_ = 0;
  tLinkRef server_ = 0;
  u16 port_ = 0;
  u32 iface_ = 0;
};

TEST_F(Sharing, ServerLinkReachesTheDevice) {
  StartServer();
  EXPECT_EQ(tLink_GetStatus(server_), linkStatusRunning);
  for (u16 i = 0; i < 20; ++i) ASSERT_EQ(EchoRoundTrip(server_, 9, i), "");
  // The clients' route commands never reach the device: only the device
  // link's own start did.
  EXPECT_EQ(core_->route_frames(), 1u);
}

TEST_F(Sharing, ClientLinkStopsAtOnceAtProductionTiming) {
  StartServer();
  gv::SetLinkTimeDivisor(1);
  tLinkRef client = Client();
  ASSERT_EQ(EchoRoundTrip(client, 8, 1), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its reader waits for bytes now
  const auto start = std::chrono::steady_clock::now();
  tLink_Destroy(&client);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Sharing, InterruptsStayWithTheProgram) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  StartServer();
  tLinkRef client = Client();
  ASSERT_EQ(EchoRoundTrip(client, 4, 1), "");
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  tLink_Destroy(&client);
}

TEST_F(Sharing, ResetMakesAClientLinksStreamAnew) {
  StartServer();
  tLinkRef client = Client();
  ASSERT_EQ(EchoRoundTrip(client, 5, 1), "");
  ASSERT_EQ(tLink_Reset(client), tErrNone);
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(client) == linkStatusRunning; }));
  ASSERT_EQ(EchoRoundTrip(client, 5, 2), "");
  tLink_Destroy(&client);
}

TEST_F(Sharing, FourClientsEachGetEveryReplyAndOnlyTheirOwn) {
  StartServer();
  constexpr int kClients = 4;
  constexpr u16 kRequests = 5000;
  std::vector<tLinkRef> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Client());
    ASSERT_NE(clients.back(), 0u);
  }
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (u16 n = 0; n < kRequests && failures[i].empty(); ++n) {
        failures[i] = EchoRoundTrip(clients[i], static_cast<u8>(i + 1), n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(failures[i], "") << "client " << i;
    EXPECT_EQ(tLink_GetPacket(clients[i]), nullptr) << "stray packet at client " << i;
    tLink_Destroy(&clients[i]);
  }
  EXPECT_EQ(gv::tServer_GetCounters(Server()).unanswered, 0u);
}

// A peer process: two client links of the server named by the environment,
// each on its own thread, each sending 5000 tagged echoes.
TEST(SharingPeerProcess, Run) {
  const char* spec = std::getenv(kPeerEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the peer of SharingTwoProcesses";
  unsigned port = 0;
  unsigned firstClient = 0;
  ASSERT_EQ(std::sscanf(spec, "%u:%u", &port, &firstClient), 2);
  gv::SetLinkTimeDivisor(1);  // production waits, as in the parent's fixture
  constexpr int kClients = 2;
  constexpr u16 kRequests = 5000;
  std::vector<tLinkRef> links;
  for (int i = 0; i < kClients; ++i) {
    links.push_back(tLink_CreateClient(htonl(INADDR_LOOPBACK), static_cast<u16>(port), 0));
  }
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      if (links[i] == 0) {
        failures[i] = "no client link";
        return;
      }
      const u8 client = static_cast<u8>(firstClient + i);
      for (u16 n = 0; n < kRequests && failures[i].empty(); ++n) {
        failures[i] = EchoRoundTrip(links[i], client, n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(failures[i], "") << "client " << firstClient + i;
    if (links[i] != 0) {
      EXPECT_EQ(tLink_GetPacket(links[i]), nullptr) << "stray packet at client " << firstClient + i;
      tLink_Destroy(&links[i]);  // also on failure, so the process ends with its sockets closed
    }
  }
}

// Two other processes, two clients each, use the device through this
// process's server while this process uses it too.
TEST_F(Sharing, TwoProcessesUseOneDeviceAtOnce) {
  StartServer();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<pid_t> peers;
  for (unsigned firstClient : {5u, 7u}) {
    const std::string env = std::string(kPeerEnv) + "=" + std::to_string(port_) + ":" +
                            std::to_string(firstClient);
    std::vector<std::string> envs = {env};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, kPeerEnv, sizeof kPeerEnv - 1) != 0) envs.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SharingPeerProcess.Run";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    peers.push_back(pid);
  }
  // This process uses the device meanwhile too.
  for (u16 n = 0; n < 1000; ++n) ASSERT_EQ(EchoRoundTrip(server_, 9, n), "");
  for (pid_t pid : peers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer failed";
  }
}

TEST_F(Sharing, StreamPacketsReachEverySubscriber) {
  StartServer();
  tLinkRef a = Client();
  tLinkRef b = Client();
  tLinkRef quiet = Client();
  for (tLinkRef link : {a, b, b}) {  // b subscribes twice: still one copy
    ASSERT_EQ(Put(link, {0x5D, 0x81, 0, 0, 0, 0, 0}), tErrNone);
    tPacket* ack = tLink_AwaitPacket(link, 3000);
    ASSERT_NE(ack, nullptr);
    tPacket_Destroy(&ack);
  }
  constexpr u16 kValues = 300;  // more than one batch
  for (u16 v = 0; v < kValues; ++v) core_->Send(gvsim::device::StreamPacket(kDevice, v));
  core_->Send({kDevice, 2, 0, 0});  // a heartbeat sends the batch on
  for (tLinkRef link : {a, b}) {
    for (u16 v = 0; v < kValues; ++v) {
      tPacket* p = tLink_AwaitPacket(link, 3000);
      ASSERT_NE(p, nullptr) << "value " << v;
      EXPECT_EQ(DataOf(p), (Bytes{18, 0x01, 0x41, static_cast<u8>(v >> 8),
                                  static_cast<u8>(v & 0xFF)}));
      tPacket_Destroy(&p);
    }
    EXPECT_EQ(tLink_AwaitPacket(link, 200), nullptr) << "a second copy arrived";
  }
  EXPECT_EQ(tLink_GetPacket(quiet), nullptr);
  // The device link's own queue never saw them.
  EXPECT_EQ(tLink_GetPacket(deviceLink_), nullptr);
  EXPECT_EQ(gv::tServer_GetCounters(Server()).subscribers, 2u);
  // A subscriber that went is forgotten at the next batch; the other still gets it.
  tLink_Destroy(&a);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server sees it leave
  core_->Send(gvsim::device::StreamPacket(kDevice, 7));
  core_->Send({kDevice, 2, 0, 0});
  tPacket* p = tLink_AwaitPacket(b, 3000);
  ASSERT_NE(p, nullptr);
  tPacket_Destroy(&p);
  EXPECT_TRUE(WaitUntil([&] { return gv::tServer_GetCounters(Server()).subscribers == 1; }));
  for (tLinkRef link : {b, quiet}) tLink_Destroy(&link);
}

TEST_F(Sharing, SubscriberWhoseConnectionEndsIsForgottenAtOnce) {
  StartServer();
  tLinkRef a = Client();
  tLinkRef b = Client();
  for (tLinkRef link : {a, b}) {
    ASSERT_EQ(Put(link, {0x5D, 0x81, 0, 0, 0, 0, 0}), tErrNone);
    tPacket* ack = tLink_AwaitPacket(link, 3000);
    ASSERT_NE(ack, nullptr);
    tPacket_Destroy(&ack);
  }
  EXPECT_EQ(gv::tServer_GetCounters(Server()).subscribers, 2u);
  // The device streams nothing meanwhile.
  tLink_Destroy(&a);
  EXPECT_TRUE(WaitUntil([&] { return gv::tServer_GetCounters(Server()).subscribers == 1; }));
  // The other still gets what the device streams.
  core_->Send(gvsim::device::StreamPacket(kDevice, 9));
  core_->Send({kDevice, 2, 0, 0});
  tPacket* p = tLink_AwaitPacket(b, 3000);
  ASSERT_NE(p, nullptr);
  tPacket_Destroy(&p);
  tLink_Destroy(&b);
}

// Clients that hold one stream of the device are counted together: a client
// that gives it up while another still holds it gets the device's answer from
// the server and no more stream batches, and the device is told only by the
// last holder (or by the holder left when the other's connection ended).
TEST_F(Sharing, StreamIsUnsubscribedAtTheDeviceOnlyByItsLastHolder) {
  struct Sets {
    std::mutex mutex;
    std::vector<Bytes> seen;  // stream sets the device got, in order
  };
  auto sets = std::make_shared<Sets>();
  DeviceCore::Handler model = model_->Handler();
  core_->SetHandler([sets, model](const Bytes& frame) -> std::vector<Bytes> {
    if (frame.size() != 9 || frame[0] != kDevice || frame[2] != 0x5D) return model(frame);
    std::lock_guard lock(sets->mutex);
    sets->seen.push_back(Bytes(frame.begin() + 2, frame.end()));
    return {gvsim::device::MakeFrame(kDevice, {0x5D, static_cast<u8>(frame[3] | 0xC0), 0})};
  });
  auto seen = [&] {
    std::lock_guard lock(sets->mutex);
    return sets->seen;
  };
  // The set and its answer: the next packet the link receives.
  auto exchange = [](tLinkRef link, const Bytes& request) {
    if (Put(link, request) != tErrNone) return Bytes{};
    tPacket* answer = tLink_AwaitPacket(link, 3000);
    if (answer == nullptr || answer->address != kDevice) return Bytes{};
    const Bytes data = DataOf(answer);
    tPacket_Destroy(&answer);
    return data;
  };
  const Bytes on = {0x5D, 0x81, 0x20, kDevice, 18, 1, 1};
  const Bytes off = {0x5D, 0x82, 0x20, kDevice, 18, 1, 1};
  const Bytes onAnswer = {0x5D, 0xC1, 0};
  const Bytes offAnswer = {0x5D, 0xC2, 0};
  StartServer();
  for (const bool firstLeaves : {false, true}) {
    SCOPED_TRACE(firstLeaves ? "the first holder's connection ends" : "the first unsubscribes");
    tLinkRef a = Client();
    tLinkRef b = Client();
    const size_t before = seen().size();
    ASSERT_EQ(exchange(a, on), onAnswer);
    ASSERT_EQ(exchange(b, on), onAnswer);
    if (firstLeaves) {
      tLink_Destroy(&a);
      ASSERT_TRUE(WaitUntil([&] { return gv::tServer_GetCounters(Server()).subscribers == 1; }));
    } else {
      EXPECT_EQ(exchange(a, off), offAnswer);
      EXPECT_EQ(seen().size(), before + 2) << "the device was told to stop";
      EXPECT_EQ(gv::tServer_GetCounters(Server()).subscribers, 1u);
      // b still gets what the device streams, a no more.
      core_->Send(gvsim::device::StreamPacket(kDevice, 5));
      core_->Send({kDevice, 2, 0, 0});
      tPacket* sample = tLink_AwaitPacket(b, 3000);
      ASSERT_NE(sample, nullptr);
      EXPECT_EQ(DataOf(sample), (Bytes{18, 0x01, 0x41, 0, 5}));
      tPacket_Destroy(&sample);
      EXPECT_EQ(EchoRoundTrip(a, 1, 0), "");
    }
    // The last holder's unsubscribe reaches the device.
    EXPECT_EQ(exchange(b, off), offAnswer);
    const std::vector<Bytes> now = seen();
    ASSERT_EQ(now.size(), before + 3);
    EXPECT_EQ(now.back(), off);
    EXPECT_EQ(gv::tServer_GetCounters(Server()).subscribers, 0u);
    for (tLinkRef link : {a, b}) {
      if (link != 0) tLink_Destroy(&link);
    }
  }
}

Bytes SetChunk(u8 sequence, bool more) {
  Bytes data = {gvsim::device::kSystemEntity, gvsim::device::kSetBytes, 0x20};
  for (int i = 0; i < 24; ++i) data.push_back(static_cast<u8>(i));
  data.push_back(static_cast<u8>(sequence | (more ? 0x80 : 0)));
  return data;
}

TEST_F(Sharing, ClientThatAbandonsASetIsNotLockedOut) {
  StartServer();
  tLinkRef c = Client();
  ASSERT_EQ(Put(c, SetChunk(0, true)), tErrNone);
  ASSERT_EQ(Put(c, SetChunk(1, true)), tErrNone);
  // Abandoned: the next requests are served at once.
  for (u16 n = 0; n < 5; ++n) ASSERT_EQ(EchoRoundTrip(c, 1, n), "");
  const Bytes get = {gvsim::device::kSystemEntity, gvsim::device::kGetModel, 0x20};
  ASSERT_EQ(Put(c, get), tErrNone);
  tPacket* model = tLink_AwaitPacket(c, 3000);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->data[3], kModel);
  tPacket_Destroy(&model);
  // A whole set goes through as one run with one answer.
  ASSERT_EQ(Put(c, SetChunk(0, true)), tErrNone);
  ASSERT_EQ(Put(c, SetChunk(1, true)), tErrNone);
  ASSERT_EQ(Put(c, {gvsim::device::kSystemEntity, gvsim::device::kSetBytes, 0x20, 9, 2}),
            tErrNone);
  tPacket* done = tLink_AwaitPacket(c, 3000);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(DataOf(done), (Bytes{gvsim::device::kSystemEntity, 0xCB, 0}));
  tPacket_Destroy(&done);
  EXPECT_EQ(model_->stats().setsCompleted, 1u);
  tLink_Destroy(&c);
}

TEST_F(Sharing, LongAnswerArrivesWholeAndInOrder) {
  StartServer();
  ASSERT_EQ(Put(server_, {gvsim::device::kSystemEntity, gvsim::device::kGetLong, 0x20}), tErrNone);
  for (u32 i = 0; i < gvsim::device::kLongChunks; ++i) {
    tPacket* p = tLink_AwaitPacket(server_, 3000);
    ASSERT_NE(p, nullptr) << "chunk " << i;
    EXPECT_EQ(tUEI_getBytesSequence(p), i);
    tPacket_Destroy(&p);
  }
}

TEST_F(Sharing, MalformedFramesAreDroppedAndTheSenderStillServed) {
  StartServer();
  zsock_t* raw = RawClient();
  Bytes tooLong(31, 0x02);
  tooLong[1] = 29;
  for (const Bytes& bad : {tooLong, Bytes{0x02}, Bytes{0x02, 0x05, 0x01}}) {
    ASSERT_EQ(zsock_send(raw, "b", bad.data(), bad.size()), 0);
  }
  const Bytes forceRoute = {0xAF, 1, 1};
  ASSERT_EQ(zsock_send(raw, "b", forceRoute.data(), forceRoute.size()), 0);
  const Bytes echo = {kDevice, 3, gvsim::device::kEchoCommand, 1, 2};
  ASSERT_EQ(zsock_send(raw, "b", echo.data(), echo.size()), 0);
  zframe_t* reply = zframe_recv(raw);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(zframe_size(reply), 6u);
  zframe_destroy(&reply);
  EXPECT_EQ(gv::tServer_GetCounters(Server()).badFrames, 3u);
  EXPECT_EQ(core_->route_frames(), 1u);
  zsock_destroy(&raw);
}

TEST_F(Sharing, FlushedRequestsLateAnswerReachesNobody) {
  StartServer();
  zsock_t* raw = RawClient();
  core_->SetReplyDelay(400);
  const size_t seen = core_->received().size();
  const Bytes first = {kDevice, 3, gvsim::device::kEchoCommand, 1, 1};
  ASSERT_EQ(zsock_send(raw, "b", first.data(), first.size()), 0);
  ASSERT_TRUE(core_->WaitFor([&] { return core_->received().size() > seen; }, 3000));
  ASSERT_EQ(tServer_FlushFIFO(Server()), tErrNone);
  core_->SetReplyDelay(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the late answer arrives
  const Bytes second = {kDevice, 3, gvsim::device::kEchoCommand, 2, 2};
  ASSERT_EQ(zsock_send(raw, "b", second.data(), second.size()), 0);
  zframe_t* reply = zframe_recv(raw);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(zframe_size(reply), 6u);
  EXPECT_EQ(zframe_data(reply)[3], 2) << "the flushed request's answer came through";
  zframe_destroy(&reply);
  zsock_set_rcvtimeo(raw, 300);
  reply = zframe_recv(raw);
  EXPECT_EQ(reply, nullptr) << "extra frame of " << (reply ? zframe_size(reply) : 0) << " bytes: "
                            << (reply ? int(zframe_data(reply)[3]) : -1);
  zframe_destroy(&reply);
  zsock_destroy(&raw);
}

TEST_F(Sharing, OnlyTheFrontendPortIsOpen) {
  const std::set<int> before = OwnListeningPorts();
  StartServer();
  tLinkRef extra = Client();
  std::set<int> added;
  for (int port : OwnListeningPorts()) {
    if (before.count(port) == 0) added.insert(port);
  }
  EXPECT_EQ(added, std::set<int>{port_});
  tLink_Destroy(&extra);
}

// Lowers the soft limit on open descriptors to those open now plus `spare`
// while it lives.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int spare) {
    ok_ = getrlimit(RLIMIT_NOFILE, &old_) == 0;
    rlimit small = old_;
    small.rlim_cur = static_cast<rlim_t>(CountEntries("/proc/self/fd") + spare);
    ok_ = ok_ && small.rlim_cur < old_.rlim_cur && setrlimit(RLIMIT_NOFILE, &small) == 0;
  }
  ~ScopedDescriptorLimit() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST_F(Sharing, RunningOutOfDescriptorsIsAResultNotAnAbort) {
  StartServer();
  std::vector<tLinkRef> clients;
  tLinkRef secondDevice = 0;
  tLinkRef secondServer = 0;
  {
    ScopedDescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    for (int i = 0; i < 40; ++i) {
      const tLinkRef client = Client();
      if (client == 0) break;
      clients.push_back(client);
    }
    EXPECT_GE(clients.size(), 1u);
    EXPECT_LT(clients.size(), 40u) << "the limit was never reached";
    tStream* stream = nullptr;
    EXPECT_EQ(tStream_CreateClient(iface_, port_, &stream), tErrResource);
    EXPECT_EQ(stream, nullptr);
    // A second server: its device link may still open, the server may not.
    secondDevice = DeviceLink();
    if (secondDevice != 0) {
      u16 port = 0;
      u32 iface = 0;
      secondServer = tLink_CreateServer(secondDevice, &port, &iface, 1);
      EXPECT_EQ(secondServer, 0u);
    }
    // Those made still work.
    for (size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(EchoRoundTrip(clients[i], static_cast<u8>(i), 1), "") << i;
    }
    for (tLinkRef& client : clients) tLink_Destroy(&client);
    // With the others gone a new one works, under the same limit.
    tLinkRef again = 0;
    EXPECT_TRUE(WaitUntil([&] { return (again = Client()) != 0; }));
    EXPECT_EQ(EchoRoundTrip(again, 7, 2), "");
    tLink_Destroy(&again);
  }
  if (secondServer != 0) tLink_Destroy(&secondServer);
  else if (secondDevice != 0) tLink_Destroy(&secondDevice);
}

TEST_F(Sharing, DeviceThatClosesItsConnectionIsReachedAgainAndClientsSeeItGone) {
  StartServer();
  tLinkRef client = Client();
  ASSERT_EQ(EchoRoundTrip(client, 3, 1), "");
  device_->CloseConnection();
  ASSERT_TRUE(WaitUntil([&] { return tLink_GetStatus(deviceLink_) != linkStatusRunning; }));
  // A request now: the client is told the device is gone (its link leaves
  // "running") instead of waiting for an answer that cannot come.
  ASSERT_EQ(Put(client, {gvsim::device::kEchoCommand, 3, 0, 2}), tErrNone);
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(client) != linkStatusRunning; }));
  // The server makes its device link anew, and the client's link comes back.
  EXPECT_TRUE(WaitUntil([&] { return device_->accepted() >= 2; }));
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(deviceLink_) == linkStatusRunning; }));
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(client) == linkStatusRunning; }));
  // The answers to its synchronisation may still come in: the echo's answer
  // is the first packet with data.
  const Bytes request = {gvsim::device::kEchoCommand, 3, 0, 3};
  ASSERT_EQ(Put(client, request), tErrNone);
  tPacket* reply = tLink_AwaitFirst(
      client, [](const tPacket* p, const void*) -> u8 { return p->length > 0; }, nullptr, 5000);
  ASSERT_NE(reply, nullptr);
  Bytes expected = request;
  expected.push_back(gvsim::device::EchoTag(request));
  EXPECT_EQ(DataOf(reply), expected);
  tPacket_Destroy(&reply);
  const gv::ServerCounters counters = gv::tServer_GetCounters(Server());
  EXPECT_GE(counters.deviceGone, 1u);
  EXPECT_GE(counters.resets, 1u);
  tLink_Destroy(&client);
}

TEST_F(Sharing, ServerIsRefusedOnALinkWithOtherHolders) {
  deviceLink_ = DeviceLink();
  ASSERT_NE(deviceLink_, 0u);
  tLinkRef other = DeviceLink();
  ASSERT_EQ(other, deviceLink_);  // one link, two holders
  u32 iface = 0;
  EXPECT_EQ(tLink_CreateServer(deviceLink_, &port_, &iface, 1), 0u);
  EXPECT_EQ(Server(), nullptr);
  EXPECT_EQ(EchoRoundTrip(deviceLink_, 1, 1), "");
  tLink_Destroy(&other);
  // With one holder left it can be served.
  iface_ = 0;
  server_ = tLink_CreateServer(deviceLink_, &port_, &iface_, 1);
  ASSERT_NE(server_, 0u);
  EXPECT_EQ(EchoRoundTrip(server_, 1, 2), "");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of this process in KB.
long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One echo round trip of an honest client with the usual reply wait of a
// request; true when its own answer came.
// How long an honest client waits for an answer before it counts as not
// served; the sanitizers' builds run several times slower.
constexpr u32 kHonestWaitMs = kSanitized ? 5000 : 1000;

bool HonestRoundTrip(tLinkRef link, u16 sequence) {
  const Bytes request = {gvsim::device::kEchoCommand, 0x7E, static_cast<u8>(sequence >> 8),
                         static_cast<u8>(sequence & 0xFF)};
  if (Put(link, request) != tErrNone) return false;
  struct Want {
    Bytes data;
  } want{request};
  want.data.push_back(gvsim::device::EchoTag(request));
  tPacket* reply = tLink_AwaitFirst(
      link,
      [](const tPacket* p, const void* ref) -> u8 {
        return DataOf(p) == static_cast<const Want*>(ref)->data ? 1 : 0;
      },
      &want, kHonestWaitMs);
  const bool ok = reply != nullptr;
  tPacket_Destroy(&reply);
  return ok;
}

// The server under each attack of a hostile client (or many) on its TCP
// frontend: an honest client beside it keeps at least 90 % of its round
// trips, and the process's resident memory (attackers' own sockets
// included) grows by less than 48 MB.
TEST_F(Sharing, HonestClientIsServedUnderEveryAttack) {
  constexpr u8 kSilent = 0x04;  // a module that never answers
  core_->SetHandler([h = model_->Handler()](const Bytes& frame) -> std::vector<Bytes> {
    if (!frame.empty() && frame[0] == kSilent) return {};
    return h(frame);
  });
  core_->SetHeartbeat(20);  // stream batches go out at each heartbeat
  StartServer();
  tLinkRef honest = Client();
  ASSERT_TRUE(HonestRoundTrip(honest, 0));

  struct Attack {
    const char* name;
    u32 replyDelayMs;  // the device's time per answer
    bool stream;       // the device streams as fast as it can
    // Runs in the attacker's thread until `stop`.
    std::function<void(u16 port, const std::atomic<bool>& stop)> run;
  };
  const auto dealer = [](u16 port) {
    zsock_t* s = zsock_new(ZMQ_DEALER);
    zsock_set_linger(s, 0);
    zsock_set_sndtimeo(s, 0);
    zsock_connect(s, "tcp://127.0.0.1:%u", static_cast<unsigned>(port));
    return s;
  };
  const auto blast = [](zsock_t* s, const Bytes& frame) {
    return zmq_send(zsock_resolve(s), frame.data(), frame.size(), ZMQ_DONTWAIT) >= 0;
  };
  const Attack attacks[] = {
      {"frames that expect no answer", 0, false,
       [&](u16 port, const std::atomic<bool>& stop) {
         zsock_t* s = dealer(port);
         Bytes orphan = {kDevice, 28, 3, 0x8B, 0x20};
         orphan.resize(30, 0x55);
         orphan.back() = 0x85;
         const Bytes route = {0xAF, 3, 1, 2, 3};
         while (!stop) {
           if (!blast(s, orphan) || !blast(s, route)) std::this_thread::yield();
         }
         zsock_destroy(&s);
       }},
      {"5000 requests to a module that does not answer", 0, false,
       [&](u16 port, const std::atomic<bool>& stop) {
         zsock_t* s = dealer(port);
         zsock_set_sndhwm(s, 10000);
         for (u16 i = 0; i < 5000; ++i) blast(s, {kSilent, 4, 3, 0x48, 0x20, static_cast<u8>(i)});
         while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         zsock_destroy(&s);
       }},
      {"valid requests never read, device 2 ms an answer", 2, false,
       [&](u16 port, const std::atomic<bool>& stop) {
         zsock_t* s = dealer(port);
         u16 n = 0;
         while (!stop) {
           if (!blast(s, {kDevice, 3, gvsim::device::kEchoCommand, 0x11, static_cast<u8>(n++)})) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
         }
         zsock_destroy(&s);
       }},
      {"200 subscribers that never read", 0, true,
       [&](u16 port, const std::atomic<bool>& stop) {
         std::vector<zsock_t*> subscribers;
         for (int i = 0; i < 200; ++i) {
           subscribers.push_back(dealer(port));
           zsock_set_rcvhwm(subscribers.back(), 1);
           blast(subscribers.back(), {kDevice, 7, 0x5D, 0x81, 0, 0, 0, 0, 0});
         }
         while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         for (zsock_t*& sub : subscribers) zsock_destroy(&sub);
       }},
      {"400 idle connections", 0, false,
       [&](u16 port, const std::atomic<bool>& stop) {
         std::vector<int> fds;
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(port);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         for (int i = 0; i < 400 && !stop; ++i) {
           const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
           if (fd < 0) break;
           connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
           fds.push_back(fd);
         }
         while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         for (int fd : fds) close(fd);
       }},
  };
  constexpr auto kRow = std::chrono::milliseconds(2500);
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    core_->SetReplyDelay(attack.replyDelayMs);
    const long before = ResidentKb();
    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack.run(port_, stop); });
    std::thread streamer([&] {
      u16 v = 0;
      while (attack.stream && !stop) {
        for (int i = 0; i < 50; ++i) core_->Send(gvsim::device::StreamPacket(kDevice, v++));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the attack is under way
    int tries = 0;
    int served = 0;
    long peak = 0;
    const auto end = std::chrono::steady_clock::now() + kRow;
    while (std::chrono::steady_clock::now() < end) {
      ++tries;
      if (HonestRoundTrip(honest, static_cast<u16>(tries))) ++served;
      peak = std::max(peak, ResidentKb());
    }
    stop = true;
    attacker.join();
    streamer.join();
    core_->SetReplyDelay(0);
    EXPECT_GE(served * 10, tries * 9) << served << " of " << tries;
    // The sanitizers' own bookkeeping grows with every allocation: memory is
    // bounded in the plain build.
    if (!kSanitized) {
      EXPECT_LT(peak - before, 48 * 1024) << "resident memory grew by " << (peak - before) << " KB";
    }
    // The next row starts with the attacker gone.
    ASSERT_TRUE(WaitUntil([&] { return HonestRoundTrip(honest, 0xFFFF); }));
  }
  const gv::ServerCounters counters = gv::tServer_GetCounters(Server());
  EXPECT_GT(counters.refused, 0u);
  EXPECT_GT(counters.cutConnections, 0u);
  tLink_Destroy(&honest);
}

TEST_F(Sharing, CreationRules) {
  StartServer();
  // No second server on a link that serves one, and the link is untouched.
  const int uses = gv::RegistryUseCount(deviceLink_);
  u16 port = 0;
  u32 iface = 0;
  tServer* first = Server();
  EXPECT_EQ(tLink_CreateServer(deviceLink_, &port, &iface, 1), 0u);
  EXPECT_EQ(Server(), first);
  EXPECT_EQ(gv::RegistryUseCount(deviceLink_), uses);
  ASSERT_EQ(EchoRoundTrip(server_, 3, 1), "");
  EXPECT_EQ(tLink_CreateServer(0, &port, &iface, 1), 0u);
  EXPECT_EQ(tLink_CreateServer(deviceLink_, nullptr, &iface, 1), 0u);
  // A client link shared by its id.
  tLinkRef shared = tLink_CreateClient(0, 0, server_);
  EXPECT_EQ(shared, server_);
  EXPECT_EQ(gv::RegistryUseCount(server_), 2);
  tLink_Destroy(&shared);
  EXPECT_EQ(tLink_CreateClient(0, 0, 0xFFFFFF), 0u);
  // The server's client link holds the device link: its last release tears
  // both down.
  tLink_Destroy(&server_);
  EXPECT_EQ(gv::RegistryLookupEntry(deviceLink_), nullptr);
}

TEST_F(Sharing, SerialLinkIsServedAndNotSharedWhileServing) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  core->SetHandler(model_->Handler());
  gvsim::device::SerialDevice serial(core);
  tLinkRef link = tLink_CreateSerial(0x77, serial.path().c_str(), 115200);
  ASSERT_NE(link, 0u);
  u16 port = 0;
  u32 iface = 0;
  tLinkRef served = tLink_CreateServer(link, &port, &iface, 1);
  ASSERT_NE(served, 0u);
  ASSERT_EQ(EchoRoundTrip(served, 6, 1), "");
  EXPECT_EQ(tLink_CreateSerial(0x77, serial.path().c_str(), 115200), 0u);
  EXPECT_EQ(gv::RegistryUseCount(link), 1);
  tLink_Destroy(&served);
  EXPECT_EQ(gv::RegistryLookupEntry(link), nullptr);
}

TEST_F(Sharing, FailedServerCreationLeavesTheDeviceLinkAsItWas) {
  core_->SetHandler(nullptr);  // echoes: the model request gets no proper answer
  const size_t entries = gv::RegistrySize();
  tLinkRef link = DeviceLink();
  ASSERT_NE(link, 0u);
  u16 port = 0;
  u32 iface = 0;
  EXPECT_EQ(tLink_CreateServer(link, &port, &iface, 1), 0u);
  EXPECT_EQ(gv::RegistryUseCount(link), 1);
  std::shared_ptr<gv::DeviceItem> item = gv::RegistryLookupEntry(link);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->server, nullptr);
  EXPECT_EQ(gv::RegistrySize(), entries + 1);  // the client entry is gone again
  // Still usable, and a server can go on it once the device answers.
  core_->SetHandler(model_->Handler());
  deviceLink_ = link;
  server_ = tLink_CreateServer(link, &port, &iface, 1);
  EXPECT_NE(server_, 0u);
}

TEST_F(Sharing, StopEndsAWaitForASilentDeviceAtOnce) {
  StartServer();
  core_->SetSilent(true);
  const size_t seen = core_->received().size();
  ASSERT_EQ(Put(server_, {gvsim::device::kEchoCommand, 1, 1}), tErrNone);
  ASSERT_TRUE(core_->WaitFor([&] { return core_->received().size() > seen; }, 3000));
  const auto start = std::chrono::steady_clock::now();
  tLink_Destroy(&server_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(Sharing, BeaconAnswerRules) {
  g_beacon.injectEndpoint = gv::UniqueInprocEndpoint("test-beacon");
  {
    std::lock_guard lock(g_beacon.mutex);
    g_beacon.commands.clear();
    g_beacon.published.clear();
  }
  gv::SetServerBeaconActor(FakeBeacon);
  StartServer();
  zsock_t* inject = zsock_new(ZMQ_PUSH);
  zsock_set_linger(inject, 0);
  ASSERT_EQ(zsock_connect(inject, "%s", g_beacon.injectEndpoint.c_str()), 0);
  auto hear = [&](const char* from) {
    zsock_send(inject, "sb", from, "GridVault2-Discovery", static_cast<size_t>(20));
  };
  auto count = [](const std::string& name) {
    std::lock_guard lock(g_beacon.mutex);
    return std::count(g_beacon.commands.begin(), g_beacon.commands.end(), name);
  };
  EXPECT_EQ(count("CONFIGURE"), 1);
  EXPECT_EQ(count("SUBSCRIBE"), 1);

  // Model 0: heard, taken off, never answered.
  tServer* server = Server();
  ASSERT_NE(server, nullptr);
  tServer_SetModel(server, 0);
  for (int i = 0; i < 20; ++i) hear("127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("PUBLISH"), 0);

  // Local only: a finder elsewhere is ignored for a while, and so is ours then.
  tServer_SetModel(server, kModel);
  hear("198.51.100.7");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hear("127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("PUBLISH"), 0);
  ASSERT_TRUE(WaitUntil([&] { return count("SILENCE") == 1; }, std::chrono::milliseconds(4000)));

  // Our own finder: one answer with the record, silenced after 2000 ms.
  const auto heard = std::chrono::steady_clock::now();
  hear("127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return count("PUBLISH") == 1; }, std::chrono::milliseconds(2000)));
  hear("127.0.0.1");  // heard again while answering: no new answer
  ASSERT_TRUE(WaitUntil([&] { return count("SILENCE") == 2; }, std::chrono::milliseconds(5000)));
  EXPECT_GE(std::chrono::steady_clock::now() - heard, std::chrono::milliseconds(1900));
  EXPECT_EQ(count("PUBLISH"), 1);
  Bytes record;
  {
    std::lock_guard lock(g_beacon.mutex);
    record = g_beacon.published;
  }
  ASSERT_EQ(record.size(), gv::kLinkSpecBytes);
  linkSpec spec{};
  gv::LinkSpecFromBytes(record.data(), &spec);
  EXPECT_EQ(spec.type, static_cast<u32>(SHARED_TCPIP));
  EXPECT_EQ(spec.serial_num, kSerial);
  EXPECT_EQ(spec.module, kDevice);
  EXPECT_EQ(spec.model, kModel);
  EXPECT_EQ(spec.ip_address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(spec.ip_port, port_);
  zsock_destroy(&inject);
}

constexpr int kCycles = 1000;

// Collects the record of the server whose port is wanted (other test
// processes may run servers of their own meanwhile).
struct Wanted {
  u16 port;
  std::vector<linkSpec> found;
};

bool TakeShared(const linkSpec* spec, bool* counted, void* ref) {
  auto* wanted = static_cast<Wanted*>(ref);
  if (spec->type >= SHARED_USB && spec->type <= SHARED_SERIAL && spec->ip_port == wanted->port) {
    wanted->found = {*spec};
    *counted = true;
  }
  return true;
}

TEST_F(Sharing, LocalServerIsFoundThroughTheBeaconAndReachable) {
  StartServer();
  Wanted wanted{port_, {}};
  EXPECT_TRUE(WaitUntil([&] {
    tDiscovery_Enumerate_tEtherModules(TakeShared, &wanted, 0);
    return !wanted.found.empty();
  }, std::chrono::milliseconds(15000)));
  ASSERT_EQ(wanted.found.size(), 1u);
  const linkSpec& spec = wanted.found[0];
  EXPECT_EQ(spec.type, static_cast<u32>(SHARED_TCPIP));
  EXPECT_EQ(spec.serial_num, kSerial);
  EXPECT_EQ(spec.module, kDevice);
  EXPECT_EQ(spec.model, kModel);
  EXPECT_EQ(spec.ip_address, htonl(INADDR_LOOPBACK));
  tLinkRef client = tLink_CreateClient(spec.ip_address, static_cast<u16>(spec.ip_port), 0);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(EchoRoundTrip(client, 2, 1), "");
  tLink_Destroy(&client);
}

struct Census {
  int fds;
  int threads;
  size_t entries;
};

Census Take() {
  return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), gv::RegistrySize()};
}

// Thread and descriptor counts settle once ended threads are reaped.
void ExpectBackTo(const Census& before) {
  EXPECT_TRUE(WaitUntil([&] {
    const Census now = Take();
    return now.fds == before.fds && now.threads == before.threads &&
           now.entries == before.entries;
  }, std::chrono::milliseconds(5000)))
      << "fds " << Take().fds << " vs " << before.fds << ", threads " << Take().threads << " vs "
      << before.threads << ", entries " << Take().entries << " vs " << before.entries;
}

TEST_F(Sharing, ManyCreateAndDestroyCyclesLeaveNothingBehind) {
  // Short read waits, so that each link stops within a few milliseconds
  // (GV_SHARING_DIVISOR shortens them further, down to 1 ms at 1000).
  const char* divisor = std::getenv("GV_SHARING_DIVISOR");
  gv::SetLinkTimeDivisor(divisor != nullptr ? static_cast<u32>(std::atoi(divisor)) : 100);
  const int cycles = std::getenv("GV_SHARING_CYCLES") ? std::atoi(std::getenv("GV_SHARING_CYCLES"))
                                                      : kCycles;
  // Warm up what lives for the whole process (ZeroMQ's context and threads).
  StartServer();
  tLink_Destroy(&server_);
  // ZeroMQ closes sockets in a thread of its own, shortly after they go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Census start = Take();
  for (int i = 0; i < cycles; ++i) {
    tLinkRef direct = DeviceLink();
    ASSERT_NE(direct, 0u) << "direct cycle " << i;
    tLink_Destroy(&direct);
  }
  ExpectBackTo(start);
  for (int i = 0; i < cycles; ++i) {
    tLinkRef link = DeviceLink();
    ASSERT_NE(link, 0u);
    u16 port = 0;
    u32 iface = 0;
    tLinkRef served = tLink_CreateServer(link, &port, &iface, 1);
    ASSERT_NE(served, 0u) << "server cycle " << i;
    tLink_Destroy(&served);
  }
  ExpectBackTo(start);
  StartServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Census withServer = Take();
  for (int i = 0; i < cycles; ++i) {
    tLinkRef client = Client();
    ASSERT_NE(client, 0u) << "client cycle " << i;
    tLink_Destroy(&client);
  }
  ExpectBackTo(withServer);
  tLink_Destroy(&server_);
  ExpectBackTo(start);
}

// ---- Bare ZeroMQ clients: what each one sends and receives.

void SendRaw(zsock_t* s, const Bytes& frame) {
  ASSERT_EQ(zmq_send(zsock_resolve(s), frame.data(), frame.size(), 0),
            static_cast<int>(frame.size()));
}

// The next frame the client receives within `timeoutMs`; empty with
// *got false when none came.
Bytes RecvRaw(zsock_t* s, int timeoutMs, bool* got) {
  zsock_set_rcvtimeo(s, timeoutMs);
  zframe_t* frame = zframe_recv(s);
  *got = frame != nullptr;
  Bytes bytes;
  if (frame != nullptr) bytes.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
  zframe_destroy(&frame);
  return bytes;
}

Bytes EchoFrame(u8 client, u8 sequence) {
  return {kDevice, 3, gvsim::device::kEchoCommand, client, sequence};
}

Bytes EchoAnswer(u8 client, u8 sequence) {
  const Bytes request = {gvsim::device::kEchoCommand, client, sequence};
  Bytes answer = {kDevice, 4, gvsim::device::kEchoCommand, client, sequence};
  answer.push_back(gvsim::device::EchoTag(request));
  return answer;
}

size_t CountReceived(const DeviceCore& core, const std::function<bool(const Bytes&)>& which) {
  size_t n = 0;
  for (const Bytes& frame : core.received()) n += which(frame) ? 1 : 0;
  return n;
}

// A client's frames to the route address reach the device without an answer
// expected; only the route command itself is dropped.
TEST_F(Sharing, RouteAddressFramesOtherThanTheRouteCommandReachTheDevice) {
  StartServer();
  zsock_t* raw = RawClient();
  const u32 before = core_->route_frames();
  SendRaw(raw, {0xAF, 1, 1});
  SendRaw(raw, {0xAF, 2, 7, 8});
  SendRaw(raw, {0xAF, 3, 7, 8, 9});
  // The next request of the same client goes at once: nothing waits for an
  // answer to the frames before it.
  SendRaw(raw, EchoFrame(1, 1));
  bool got = false;
  EXPECT_EQ(RecvRaw(raw, 3000, &got), EchoAnswer(1, 1));
  EXPECT_TRUE(got);
  EXPECT_TRUE(core_->WaitFor([&] { return core_->route_frames() == before + 2; }, 3000))
      << core_->route_frames() - before;
  EXPECT_EQ(core_->route_frames(), before + 2);
  zsock_destroy(&raw);
}

// A 480,000-byte set through the server reaches the device whole, as it does
// on a direct link; one past the server's bound is refused whole with an
// error answer, and none of its chunks reaches the device.
TEST_F(Sharing, LongSetArrivesWholeOrIsRefusedWhole) {
  StartServer();
  tLinkRef client = Client();
  ASSERT_NE(client, 0u);
  constexpr u32 kChunks = 20000;
  for (u32 i = 0; i < kChunks; ++i) {
    const bool more = i + 1 < kChunks;
    ASSERT_EQ(Put(client, SetChunk(static_cast<u8>(i & 0x7F), more)), tErrNone) << i;
  }
  tPacket* done = tLink_AwaitPacket(client, 120000);  // 20000 chunks on a loaded machine
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(DataOf(done), (Bytes{gvsim::device::kSystemEntity, 0xCB, 0}));
  tPacket_Destroy(&done);
  EXPECT_EQ(model_->stats().setsCompleted, 1u);
  EXPECT_EQ(model_->stats().lastSetChunks, kChunks);
  tLink_Destroy(&client);

  const auto isSetChunk = [](const Bytes& f) {
    return f.size() > 3 && f[2] == gvsim::device::kSystemEntity && f[3] == gvsim::device::kSetBytes;
  };
  const size_t chunksBefore = CountReceived(*core_, isSetChunk);
  zsock_t* raw = RawClient();
  const size_t tooMany = gv::sharing::kMaxSetChunks + 200;
  for (size_t i = 0; i < tooMany; ++i) {
    Bytes frame = {kDevice, 28};
    const Bytes chunk = SetChunk(static_cast<u8>(i & 0x7F), true);
    frame.insert(frame.end(), chunk.begin(), chunk.end());
    SendRaw(raw, frame);
  }
  SendRaw(raw, {kDevice, 5, gvsim::device::kSystemEntity, gvsim::device::kSetBytes, 0x20, 9,
                static_cast<u8>(tooMany & 0x7F)});
  bool got = false;
  const Bytes answer = RecvRaw(raw, 30000, &got);
  ASSERT_TRUE(got);
  EXPECT_EQ(answer, (Bytes{kDevice, 4, gvsim::device::kSystemEntity, 0xCB, 0x80, tErrSize}));
  // The client is served on, and nothing of the refused set reached the device.
  SendRaw(raw, EchoFrame(2, 1));
  EXPECT_EQ(RecvRaw(raw, 3000, &got), EchoAnswer(2, 1));
  EXPECT_EQ(CountReceived(*core_, isSetChunk), chunksBefore);
  EXPECT_EQ(model_->stats().setsCompleted, 1u);
  zsock_destroy(&raw);
}

// Clients that send requests to a module that never answers and go cost an
// honest client at most one of the server's waits: their waiting requests go
// with them.
TEST_F(Sharing, GhostClientsCostAnHonestClientAtMostOneWait) {
  constexpr u8 kSilent = 0x04;
  core_->SetHandler([h = model_->Handler()](const Bytes& frame) -> std::vector<Bytes> {
    if (!frame.empty() && frame[0] == kSilent) return {};
    return h(frame);
  });
  StartServer();
  constexpr int kGhosts = 60;
  constexpr int kEach = 8;
  std::vector<zsock_t*> ghosts;
  for (int g = 0; g < kGhosts; ++g) {
    zsock_t* ghost = RawClient();
    zsock_set_linger(ghost, 2000);  // what it sent goes out before it closes
    for (int n = 0; n < kEach; ++n) {
      const u8 option = static_cast<u8>(0x40 | ((g + n) & 0x3F));
      SendRaw(ghost, {kSilent, 3, gvsim::device::kSystemEntity, option, 0x20});
    }
    ghosts.push_back(ghost);
  }
  const auto silent = [](const Bytes& f) { return !f.empty() && f[0] == kSilent; };
  // The server has their requests: as many as it runs at once are on the device.
  ASSERT_TRUE(core_->WaitFor([&] { return CountReceived(*core_, silent) >= 32; }, 10000));
  for (zsock_t*& ghost : ghosts) zsock_destroy(&ghost);
  zsock_t* honest = RawClient();
  for (u8 n = 0; n < 5; ++n) {
    SendRaw(honest, EchoFrame(3, n));
    bool got = false;
    ASSERT_EQ(RecvRaw(honest, 20000, &got), EchoAnswer(3, n)) << int(n);
  }
  // The honest client waited for the requests already on the device at most
  // (one wait of the server's), never for the ghosts' queued ones: at most a
  // second round of them went out before the server saw the ghosts go.
  EXPECT_GT(gv::tServer_GetCounters(Server()).abandoned, 0u);
  EXPECT_LE(CountReceived(*core_, silent), 64u);
  zsock_destroy(&honest);
}

// Requests waiting at the server have a bound across all clients, beside
// each client's own.
TEST_F(Sharing, WaitingRequestsAreBoundedAcrossClients) {
  constexpr u8 kSilent = 0x04;
  core_->SetHandler([h = model_->Handler()](const Bytes& frame) -> std::vector<Bytes> {
    if (!frame.empty() && frame[0] == kSilent) return {};
    return h(frame);
  });
  StartServer();
  constexpr int kClients = 160;
  constexpr int kEach = 8;  // each client's own bound: none of these is refused by it
  std::vector<zsock_t*> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(RawClient());
    for (int n = 0; n < kEach; ++n) {
      SendRaw(clients.back(), {kSilent, 3, gvsim::device::kSystemEntity, 0x48, static_cast<u8>(n)});
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return gv::tServer_GetCounters(Server()).refused > 0; },
                        std::chrono::milliseconds(10000)));
  for (zsock_t*& client : clients) zsock_destroy(&client);
}

// At the connection cap the connection idle the longest gives way: a new
// client is served beside 300 connections that never greet or never ask.
TEST_F(Sharing, NewClientIsServedBesideThreeHundredIdleConnections) {
  StartServer();
  constexpr int kIdle = 300;
  struct Case {
    const char* name;
    bool greet;  // ZeroMQ clients that finish the greeting, or bare TCP connects
  };
  for (const Case& c : {Case{"silent TCP connects", false}, Case{"idle ZeroMQ clients", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    std::vector<zsock_t*> dealers;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kIdle; ++i) {
      if (c.greet) {
        dealers.push_back(RawClient());
      } else {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        fds.push_back(fd);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return gv::tServer_GetCounters(Server()).cutConnections > 0; },
                          std::chrono::milliseconds(10000)));
    zsock_t* client = RawClient();
    SendRaw(client, EchoFrame(4, 1));
    bool got = false;
    EXPECT_EQ(RecvRaw(client, 5000, &got), EchoAnswer(4, 1));
    EXPECT_TRUE(got);
    zsock_destroy(&client);
    for (int fd : fds) close(fd);
    for (zsock_t*& dealer : dealers) zsock_destroy(&dealer);
    ASSERT_TRUE(WaitUntil([&] { return gv::tServer_GetCounters(Server()).connections <= 2; },
                          std::chrono::milliseconds(10000)))
        << gv::tServer_GetCounters(Server()).connections;
  }
}

// No answer reaches a client that did not ask: not through a one-byte request
// (which any option of its command answers) beside requests with an option,
// and not through a request of another client that asks the same as a
// request whose answer came too late.
TEST_F(Sharing, NoAnswerReachesAClientThatDidNotAsk) {
  // The device never answers a one-byte request.
  core_->SetHandler([h = model_->Handler()](const Bytes& frame) -> std::vector<Bytes> {
    if (frame.size() == 3 && frame[0] == kDevice) return {};
    return h(frame);
  });
  StartServer();
  const Bytes getModel = {kDevice, 3, gvsim::device::kSystemEntity, gvsim::device::kGetModel, 0x20};
  const Bytes modelAnswer = {kDevice, 4, gvsim::device::kSystemEntity, gvsim::device::kGetModel, 0,
                             kModel};
  {
    SCOPED_TRACE("one-byte request");
    zsock_t* a = RawClient();
    zsock_t* b = RawClient();
    const size_t seen = core_->received_count();
    SendRaw(a, {kDevice, 1, gvsim::device::kSystemEntity});
    ASSERT_TRUE(core_->WaitFor([&] { return core_->received_count() > seen; }, 3000));
    // B asks again after each wait of its own, as a client does, until the
    // answer that A's request would take is free again.
    bool got = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < end) {
      SendRaw(b, getModel);
      const Bytes atB = RecvRaw(b, 2500, &got);
      if (got) {
        EXPECT_EQ(atB, modelAnswer);
      }
    }
    EXPECT_TRUE(got);
    const Bytes stray = RecvRaw(a, 300, &got);
    EXPECT_FALSE(got) << "the one-byte request took an answer of " << stray.size() << " bytes";
    zsock_destroy(&a);
    zsock_destroy(&b);
  }
  {
    SCOPED_TRACE("an answer later than the server waits");
    core_->SetReplyDelay(2500);
    zsock_t* a = RawClient();
    zsock_t* b = RawClient();
    const u64 unanswered = gv::tServer_GetCounters(Server()).unanswered;
    SendRaw(a, EchoFrame(0xA, 1));
    ASSERT_TRUE(WaitUntil([&] { return gv::tServer_GetCounters(Server()).unanswered > unanswered; },
                          std::chrono::milliseconds(10000)));
    SendRaw(b, EchoFrame(0xB, 1));
    // B gets its own answer or none; A's came too late for A and is nobody's.
    bool got = false;
    const Bytes atB = RecvRaw(b, 3500, &got);
    if (got) {
      EXPECT_EQ(atB, EchoAnswer(0xB, 1));
    }
    const Bytes atA = RecvRaw(a, 300, &got);
    if (got) {
      EXPECT_EQ(atA, EchoAnswer(0xA, 1));
    }
    core_->SetReplyDelay(0);
    zsock_destroy(&a);
    zsock_destroy(&b);
  }
}

// A client's sync frames are answered beside a full queue of its requests;
// when the device drops, its request already on the device link is told at
// once, not at the end of the server's wait.
TEST_F(Sharing, SyncFramesAndADroppedDevice) {
  constexpr u8 kSilent = 0x04;
  core_->SetHandler([h = model_->Handler()](const Bytes& frame) -> std::vector<Bytes> {
    if (!frame.empty() && frame[0] == kSilent) return {};
    return h(frame);
  });
  StartServer();
  zsock_t* raw = RawClient();
  for (u8 n = 0; n < 12; ++n) SendRaw(raw, {kSilent, 3, gvsim::device::kSystemEntity, 0x48, n});
  const auto silent = [](const Bytes& f) { return !f.empty() && f[0] == kSilent; };
  ASSERT_TRUE(core_->WaitFor([&] { return CountReceived(*core_, silent) >= 1; }, 3000));
  SendRaw(raw, {0xAD, 0});
  bool got = false;
  EXPECT_EQ(RecvRaw(raw, 1500, &got), (Bytes{kDevice, 0}));
  EXPECT_TRUE(got);
  // The device goes while a request waits on its link.
  const auto dropped = std::chrono::steady_clock::now();
  device_.reset();
  const Bytes told = RecvRaw(raw, 5000, &got);
  ASSERT_TRUE(got);
  EXPECT_TRUE(told.empty()) << told.size();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::milliseconds(1500));
  zsock_destroy(&raw);
}

}  // namespace

// Frames of a client whose connection ended may still wait at the server
// when the next client connects on the same descriptor, and come after that
// client's first frame: they never cost it its requests.
TEST_F(Sharing, LateFramesOfAClientThatLeftCostTheNextClientNothing) {
  StartServer();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    zsock_t* gone = RawClient();
    zsock_set_linger(gone, 2000);
    zsock_set_sndhwm(gone, 0);
    for (int n = 0; n < 2000; ++n) SendRaw(gone, EchoFrame(9, static_cast<u8>(n)));
    zsock_destroy(&gone);
    zsock_t* next = RawClient();
    SendRaw(next, EchoFrame(3, static_cast<u8>(round)));
    bool got = false;
    const Bytes answer = RecvRaw(next, 10000, &got);
    zsock_destroy(&next);
    ASSERT_EQ(answer, EchoAnswer(3, static_cast<u8>(round)));
  }
}

// A server of the same device started again on the same address and port: the
// old client's connection ended with the old server, so its link reports a
// connection error (it never takes a new connection unasked); made anew, it
// is served by the new server.
TEST_F(Sharing, AClientWhoseServerRestartedOnItsPortIsServedAgainOnceReset) {
  StartServer();
  gvsim::TcpRelay relay(port_);  // the address and port the client knows
  ASSERT_TRUE(relay.ok());
  tLinkRef client = tLink_CreateClient(htonl(INADDR_LOOPBACK), relay.port(), 0);
  ASSERT_NE(client, 0u);
  ASSERT_EQ(EchoRoundTrip(client, 6, 1), "");
  tLink_Destroy(&server_);  // the server's end, as when its process ends
  StartServer();            // the device served again, on a port of its own
  relay.SetTarget(port_);
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(client) != linkStatusRunning; },
                        std::chrono::milliseconds(30000)));
  EXPECT_NE(EchoRoundTrip(client, 6, 2), "");
  ASSERT_EQ(tLink_Reset(client), tErrNone);
  EXPECT_TRUE(WaitUntil([&] { return tLink_GetStatus(client) == linkStatusRunning; },
                        std::chrono::milliseconds(30000)));
  EXPECT_EQ(EchoRoundTrip(client, 6, 3), "");
  tLink_Destroy(&client);
}
