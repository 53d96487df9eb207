// USB HID access for the tool's boot-ROM recovery. The real backend drives
// hidapi (hidraw); tests install a fake that connects to a simulator in the
// same process. Nothing above this layer includes hidapi.h.
#ifndef GRIDVAULT_PLATFORM_HID_BACKEND_H
#define GRIDVAULT_PLATFORM_HID_BACKEND_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gridvault/gv_defs.h"

namespace gv::platform {

// One open HID device. Used by one thread at a time; destruction closes it.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Sends one output report: data[0] is the report id, `length` bytes in all
  // (sent as given: no padding). Returns the bytes written, or -1 on failure.
  virtual int write(const u8* data, size_t length) = 0;
  // Waits at most `timeoutMs` (0: not at all) for one input report and copies
  // up to `size` bytes of it, report id first. Returns the bytes copied, 0
  // when none came in time, -1 on failure.
  virtual int read(u8* data, size_t size, int timeoutMs) = 0;
};

// Opens devices. The process holds one current backend (see below).
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Prepares the library; returns 0 on success, -1 on failure. Balanced by exit().
  virtual int init() = 0;
  virtual void exit() = 0;
  // The paths of the devices present with these ids, one per device, in the
  // order the platform lists them; empty when there is none. Call between
  // init() and exit().
  virtual std::vector<std::string> enumerate(u16 vendorId, u16 productId) = 0;
  // Opens the device at `path` (from enumerate); null when it cannot be
  // opened.
  virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// Returns the current backend: the one installed by SetHidBackendForTesting,
// else the hidapi backend. Never null; not owned by the caller.
HidBackend& CurrentHidBackend();

// Installs `backend` (not owned; must outlive its use) as the current backend;
// null restores the hidapi backend. For tests only; call while no HID device
// is open.
void SetHidBackendForTesting(HidBackend* backend);

}  // namespace gv::platform

#endif
