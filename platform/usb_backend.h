// USB access for the SDK: finding the family's devices and moving bulk
// transfers to and from one of them. The SDK reaches USB only through the
// backend installed here: libusb-1.0 (and the kernel device
// "/dev/gridvault.%08X") in production, a fake that tests install.
#ifndef GRIDVAULT_PLATFORM_USB_BACKEND_H
#define GRIDVAULT_PLATFORM_USB_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

namespace gv {

// The family's USB identity: vendor 0x3C5A, product 0x00MM (MM the model),
// and the interface of class 0xFF, subclass 0x88, protocol 0x10.
inline constexpr u16 kUsbVendorId = 0x3C5A;
inline constexpr u8 kUsbInterfaceClass = 0xFF;
inline constexpr u8 kUsbInterfaceSubclass = 0x88;
inline constexpr u8 kUsbInterfaceProtocol = 0x10;

// One present device of the family.
struct UsbDeviceInfo {
  u32 serial = 0;           // the serial string read as hexadecimal; 0 when unreadable or not a number
  u8 model = 0;             // the low byte of the product id
  std::string serial_text;  // the serial string as the device gave it
};

// An opened device: its interface claimed and its bulk pipes ready. One thread
// may read while another writes; Reset and destruction must not overlap a
// transfer. Destruction cancels and releases everything.
class UsbConnection {
 public:
  virtual ~UsbConnection() = default;

  // Size of one IN transfer the stream asks for (the IN pipe's packet size).
  virtual u32 InPacketSize() const = 0;
  // Largest chunk the stream writes in one transfer (the OUT pipe's packet size).
  virtual u32 OutPacketSize() const = 0;

  // One IN transfer of at most `size` bytes, waiting at most `timeout_ms`.
  // tErrNone with `*received` bytes (0 for a zero-length packet);
  // tErrNotReady when the time passed: the transfer was cancelled, and bytes
  // that arrived before the cancel took effect are in `*received` all the
  // same; tErrCancel when the transfer was aborted; tErrIO when the device is
  // gone or failed.
  virtual tErr BulkRead(u8* buffer, u32 size, u32* received, u32 timeout_ms) = 0;

  // One OUT transfer of `size` bytes, waiting at most `timeout_ms`.
  // tErrNone when all went (`*sent` == size); tErrTimeout when the time ran
  // out, with `*sent` the bytes that went before it did; tErrIO when the
  // device is gone or failed.
  virtual tErr BulkWrite(const u8* buffer, u32 size, u32* sent, u32 timeout_ms) = 0;

  // Clears a halt on both bulk pipes (the pipe reset done when opening, and
  // after a stall). tErrNone or tErrIO.
  virtual tErr Reset() = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;

  // Appends every present device of the family that has the interface to
  // `*devices`, once per device (a composite device once). No bus, no
  // permission or no device is not an error: the list stays as it was.
  // Callable from any thread.
  virtual tErr Enumerate(std::vector<UsbDeviceInfo>* devices) = 0;

  // Opens the device whose serial number is `serial`. tErrNone and
  // `*connection` set; tErrNotFound when no such device is present (no bus
  // included); tErrBusy when another program holds it; tErrPermission when it
  // may not be opened; tErrInitialization when its interface or pipes cannot
  // be set up. Callable from any thread.
  virtual tErr Open(u32 serial, std::unique_ptr<UsbConnection>* connection) = 0;
};

// The backend the SDK uses: the one a test installed, else the production
// one (made on first use). Callable from any thread.
std::shared_ptr<UsbBackend> GetUsbBackend();

// Installs `backend` for every later GetUsbBackend; null puts the production
// backend back. For tests only. Callable from any thread; connections already
// open keep the backend that made them.
void SetUsbBackendForTesting(std::shared_ptr<UsbBackend> backend);

// Makes the production backend: the kernel device "<kernel_dir>/gridvault.%08X"
// first, then libusb-1.0. Tests pass a directory of their own.
std::shared_ptr<UsbBackend> MakeSystemUsbBackend(const std::string& kernel_dir = "/dev");

// Reads a device's serial string: 1 to 8 hexadecimal digits and nothing else,
// or "RIZEV" + 1 to 10 decimal digits + ".A" (a value that fits 32 bits).
// False (and *serial untouched) for any other text. Pure.
bool ParseUsbSerial(const std::string& text, u32* serial);

// Opens the kernel device file at `path` (a character device of the family's
// driver, "/dev/gridvault.%08X"), exclusively. tErrNotFound when there is no
// such file; tErrBusy when it is held or access is refused; tErrIO for other
// failures. Its transfers are plain reads and writes of at most 512 bytes.
tErr OpenUsbKernelDevice(const std::string& path, std::unique_ptr<UsbConnection>* connection);

}  // namespace gv

#endif
