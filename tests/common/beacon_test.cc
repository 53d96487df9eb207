// The beacon actor: its commands and messages, on loopback and across a veth
// pair, and that it talks to czmq's zbeacon both ways with the payload bare.
// Every test runs inside network namespaces of its own.
#include "common/beacon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include "gridvault/tDiscovery.h"
#include "tests/sim/beacon_peer.h"
#include "tests/sim/netns.h"
#include "tests/sim/run_alone.h"

namespace {

using gvsim::beacon::BeaconPeer;
using gvsim::beacon::Bytes;
using gvsim::beacon::Heard;
using gvsim::beacon::PeerOptions;
using gvsim::netns::Namespace;
using gvsim::netns::VethPair;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::function<bool(const Heard&)> Payload(const Bytes& payload, const std::string& sender = "") {
  return [=](const Heard& h) { return h.payload == payload && (sender.empty() || h.sender == sender); };
}

// Starts a beacon on `iface` (under the interface lock) and configures it.
zactor_t* StartBeacon(const char* iface, std::string* hostname) {
  EXPECT_TRUE(zBeaconInterface_backupSetAndLock(iface));
  zactor_t* beacon = zactor_new(gv::beaconActor, nullptr);
  zBeaconInterface_restoreAndUnlock();
  zsock_set_rcvtimeo(beacon, 2000);
  zsock_send(beacon, "si", "CONFIGURE", 8585);
  char* text = zstr_recv(beacon);
  *hostname = text != nullptr ? text : "(no answer)";
  zstr_free(&text);
  return beacon;
}

TEST(BeaconTest, ConfigureAnswersTheBeaconsOwnAddress) {
  if (!gvsim::RunsAloneHere()) return;
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net.a().Run([&] {
    struct Case {
      const char* iface;
      std::string hostname;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {VethPair::kAddressA, VethPair::kAddressA},
        {"", VethPair::kAddressA},           // the first listed interface
        {"198.51.100.77", ""},               // no such interface here
    };
    for (const Case& c : cases) {
      std::string hostname;
      zactor_t* beacon = StartBeacon(c.iface, &hostname);
      EXPECT_EQ(c.hostname, hostname) << '"' << c.iface << '"';
      zactor_destroy(&beacon);
    }
  }));
}

TEST(BeaconTest, PublishSubscribeSilenceOnLoopback) {
  if (!gvsim::RunsAloneHere()) return;
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.Run([&] {
    std::string hostname;
    zactor_t* speaker = StartBeacon("127.0.0.1", &hostname);
    ASSERT_EQ("127.0.0.1", hostname);
    PeerOptions options;
    options.actor = gv::beaconActor;
    options.subscribe = Text("hel");
    BeaconPeer listener(options);
    ASSERT_EQ("127.0.0.1", listener.hostname());
    options.subscribe = Text("xyz");
    BeaconPeer other(options);

    // The speaker hears itself neither with a matching filter nor without one.
    zsock_send(speaker, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    zsock_send(speaker, "sbi", "PUBLISH", "hello", static_cast<size_t>(5), 50);
    EXPECT_TRUE(listener.WaitHeard(Payload(Text("hello"), "127.0.0.1"), 3000));
    zsock_set_rcvtimeo(speaker, 300);
    zmsg_t* echo = zmsg_recv(speaker);
    EXPECT_EQ(nullptr, echo);
    zmsg_destroy(&echo);

    zstr_sendx(speaker, "SILENCE", nullptr);
    zclock_sleep(200);  // one in flight may still arrive
    const size_t after_silence = listener.heard().size();
    zclock_sleep(300);
    EXPECT_EQ(after_silence, listener.heard().size());
    EXPECT_TRUE(other.heard().empty());

    // A payload above 255 bytes is refused; 255 bytes go.
    Bytes big = Text("hel");
    big.resize(256, 'x');
    zsock_send(speaker, "sbi", "PUBLISH", big.data(), big.size(), 50);
    Bytes largest = Text("hel");
    largest.resize(255, 'x');
    zsock_send(speaker, "sbi", "PUBLISH", largest.data(), largest.size(), 50);
    EXPECT_TRUE(listener.WaitHeard(Payload(largest), 3000));
    for (const Heard& h : listener.heard()) EXPECT_NE(256u, h.payload.size());
    zactor_destroy(&speaker);
  }));
}

// Our beacon and czmq's zbeacon on two hosts: each hears the other's payload
// bare, from the other's address.
TEST(BeaconTest, TalksToCzmqBeaconAcrossVeth) {
  if (!gvsim::RunsAloneHere()) return;
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  linkSpec spec{};
  spec.type = SHARED_TCPIP;
  spec.serial_num = 0x40F5849A;
  spec.ip_address = VethPair::AddressB();
  spec.ip_port = 40001;
  const Bytes record = gvsim::beacon::RecordBytes(spec);

  std::unique_ptr<BeaconPeer> ours;
  std::unique_ptr<BeaconPeer> theirs;
  ASSERT_TRUE(net.a().Run([&] {
    PeerOptions options;
    options.actor = gv::beaconActor;
    options.iface = VethPair::kAddressA;
    options.publish = gvsim::beacon::kFinderText;
    options.publish_when_asked = false;
    options.subscribe = Bytes();
    ours = std::make_unique<BeaconPeer>(options);
  }));
  ASSERT_TRUE(net.b().Run([&] {
    PeerOptions options;
    options.actor = zbeacon;
    options.iface = net.link_b();
    options.publish = record;
    theirs = std::make_unique<BeaconPeer>(options);
  }));
  ASSERT_EQ(VethPair::kAddressA, ours->hostname());
  ASSERT_EQ(VethPair::kAddressB, theirs->hostname());
  // zbeacon hears our finder text and answers with its record, which we hear.
  EXPECT_TRUE(theirs->WaitHeard(Payload(gvsim::beacon::kFinderText, VethPair::kAddressA), 5000));
  EXPECT_TRUE(ours->WaitHeard(Payload(record, VethPair::kAddressB), 5000));
  // And the finder reports the record zbeacon publishes.
  struct Found {
    std::vector<linkSpec> specs;
  } found;
  u8 count = 0;
  ASSERT_TRUE(net.a().Run([&] {
    count = tDiscovery_Enumerate_tEtherModules(
        [](const linkSpec* s, bool* counted, void* ref) {
          static_cast<Found*>(ref)->specs.push_back(*s);
          *counted = true;
          return true;
        },
        &found, VethPair::AddressA());
  }));
  EXPECT_EQ(1, count);
  ASSERT_EQ(1u, found.specs.size());
  EXPECT_EQ(0, std::memcmp(&spec, &found.specs[0], sizeof spec));
  theirs.reset();
  ours.reset();
}

}  // namespace
