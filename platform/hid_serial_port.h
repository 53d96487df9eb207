// The serial port of the tool's serial download transport (termios). Kept
// apart from the SDK's serial stream because the tool reaches the SDK only
// through its exported interface. errno never leaves this file.
#ifndef GRIDVAULT_PLATFORM_HID_SERIAL_PORT_H
#define GRIDVAULT_PLATFORM_HID_SERIAL_PORT_H

#include <cstddef>
#include <memory>

#include "gridvault/gv_defs.h"

namespace gv::platform {

// One open terminal device in raw 8N1 mode, held exclusively. Used by one
// thread at a time; destruction waits (bounded) until what was written has
// left the port, restores its former settings, gives up its hold and closes.
class SdpSerialPort {
 public:
  virtual ~SdpSerialPort() = default;
  // Waits at most `timeoutMs` for room and writes up to `count` bytes.
  // Returns the bytes written (0 when no room came in time), -1 when the port
  // failed or hung up.
  virtual long writeSome(const u8* data, size_t count, u32 timeoutMs) = 0;
  // Waits at most `timeoutMs` (0: not at all) for one byte. Returns 1 with
  // *byte set, 0 when none came in time, -1 when the port failed or hung up.
  virtual int readByte(u8* byte, u32 timeoutMs) = 0;
  // Waits at most `timeoutMs` until every byte written has left the port's
  // output queue. Returns true when it is empty.
  virtual bool waitSent(u32 timeoutMs) = 0;
  // Drops every byte received and not yet read.
  virtual void discardInput() = 0;
};

// Opens the terminal device `path` (O_RDWR | O_NOCTTY | O_CLOEXEC,
// non-blocking), refuses anything that is not a terminal and a port that
// another handle holds (an flock, which also stops root, beside TIOCEXCL),
// and sets raw mode at `baud` (2400..230400), 8 data bits, no parity, one
// stop bit, no flow control, CLOCAL | CREAD, read back to see that the driver
// took it. Returns null when any step fails (nothing is left open, held or
// changed then).
std::unique_ptr<SdpSerialPort> OpenSdpSerialPort(const char* path, u32 baud);

}  // namespace gv::platform

#endif
