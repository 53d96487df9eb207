/*
 * Runs a test peer on the discovery beacon. The constructor starts and configures a beacon actor
 * under the beacon-interface lock, then sets up its subscription and, if asked, immediate
 * publishing. It then starts a second actor, Loop, which polls the beacon and records every beacon
 * heard. heard_ and publishing_ are shared between Loop and callers under mutex_, and changed_
 * wakes WaitHeard after each new record. When publishing waits for a finder, Loop sends the
 * PUBLISH itself.
 */
#include "tests/sim/beacon_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/linkspec_codec.h"
#include "gridvault/tDiscovery.h"

namespace gvsim::beacon {

// Encodes the spec into a buffer of exactly gv::kLinkSpecBytes bytes.
Bytes RecordBytes(const linkSpec& spec) {
  Bytes out(gv::kLinkSpecBytes);
  gv::LinkSpecToBytes(spec, out.data());
  return out;
}

BeaconPeer::BeaconPeer(const PeerOptions& options) : options_(options) {
  // czmq's zbeacon reads the interface when it is configured, ours when it
  // starts: hold the lock over both.
  const std::string previous = zBeaconInterface_getAndLock();
  zsys_set_interface(options_.iface.c_str());
  beacon_ = zactor_new(options_.actor, nullptr);
  if (beacon_ != nullptr) {
    // Bounds the wait for the CONFIGURE answer to 2 s, so a beacon that cannot configure leaves
    // hostname_ empty instead of blocking.
    zsock_set_rcvtimeo(beacon_, 2000);
    zsock_send(beacon_, "si", "CONFIGURE", 8585);
    char* hostname = zstr_recv(beacon_);
    if (hostname != nullptr) hostname_ = hostname;
    zstr_free(&hostname);
  }
  // Puts back the interface setting the process had before, while the lock is still held.
  zsys_set_interface(previous.c_str());
  zBeaconInterface_unlock();
  // Without a beacon or its hostname no loop starts, so heard() stays empty and publishing() stays
  // false.
  if (beacon_ == nullptr || hostname_.empty()) return;
  if (options_.subscribe) {
    zsock_send(beacon_, "sb", "SUBSCRIBE", options_.subscribe->data(), options_.subscribe->size());
  }
  if (!options_.publish.empty() && !options_.publish_when_asked) {
    zsock_send(beacon_, "sbi", "PUBLISH", options_.publish.data(), options_.publish.size(), 100);
    publishing_ = true;
  }
  loop_ = zactor_new(Loop, this);
}

BeaconPeer::~BeaconPeer() {
  // Loop polls beacon_, so Loop must stop before the beacon is destroyed.
  zactor_destroy(&loop_);
  zactor_destroy(&beacon_);
}

std::vector<Heard> BeaconPeer::heard() const {
  std::lock_guard guard(mutex_);
  return heard_;
}

bool BeaconPeer::publishing() const {
  std::lock_guard guard(mutex_);
  return publishing_;
}

bool BeaconPeer::WaitHeard(const std::function<bool(const Heard&)>& match, u32 timeout_ms) const {
  std::unique_lock lock(mutex_);
  // Every record heard so far is checked, so a beacon heard before the call matches at once; false
  // once the timeout passes without a match.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Heard& h : heard_) {
      if (match(h)) return true;
    }
    return false;
  });
}

void BeaconPeer::Loop(zsock_t* pipe, void* arg) {
  auto* self = static_cast<BeaconPeer*>(arg);
  zpoller_t* poller = zpoller_new(pipe, self->beacon_, nullptr);
  // zactor_new waits for this signal before it returns.
  zsock_signal(pipe, 0);
  for (;;) {
    void* ready = zpoller_wait(poller, -1);
    if (ready == pipe || ready == nullptr) break;  // $TERM or the context ends
    zmsg_t* message = zmsg_recv(self->beacon_);
    if (message == nullptr) break;
    char* sender = zmsg_popstr(message);
    zframe_t* payload = zmsg_pop(message);
    Heard heard;
    heard.sender = sender != nullptr ? sender : "";
    if (payload != nullptr) heard.payload.assign(zframe_data(payload), zframe_data(payload) + zframe_size(payload));
    zstr_free(&sender);
    zframe_destroy(&payload);
    zmsg_destroy(&message);
    bool start = false;
    {
      std::lock_guard guard(self->mutex_);
      // Publishing starts at most once, and only for a payload that begins with the finder text;
      // longer payloads still match. The PUBLISH itself is sent after the lock is released.
      start = !self->publishing_ && !self->options_.publish.empty() && self->options_.publish_when_asked &&
              heard.payload.size() >= kFinderText.size() &&
              std::equal(kFinderText.begin(), kFinderText.end(), heard.payload.begin());
      if (start) self->publishing_ = true;
      self->heard_.push_back(std::move(heard));
    }
    self->changed_.notify_all();
    if (start) {
      zsock_send(self->beacon_, "sbi", "PUBLISH", self->options_.publish.data(), self->options_.publish.size(), 100);
    }
  }
  zpoller_destroy(&poller);
}

}  // namespace gvsim::beacon
