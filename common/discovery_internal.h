// Discovery's enumerations with their timing and beacon as parameters, for the
// flat functions (which use the defaults) and for tests.
#ifndef GRIDVAULT_COMMON_DISCOVERY_INTERNAL_H
#define GRIDVAULT_COMMON_DISCOVERY_INTERNAL_H

#include <czmq.h>

#include "common/beacon.h"
#include "gridvault/tDiscovery.h"

namespace gv {

struct UdpDiscoveryTiming {
  u32 quiet_ms = 2000;     // the enumeration ends this long after the last new device
  u32 overall_ms = 10000;  // and at the latest this long after the requests went out
};

// UDP multicast discovery (tDiscovery_EnumerateModules with TCPIP).
u8 EnumerateUdpDevices(tDiscoveryCallback callback, void* ref, u32 interfaceAddress,
                       const UdpDiscoveryTiming& timing);

struct BeaconFinderOptions {
  zactor_fn* actor = beaconActor;  // the beacon the finder starts
  u32 listen_ms = 2200;            // how long the finder listens
};

// The beacon finder (tDiscovery_Enumerate_tEtherModules).
u8 EnumerateBeaconDevices(tDiscoveryCallback callback, void* ref, u32 interfaceAddress,
                          const BeaconFinderOptions& options);

// Switches czmq's own signal handling off before czmq starts, so SIGINT
// reaches the program. Callable from any thread, any number of times.
void QuietCzmq();

}  // namespace gv

#endif
