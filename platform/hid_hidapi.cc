// The hidapi (hidraw) backend of HidBackend.
#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/hid_backend.h"

namespace gv::platform {
namespace {

// Owns one handle from hid_open_path and closes it on destruction. read and write pass straight
// through, so their results are hidapi's own.
class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* device) : device_(device) {}
  ~HidapiDevice() override { hid_close(device_); }

  int write(const u8* data, size_t length) override { return hid_write(device_, data, length); }

  int read(u8* data, size_t size, int timeoutMs) override {
    return hid_read_timeout(device_, data, size, timeoutMs);
  }

 private:
  hid_device* device_;
};

class HidapiBackend final : public HidBackend {
 public:
  // Any nonzero result of hid_init, whatever its value, becomes -1.
  int init() override { return hid_init() == 0 ? 0 : -1; }
  void exit() override { hid_exit(); }

  std::vector<std::string> enumerate(u16 vendorId, u16 productId) override {
    std::vector<std::string> paths;
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
      if (d->path == nullptr) continue;
      // A device listed once per usage of one interface is still one device.
      if (std::find(paths.begin(), paths.end(), d->path) == paths.end()) paths.emplace_back(d->path);
    }
    // The paths were copied into strings, so freeing the list here leaves the returned vector
    // intact.
    hid_free_enumeration(list);
    return paths;
  }

  std::unique_ptr<HidDevice> open(const std::string& path) override {
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) return nullptr;
    // Allocation failure returns null instead of throwing, and the handle is closed here because
    // no wrapper exists yet to close it.
    auto* wrapped = new (std::nothrow) HidapiDevice(device);
    if (wrapped == nullptr) {
      hid_close(device);
      return nullptr;
    }
    return std::unique_ptr<HidDevice>(wrapped);
  }
};

HidapiBackend g_hidapi;
// Null means the hidapi backend is current. The release store paired with the acquire load makes a
// backend built on one thread fully visible to another thread that reads the pointer.
std::atomic<HidBackend*> g_override{nullptr};

}  // namespace

HidBackend& CurrentHidBackend() {
  HidBackend* installed = g_override.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_hidapi;
}

void SetHidBackendForTesting(HidBackend* backend) {
  g_override.store(backend, std::memory_order_release);
}

}  // namespace gv::platform
