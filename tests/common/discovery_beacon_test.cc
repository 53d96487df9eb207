// Finding shared devices through the discovery beacon: a publisher made as a
// device-sharing server makes it (our beacon actor, its 128-byte record),
// heard on loopback (this host only) and across a veth pair; forged and
// unrelated beacons; the finder's own rules, against a scripted beacon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/beacon.h"
#include "common/discovery_internal.h"
#include "common/discovery_wire.h"
#include "gridvault/tDiscovery.h"
#include "tests/sim/beacon_peer.h"
#include "tests/sim/discovery_seen.h"
#include "tests/sim/netns.h"
#include "tests/sim/run_alone.h"

namespace {

using gvsim::beacon::BeaconPeer;
using gvsim::beacon::Bytes;
using gvsim::beacon::Heard;
using gvsim::beacon::PeerOptions;
using gvsim::beacon::RecordBytes;
using gvsim::discovery::Record;
using gvsim::discovery::Seen;
using gvsim::netns::Namespace;
using gvsim::netns::VethPair;
using Clock = std::chrono::steady_clock;

linkSpec Spec(u32 type, u32 serial, u32 address, u32 port) {
  linkSpec spec{};
  spec.type = type;
  spec.serial_num = serial;
  spec.module = 2;
  spec.model = 19;
  spec.ip_address = address;
  spec.ip_port = port;
  return spec;
}

std::unique_ptr<BeaconPeer> Publisher(const std::string& iface, const linkSpec& spec, bool when_asked = true) {
  PeerOptions options;
  options.actor = gv::beaconActor;
  options.iface = iface;
  options.publish = RecordBytes(spec);
  options.publish_when_asked = when_asked;
  if (!when_asked) options.subscribe.reset();
  return std::make_unique<BeaconPeer>(options);
}

// On loopback in a namespace of its own: a server's record is reported once,
// though it arrives every 100 ms; forged records of the direct link types and
// payloads of the wrong size are not.
TEST(DiscoveryBeaconTest, LoopbackServerFoundOnceForgeriesIgnored) {
  if (!gvsim::RunsAloneHere()) return;
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  const linkSpec server = Spec(SHARED_USB, 0x40F5849A, gv::kLoopbackAddress, 40000);
  Seen seen;
  u8 count = 0;
  ASSERT_TRUE(ns.Run([&] {
    auto publisher = Publisher("127.0.0.1", server);
    ASSERT_EQ("127.0.0.1", publisher->hostname());
    std::vector<std::unique_ptr<BeaconPeer>> forgers;
    for (const u32 type : {USB, TCPIP, SERIAL}) {
      forgers.push_back(Publisher("127.0.0.1", Spec(type, 0x100 + type, gv::kLoopbackAddress, 40000 + type), false));
    }
    Bytes short_record = RecordBytes(Spec(SHARED_TCPIP, 0x200, gv::kLoopbackAddress, 1));
    short_record.pop_back();
    PeerOptions junk;
    junk.actor = gv::beaconActor;
    junk.publish = short_record;
    junk.publish_when_asked = false;
    junk.subscribe.reset();
    BeaconPeer junk_peer(junk);

    count = tDiscovery_Enumerate_tEtherModules(Record, &seen, 0);
    EXPECT_TRUE(publisher->WaitHeard(
        [](const Heard& h) { return h.sender == "127.0.0.1" && h.payload == gvsim::beacon::kFinderText; }, 0));
  }));
  EXPECT_EQ(1, count);
  ASSERT_EQ(1u, seen.specs.size());
  EXPECT_EQ(0, std::memcmp(&server, &seen.specs[0], sizeof server));
}

// Across a veth pair: a server on the other host is found through the
// interface that reaches it, and not by a finder that looks at this host only.
TEST(DiscoveryBeaconTest, ServerOnAnotherHostFoundThroughItsInterfaceOnly) {
  if (!gvsim::RunsAloneHere()) return;
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  const linkSpec server = Spec(SHARED_TCPIP, 0x00C0FFEE, VethPair::AddressB(), 40001);
  std::unique_ptr<BeaconPeer> publisher;
  ASSERT_TRUE(net.b().Run([&] { publisher = Publisher(VethPair::kAddressB, server); }));
  ASSERT_EQ(VethPair::kAddressB, publisher->hostname());
  Seen remote;
  Seen local;
  u8 remote_count = 0;
  u8 local_count = 0;
  ASSERT_TRUE(net.a().Run([&] {
    // Both at once: the finders hold no lock while they listen.
    std::thread local_finder([&] { local_count = tDiscovery_Enumerate_tEtherModules(Record, &local, 0); });
    remote_count = tDiscovery_Enumerate_tEtherModules(Record, &remote, VethPair::AddressA());
    local_finder.join();
  }));
  EXPECT_EQ(1, remote_count);
  ASSERT_EQ(1u, remote.specs.size());
  EXPECT_EQ(0, std::memcmp(&server, &remote.specs[0], sizeof server));
  EXPECT_EQ(0, local_count);
  EXPECT_TRUE(local.specs.empty());
  publisher.reset();
}

// ---- the finder's rules against a beacon that plays a script

std::mutex g_script_mutex;
std::vector<std::pair<std::string, Bytes>> g_script;  // [sender, payload]; an empty sender sends the payload alone
const char* const kOwnAddress = "198.51.100.1";

// Answers CONFIGURE with kOwnAddress and, once subscribed, sends the script.
void ScriptedBeacon(zsock_t* pipe, void*) {
  zsock_signal(pipe, 0);
  for (;;) {
    zmsg_t* message = zmsg_recv(pipe);
    if (message == nullptr) return;
    char* command = zmsg_popstr(message);
    const std::string text = command != nullptr ? command : "";
    zstr_free(&command);
    zmsg_destroy(&message);
    if (text == "$TERM") return;
    if (text == "CONFIGURE") zstr_send(pipe, kOwnAddress);
    if (text != "SUBSCRIBE") continue;
    std::lock_guard guard(g_script_mutex);
    for (const auto& [sender, payload] : g_script) {
      zmsg_t* beacon = zmsg_new();
      if (!sender.empty()) zmsg_addstr(beacon, sender.c_str());
      zmsg_addmem(beacon, payload.data(), payload.size());
      zmsg_send(&beacon, pipe);
    }
  }
}

void SetScript(std::vector<std::pair<std::string, Bytes>> script) {
  std::lock_guard guard(g_script_mutex);
  g_script = std::move(script);
}

u8 FindScripted(Seen* seen, u32 interface, u32 listen_ms = 600) {
  gv::BeaconFinderOptions options;
  options.actor = ScriptedBeacon;
  options.listen_ms = listen_ms;
  return gv::EnumerateBeaconDevices(Record, seen, interface, options);
}

std::vector<u32> Serials(const Seen& seen) {
  std::vector<u32> serials;
  for (const linkSpec& spec : seen.specs) serials.push_back(spec.serial_num);
  return serials;
}

// This host only is judged by the beacon's real sender, not by the address
// its record claims.
TEST(DiscoveryBeaconTest, LocalOnlyJudgesTheSendersRealAddress) {
  SetScript({
      {"198.51.100.9", RecordBytes(Spec(SHARED_USB, 1, gv::kLoopbackAddress, 1))},  // claims loopback
      {"127.0.0.1", RecordBytes(Spec(SHARED_USB, 2, 0x0302010A, 2))},
      {kOwnAddress, RecordBytes(Spec(SHARED_USB, 3, 0x0302010A, 3))},
  });
  Seen local;
  EXPECT_EQ(2, FindScripted(&local, 0));
  EXPECT_EQ((std::vector<u32>{2, 3}), Serials(local));
  Seen everywhere;
  EXPECT_EQ(3, FindScripted(&everywhere, VethPair::AddressA()));
  EXPECT_EQ((std::vector<u32>{1, 2, 3}), Serials(everywhere));
}

// However many beacons of other kinds come first, a server's record that
// follows them is still heard, and each server once.
TEST(DiscoveryBeaconTest, UnrelatedBeaconsUseUpNoTries) {
  std::vector<std::pair<std::string, Bytes>> script;
  const Bytes good = RecordBytes(Spec(SHARED_SERIAL, 7, gv::kLoopbackAddress, 7));
  Bytes longer = good;
  longer.push_back(0);
  for (int i = 0; i < 20; ++i) {
    script.push_back({"127.0.0.1", gvsim::beacon::kFinderText});
    script.push_back({"127.0.0.1", Bytes(good.begin(), good.end() - 1)});
    script.push_back({"127.0.0.1", longer});
    for (const u32 type : {0u, 1u, 2u, 3u, 4u, 8u}) {
      script.push_back({"127.0.0.1", RecordBytes(Spec(type, 7, gv::kLoopbackAddress, 7))});
    }
    script.push_back({"not an address", good});
    script.push_back({"", good});  // no sender frame
  }
  script.push_back({"127.0.0.1", good});
  script.push_back({"127.0.0.1", good});
  SetScript(script);
  Seen seen;
  EXPECT_EQ(1, FindScripted(&seen, 0));
  EXPECT_EQ((std::vector<u32>{7}), Serials(seen));
}

// The beacon-interface lock is free while the callback runs, a callback that
// says stop ends the run at once, and the interface setting is put back.
TEST(DiscoveryBeaconTest, CallbackRunsWithoutTheInterfaceLockAndCanStop) {
  SetScript({{"127.0.0.1", RecordBytes(Spec(SHARED_USB, 1, gv::kLoopbackAddress, 1))},
             {"127.0.0.1", RecordBytes(Spec(SHARED_USB, 2, gv::kLoopbackAddress, 2))}});
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  Seen seen;
  seen.stop = true;
  bool lock_was_free = false;
  seen.during = [&] {
    auto other = std::async(std::launch::async, [] {
      zBeaconInterface_getAndLock();
      zBeaconInterface_unlock();
    });
    lock_was_free = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };
  const auto start = Clock::now();
  EXPECT_EQ(1, FindScripted(&seen, 0, 20000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(lock_was_free);
  EXPECT_EQ(1u, seen.specs.size());
  EXPECT_STREQ("*", zBeaconInterface_get());
}

}  // namespace
