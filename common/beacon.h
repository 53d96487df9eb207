// The discovery beacon as a czmq actor. It takes the same commands and sends
// the same messages as czmq's zbeacon, with the payload bare on the wire, so
// it talks to zbeacon peers; unlike zbeacon it also works on loopback.
//
// Commands (on the actor):
//   "CONFIGURE" port    sets up the UDP sockets; answers the beacon's own
//                       address text, "" when the interface was not found
//   "PUBLISH" data ms   sends `data` (at most 255 bytes) at once and then
//                       every `ms` milliseconds (0: 1000)
//   "SILENCE"           stops publishing
//   "SUBSCRIBE" filter  passes on every beacon that begins with `filter`
//                       (empty: every beacon), except its own
//   "UNSUBSCRIBE"       stops passing beacons on
// Messages (from the actor): [sender's IPv4 address text][payload] per beacon.
//
// Interface: the one zBeaconInterface_get() names when the actor starts
// (zactor_new), so start it while holding the beacon-interface lock. An
// IPv4 address of 127.0.0.0/8: the loopback, broadcasting to 127.255.255.255
// (this host only). "" : the first interface of tDiscovery_GetIPv4Interfaces.
// Another address or an interface name: that interface, broadcasting to its
// broadcast address. "*": every interface, broadcasting to 255.255.255.255.
// Beacons are heard on the address the beacon broadcasts to ("*": on every
// address). Several beacons of one host share the port.
#pragma once

#include <czmq.h>

namespace gv {

// Actor body: zactor_new(gv::beaconActor, nullptr).
void beaconActor(zsock_t* pipe, void* args);

}  // namespace gv
