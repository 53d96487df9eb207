// The discovery beacon as a czmq actor. It takes the same commands and sends
// the same messages as czmq's zbeacon ("CONFIGURE" port -> own address text;
// "PUBLISH" data interval; "SILENCE"; "SUBSCRIBE" filter; "UNSUBSCRIBE";
// received beacons as [sender address text][payload]) and binds to the
// interface named by zBeaconInterface_* when CONFIGURE arrives.
#pragma once

#include <czmq.h>

namespace gv {

// Actor body: zactor_new(gv::beaconActor, nullptr).
void beaconActor(zsock_t* pipe, void* args);

}  // namespace gv
