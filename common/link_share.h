// Finding the sharing server that serves a device now, for a client link or
// a Link that reaches the device through a server that may have moved.
// Internal to the SDK.
#ifndef GRIDVAULT_COMMON_LINK_SHARE_H
#define GRIDVAULT_COMMON_LINK_SHARE_H

#include "gridvault/gv_defs.h"
#include "gridvault/tLinkSpec.h"

namespace gv {

// Whether `type` is a link through a sharing server (SHARED or one of the
// served device kinds).
inline bool IsSharedLinkType(u32 type) { return type >= SHARED && type <= SHARED_SERIAL; }

// Where a sharing server of the device with `serial` takes clients now, as a
// new shared connection finds one: a server of this process (the registry)
// first, else one that answers the discovery beacon on the interface that
// reaches `near` (an address a server of the device had; loopback or 0: this
// host only). `type` is the shared type the device is served as (SHARED_USB,
// SHARED_TCPIP, SHARED_SERIAL; SHARED: any of them). True with *address,
// *port and *device (the gv::DeviceName the server names) set; false when
// no server of the device was found. Takes up to the beacon finder's listening
// time; any thread but a link's own.
bool LocateSharedDevice(u32 serial, u32 type, u32 near, u32* address, u16* port, u64* device);

}  // namespace gv

#endif
