// A peer on the discovery beacon, for tests: publishes a payload and/or
// records the beacons it hears, through a beacon actor of the caller's choice
// (gv::beaconActor, or czmq's zbeacon to check that the two talk). Made as a
// device-sharing server makes its beacon: the actor started (and configured)
// under the beacon-interface lock, subscribed to "GridVault2-Discovery", and
// publishing its record every 100 ms once it hears a finder. Create it
// inside the network namespace it should live in (netns.h).
#ifndef GVSIM_BEACON_PEER_H
#define GVSIM_BEACON_PEER_H

#include <czmq.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gridvault/tLinkSpec.h"

namespace gvsim::beacon {

using Bytes = std::vector<u8>;

// What finders publish.
inline const Bytes kFinderText = {'G', 'r', 'i', 'd', 'V', 'a', 'u', 'l', 't', '2',
                                  '-', 'D', 'i', 's', 'c', 'o', 'v', 'e', 'r', 'y'};

struct PeerOptions {
  zactor_fn* actor = nullptr;
  std::string iface = "127.0.0.1";  // an address, "", "*" or (zbeacon) an interface name
  Bytes publish;                    // empty: publishes nothing
  bool publish_when_asked = true;   // start publishing on hearing a finder (else at once)
  std::optional<Bytes> subscribe = kFinderText;  // nullopt: hears nothing
};

struct Heard {
  std::string sender;
  Bytes payload;
};

class BeaconPeer {
 public:
  explicit BeaconPeer(const PeerOptions& options);
  ~BeaconPeer();
  BeaconPeer(const BeaconPeer&) = delete;
  BeaconPeer& operator=(const BeaconPeer&) = delete;

  // The beacon's own address as its CONFIGURE answered it ("" on failure).
  const std::string& hostname() const { return hostname_; }
  std::vector<Heard> heard() const;
  bool publishing() const;
  // Waits until a beacon heard satisfies `match` or `timeout_ms` passed.
  bool WaitHeard(const std::function<bool(const Heard&)>& match, u32 timeout_ms) const;

 private:
  static void Loop(zsock_t* pipe, void* self);

  const PeerOptions options_;
  zactor_t* beacon_ = nullptr;
  zactor_t* loop_ = nullptr;
  std::string hostname_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Heard> heard_;
  bool publishing_ = false;
};

// The 128 bytes of a beacon record as a server publishes them.
Bytes RecordBytes(const linkSpec& spec);

}  // namespace gvsim::beacon

#endif
