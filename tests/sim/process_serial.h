// Serial numbers of simulated devices that no other process on this host
// uses. A sharing server announces its device's serial number on the
// host's loopback, and a reset of a client link (or a Module's reconnect)
// whose server is gone looks for the device's server by that number: with
// a number of its own, a test never takes the server of another test
// process running beside it.
#ifndef GRIDVAULT_TESTS_SIM_PROCESS_SERIAL_H
#define GRIDVAULT_TESTS_SIM_PROCESS_SERIAL_H

#include <unistd.h>

#include "gridvault/gv_defs.h"

namespace gvsim {

// The serial number of this process's device `tag` (0 to 255 tell apart the
// devices of one process): the top bit set, the process id (Linux keeps ids
// below 2^22) and the tag.
inline u32 ProcessSerial(u8 tag) {
  return 0x80000000u | (static_cast<u32>(::getpid()) & 0x3FFFFFu) << 8 | tag;
}

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_PROCESS_SERIAL_H
