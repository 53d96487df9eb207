// Serial ports of the Linux layer (termios). errno never leaves this layer:
// every failure of the port is tErrIO.
#ifndef GRIDVAULT_PLATFORM_SERIAL_PORT_H
#define GRIDVAULT_PLATFORM_SERIAL_PORT_H

#include <memory>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"
#include "platform/fd_wait.h"

namespace gv::platform {

// Line settings of an opened port. `baud` must be one of 2400, 4800, 9600,
// 19200, 38400, 57600, 115200, 230400.
struct SerialSettings {
  u32 baud = 9600;
  bool odd_parity = false;      // odd parity, checked on input; else none
  bool seven_data_bits = false; // else 8
  bool two_stop_bits = false;   // else 1
};

// One open terminal device in raw mode, held exclusively. One thread may read
// while another writes; Close and destruction must not overlap other calls.
class SerialPort {
 public:
  // Closes the port (restoring its settings) if Close was not called.
  virtual ~SerialPort() = default;

  // Takes up to `size` bytes that have arrived, waiting at most `timeout_ms`
  // (0: not at all; kWaitForever: no limit) for the first. tErrNone with
  // *got > 0; tErrNotReady when nothing arrived in time or a descriptor of
  // `cancel` was signalled; tErrIO when the port failed or hung up (the peer
  // is gone).
  virtual tErr Read(u8* buffer, u32 size, u32 timeout_ms, u32* got,
                    const WaitCancel& cancel = WaitCancel{}) = 0;

  // Sends all `count` bytes, continuing short writes, within `timeout_ms`.
  // tErrNone; tErrTimeout when they could not all be sent in time (the line
  // does not drain); tErrCancel when `cancel` was signalled first; tErrIO
  // when the port failed.
  virtual tErr Write(const u8* buffer, u32 count, u32 timeout_ms,
                     const WaitCancel& cancel = WaitCancel{}) = 0;

  // Waits (bounded by the line time of what is queued plus a margin) until
  // the bytes written have left the port, puts back the settings the port
  // had before opening, gives up the hold this handle took and closes it.
  // tErrIO when the settings could not be put back (the port is closed all
  // the same). Later calls do nothing and return tErrNone.
  virtual tErr Close() = 0;
};

// Opens the terminal device `path` (O_RDWR | O_NOCTTY | O_CLOEXEC,
// non-blocking), refuses anything that is not a terminal and a port that
// another handle holds (an flock, which also stops root, beside TIOCEXCL),
// saves its settings and sets raw mode (cfmakeraw) at `settings`, without
// XON/XOFF, with CLOCAL | CREAD; hardware flow control stays as it was. The
// settings are read back: a speed, size, parity, stop bits or raw mode that
// the driver did not take is a failure. tErrNone with *port set; tErrParam
// for a baud rate not in the list; tErrIO for any other failure (nothing is
// left open, held or changed then).
tErr OpenSerialPort(const char* path, const SerialSettings& settings,
                    std::unique_ptr<SerialPort>* port);

}  // namespace gv::platform

#endif
