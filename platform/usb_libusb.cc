// The production USB backend: the family's kernel device when one is there,
// otherwise the device's interface through libusb-1.0. Also the process-wide
// choice of backend.

#include <libusb.h>
#include <stdio.h>

#include <memory>
#include <mutex>

#include "platform/usb_backend.h"

namespace gv {
namespace {

// The one place where libusb's codes become tErr.
tErr MapLibusbError(int code) {
  // LIBUSB_ERROR_NO_DEVICE and LIBUSB_ERROR_NOT_FOUND both become tErrNotFound, and any code not
  // listed becomes tErrIO. Each caller narrows the result further for its own operation.
  switch (code) {
    case LIBUSB_SUCCESS:
      return tErrNone;
    case LIBUSB_ERROR_TIMEOUT:
      return tErrTimeout;
    case LIBUSB_ERROR_BUSY:
      return tErrBusy;
    case LIBUSB_ERROR_ACCESS:
      return tErrPermission;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return tErrNotFound;
    case LIBUSB_ERROR_NO_MEM:
      return tErrMemory;
    case LIBUSB_ERROR_INTERRUPTED:
      return tErrCancel;
    default:
      return tErrIO;
  }
}

// The libusb context, shared by the backend and every connection it opened.
class LibusbContext {
 public:
  LibusbContext() {
    // A failed libusb_init leaves context_ null, which get() reports, and the destructor exits
    // only a context that was made.
    if (libusb_init(&context_) != LIBUSB_SUCCESS) context_ = nullptr;
  }
  ~LibusbContext() {
    if (context_ != nullptr) libusb_exit(context_);
  }
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;
  libusb_context* get() const { return context_; }

 private:
  libusb_context* context_ = nullptr;
};

// Where the family's interface sits in a device's active configuration.
struct InterfaceLayout {
  // number stays -1 and each endpoint 0 until FindInterface fills them. 0 can mean "no pipe"
  // because a bulk endpoint's address is never 0, which is the control pipe.
  int number = -1;
  u8 in_endpoint = 0;
  u8 out_endpoint = 0;
  u16 in_packet = 0;
  u16 out_packet = 0;
};

bool IsFamilyDevice(const libusb_device_descriptor& descriptor) {
  // The product id must have a zero high byte: 0x0012 passes, 0x0112 does not.
  return descriptor.idVendor == kUsbVendorId && (descriptor.idProduct & 0xFF00) == 0;
}

// Finds the family's interface and its bulk pipes; false when there is none.
bool FindInterface(libusb_device* device, InterfaceLayout* layout) {
  libusb_config_descriptor* config = nullptr;
  // Falls back to the first configuration when the active one cannot be read, for instance on an
  // unconfigured device.
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
      libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
    return false;
  }
  bool found = false;
  // Stops at the first interface whose alternate setting 0 has the family's class, subclass and
  // protocol. Other alternate settings are not examined.
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = interface.altsetting[0];
    if (setting.bInterfaceClass != kUsbInterfaceClass ||
        setting.bInterfaceSubClass != kUsbInterfaceSubclass ||
        setting.bInterfaceProtocol != kUsbInterfaceProtocol) {
      continue;
    }
    found = true;
    layout->number = setting.bInterfaceNumber;
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      // Bits 0 to 10 of wMaxPacketSize hold the packet size, and the bits above count extra
      // transactions per microframe. For example, 0x0200 gives 512.
      const u16 packet = static_cast<u16>(endpoint.wMaxPacketSize & 0x7FF);
      if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
        // Only the first bulk IN and the first bulk OUT endpoint of the interface are kept.
        if (layout->in_endpoint == 0) {
          layout->in_endpoint = endpoint.bEndpointAddress;
          layout->in_packet = packet;
        }
      } else if (layout->out_endpoint == 0) {
        layout->out_endpoint = endpoint.bEndpointAddress;
        layout->out_packet = packet;
      }
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

// Reads `device`'s descriptor into *descriptor and its family interface into
// *layout; false when the device is not the family's or has no such interface.
bool DescribeFamilyDevice(libusb_device* device, libusb_device_descriptor* descriptor,
                          InterfaceLayout* layout) {
  // Short-circuits: the configuration is read only for a device whose descriptor already matched
  // the vendor and product rule.
  return libusb_get_device_descriptor(device, descriptor) == LIBUSB_SUCCESS && IsFamilyDevice(*descriptor) &&
         FindInterface(device, layout);
}

// The device's serial string in *text (empty when it cannot be read); true
// when it is a serial number, stored in *serial.
bool ReadSerial(libusb_device_handle* handle, const libusb_device_descriptor& descriptor,
                std::string* text, u32* serial) {
  text->clear();
  if (descriptor.iSerialNumber == 0) return false;
  // One byte is kept back from libusb so the buffer always ends in a zero. A length <= 0 means an
  // error or an empty string, and text stays empty.
  unsigned char buffer[128] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, buffer,
                                                        sizeof buffer - 1);
  if (length <= 0) return false;
  text->assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  return ParseUsbSerial(*text, serial);
}

class LibusbConnection final : public UsbConnection {
 public:
  LibusbConnection(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle,
                   const InterfaceLayout& layout)
      : context_(std::move(context)), handle_(handle), layout_(layout) {}
  ~LibusbConnection() override {
    // Releasing the interface claimed in Claim before closing gives back any kernel driver that
    // auto-detach removed.
    libusb_release_interface(handle_, layout_.number);
    libusb_close(handle_);
  }
  LibusbConnection(const LibusbConnection&) = delete;
  LibusbConnection& operator=(const LibusbConnection&) = delete;

  u32 InPacketSize() const override { return layout_.in_packet; }
  u32 OutPacketSize() const override { return layout_.out_packet; }

  tErr BulkRead(u8* buffer, u32 size, u32* received, u32 timeout_ms) override {
    int transferred = 0;
    // A timeout of 0 is raised to 1 ms because libusb reads 0 as no limit.
    const int code = libusb_bulk_transfer(handle_, layout_.in_endpoint, buffer, static_cast<int>(size),
                                          &transferred, timeout_ms == 0 ? 1 : timeout_ms);
    *received = transferred > 0 ? static_cast<u32>(transferred) : 0;
    // A stalled IN pipe is cleared at once and reported like a timeout, so the reader simply tries
    // again.
    if (code == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(handle_, layout_.in_endpoint);
      return tErrNotReady;
    }
    const tErr error = MapLibusbError(code);
    // A timeout keeps the bytes already moved in *received. An interrupted transfer gives
    // tErrCancel, and every other failure, including a missing device, gives tErrIO.
    if (error == tErrTimeout) return tErrNotReady;
    if (error == tErrNone || error == tErrCancel) return error;
    return tErrIO;  // the device is gone or failed
  }

  tErr BulkWrite(const u8* buffer, u32 size, u32* sent, u32 timeout_ms) override {
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    const int code = libusb_bulk_transfer(handle_, layout_.out_endpoint, const_cast<u8*>(buffer),
                                          static_cast<int>(size), &transferred,
                                          timeout_ms == 0 ? 1 : timeout_ms);
    *sent = transferred > 0 ? static_cast<u32>(transferred) : 0;
    // A stall on OUT is cleared and reported as a timeout, with *sent counting what went before
    // it.
    if (code == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(handle_, layout_.out_endpoint);
      return tErrTimeout;
    }
    const tErr error = MapLibusbError(code);
    // Unlike in BulkRead, an interrupted write is counted as tErrIO.
    if (error == tErrNone || error == tErrTimeout) return error;
    return tErrIO;
  }

  tErr Reset() override {
    // Both pipes are cleared before either result is checked, so a failure on IN does not leave
    // OUT halted.
    const int in = libusb_clear_halt(handle_, layout_.in_endpoint);
    const int out = libusb_clear_halt(handle_, layout_.out_endpoint);
    return in == LIBUSB_SUCCESS && out == LIBUSB_SUCCESS ? tErrNone : tErrIO;
  }

 private:
  // Holding the context keeps libusb_exit from running while this handle is open, even after the
  // backend drops its own reference. Members are destroyed after the destructor body, so the
  // handle is closed first.
  const std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* const handle_;
  const InterfaceLayout layout_;
};

class SystemUsbBackend final : public UsbBackend {
 public:
  explicit SystemUsbBackend(std::string kernel_dir) : kernel_dir_(std::move(kernel_dir)) {}

  tErr Enumerate(std::vector<UsbDeviceInfo>* devices) override {
    std::shared_ptr<LibusbContext> context = Context();
    // With no libusb context there is no bus: the list is left as it was and the call still
    // succeeds.
    if (context == nullptr) return tErrNone;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->get(), &list);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      InterfaceLayout layout;
      if (!DescribeFamilyDevice(list[i], &descriptor, &layout)) continue;
      UsbDeviceInfo info;
      info.model = static_cast<u8>(descriptor.idProduct & 0xFF);
      libusb_device_handle* handle = nullptr;
      // A device that cannot be opened is still listed, with serial 0 and an empty serial_text.
      if (libusb_open(list[i], &handle) == LIBUSB_SUCCESS) {
        ReadSerial(handle, descriptor, &info.serial_text, &info.serial);
        libusb_close(handle);
      }
      devices->push_back(std::move(info));
    }
    // A negative count means no list was allocated and the loop did not run, so there is nothing
    // to free.
    if (count >= 0) libusb_free_device_list(list, 1);
    return tErrNone;
  }

  tErr Open(u32 serial, std::unique_ptr<UsbConnection>* connection) override {
    char name[32];
    // For example, serial 0x1A2B with the default directory gives /dev/gridvault.00001A2B.
    snprintf(name, sizeof name, "/gridvault.%08X", serial);
    const tErr kernel = OpenUsbKernelDevice(kernel_dir_ + name, connection);
    // Opened, or held by another program; any other failure tries the interface.
    if (kernel == tErrNone || kernel == tErrBusy) return kernel;
    return OpenThroughLibusb(serial, connection);
  }

 private:
  std::shared_ptr<LibusbContext> Context() {
    // The context is made on first use under mutex_. A failed libusb_init is not stored, so the
    // next call tries again. The returned copy keeps the context alive for the caller.
    std::lock_guard guard(mutex_);
    if (!context_) {
      auto made = std::make_shared<LibusbContext>();
      if (made->get() == nullptr) return nullptr;  // no USB here; try again next time
      context_ = std::move(made);
    }
    return context_;
  }

  tErr OpenThroughLibusb(u32 serial, std::unique_ptr<UsbConnection>* connection) {
    std::shared_ptr<LibusbContext> context = Context();
    if (context == nullptr) return tErrNotFound;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->get(), &list);
    // A device list that cannot be read counts as no such device.
    if (count < 0) return tErrNotFound;
    tErr result = tErrNotFound;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      InterfaceLayout layout;
      if (!DescribeFamilyDevice(list[i], &descriptor, &layout)) continue;
      libusb_device_handle* handle = nullptr;
      const int opened = libusb_open(list[i], &handle);
      if (opened != LIBUSB_SUCCESS) {
        // A device that cannot be opened cannot be asked for its serial
        // number; remember why in case no other device matches.
        const tErr error = MapLibusbError(opened);
        // A busy or refused device is remembered, so a search that matches nothing reports why it
        // could not look. A later match still overrides it.
        if (error == tErrBusy || error == tErrPermission) result = error;
        continue;
      }
      std::string text;
      u32 found = 0;
      // Devices without a readable or parseable serial are closed and skipped. Only an exact match
      // is claimed, and the search stops there whatever Claim returns.
      if (!ReadSerial(handle, descriptor, &text, &found) || found != serial) {
        libusb_close(handle);
        continue;
      }
      result = Claim(context, handle, layout, connection);
      break;
    }
    // An open handle keeps its own reference to its device, so unreferencing the list here does
    // not affect a handle passed on to a LibusbConnection.
    libusb_free_device_list(list, 1);
    return result;
  }

  static tErr Claim(const std::shared_ptr<LibusbContext>& context, libusb_device_handle* handle,
                    const InterfaceLayout& layout, std::unique_ptr<UsbConnection>* connection) {
    // With auto-detach, a kernel driver bound to the interface is detached on claim and attached
    // again on release.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    const int claimed = libusb_claim_interface(handle, layout.number);
    if (claimed != LIBUSB_SUCCESS) {
      libusb_close(handle);
      const tErr error = MapLibusbError(claimed);
      // Claim failures other than busy or a vanished device, such as refused access, become
      // tErrInitialization.
      return error == tErrBusy || error == tErrNotFound ? error : tErrInitialization;
    }
    // An interface lacking either bulk pipe, or reporting a zero packet size, cannot carry the
    // stream. Clearing both halts here is the pipe reset done on opening.
    if (layout.in_endpoint == 0 || layout.out_endpoint == 0 || layout.in_packet == 0 ||
        layout.out_packet == 0 || libusb_clear_halt(handle, layout.in_endpoint) != LIBUSB_SUCCESS ||
        libusb_clear_halt(handle, layout.out_endpoint) != LIBUSB_SUCCESS) {
      libusb_release_interface(handle, layout.number);
      libusb_close(handle);
      return tErrInitialization;
    }
    *connection = std::make_unique<LibusbConnection>(context, handle, layout);
    return tErrNone;
  }

  const std::string kernel_dir_;
  std::mutex mutex_;
  std::shared_ptr<LibusbContext> context_;  // guarded by mutex_
};

std::mutex g_backend_mutex;
std::shared_ptr<UsbBackend> g_test_backend;    // guarded by g_backend_mutex
std::shared_ptr<UsbBackend> g_system_backend;  // guarded by g_backend_mutex

}  // namespace

std::shared_ptr<UsbBackend> MakeSystemUsbBackend(const std::string& kernel_dir) {
  return std::make_shared<SystemUsbBackend>(kernel_dir);
}

bool ParseUsbSerial(const std::string& text, u32* serial) {
  static constexpr char kDecimalPrefix[] = "RIZEV";
  static constexpr char kDecimalSuffix[] = ".A";
  constexpr size_t kPrefix = sizeof kDecimalPrefix - 1;
  constexpr size_t kSuffix = sizeof kDecimalSuffix - 1;
  // The decimal form needs at least one digit between prefix and suffix. Text like RIZEV.A is too
  // short for this branch, falls through to the hexadecimal reading and fails there on R.
  if (text.size() > kPrefix + kSuffix && text.compare(0, kPrefix, kDecimalPrefix) == 0 &&
      text.compare(text.size() - kSuffix, kSuffix, kDecimalSuffix) == 0) {
    const std::string digits = text.substr(kPrefix, text.size() - kPrefix - kSuffix);
    // Ten digits at most always fit a u64, so the 32-bit check can follow the loop:
    // RIZEV4294967295.A gives 0xFFFFFFFF, and RIZEV4294967296.A is refused.
    if (digits.size() > 10) return false;
    u64 value = 0;
    for (const char ch : digits) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + static_cast<u64>(ch - '0');
    }
    if (value > 0xFFFFFFFFu) return false;
    *serial = static_cast<u32>(value);
    return true;
  }
  // Eight hexadecimal digits at most, so the shifts never lose bits. Case does not matter: 1a2B
  // gives 0x1A2B.
  if (text.empty() || text.size() > 8) return false;
  u32 value = 0;
  for (const char ch : text) {
    u32 nibble;
    if (ch >= '0' && ch <= '9') {
      nibble = static_cast<u32>(ch - '0');
    } else if (ch >= 'A' && ch <= 'F') {
      nibble = static_cast<u32>(ch - 'A' + 10);
    } else if (ch >= 'a' && ch <= 'f') {
      nibble = static_cast<u32>(ch - 'a' + 10);
    } else {
      return false;
    }
    value = (value << 4) | nibble;
  }
  *serial = value;
  return true;
}

std::shared_ptr<UsbBackend> GetUsbBackend() {
  std::lock_guard guard(g_backend_mutex);
  // A test backend, when set, takes precedence. The system backend is made once and then shared by
  // every caller.
  if (g_test_backend) return g_test_backend;
  if (!g_system_backend) g_system_backend = MakeSystemUsbBackend();
  return g_system_backend;
}

void SetUsbBackendForTesting(std::shared_ptr<UsbBackend> backend) {
  std::lock_guard guard(g_backend_mutex);
  // Storing null makes GetUsbBackend return the system backend again.
  g_test_backend = std::move(backend);
}

}  // namespace gv
