// Finding devices: USB through the USB backend, TCP devices by UDP multicast,
// shared devices through the discovery beacon; the host's interfaces; the
// process-wide beacon interface; multicast sockets for other programs.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/discovery_internal.h"
#include "common/discovery_wire.h"
#include "common/sdk_trace.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "platform/usb_backend.h"

namespace gv {
namespace {

// New serials beyond this many are dropped, but entries already kept still take later models.
constexpr size_t kMaxUsbDevices = 128;
constexpr u32 kMaxInterfaces = 50;
// Per-run cap on distinct devices from UDP or beacon discovery; once reached, further replies are
// ignored.
constexpr size_t kMaxFound = 1024;
// Publish interval in milliseconds handed to the beacon with PUBLISH.
constexpr int kBeaconIntervalMs = 100;
// How long the finder waits for the beacon's answer to CONFIGURE.
constexpr int kBeaconConfigureWaitMs = 2000;

// Only the low byte is tested, so every address whose low byte is 127 counts as loopback, whatever
// its other bytes.
bool IsLoopback(u32 address) { return (address & 0xFF) == 127; }

// Saturates rather than wrapping to 0: 254 becomes 255, and 255 stays 255.
u8 Counted(u8 count) { return count == 0xFF ? count : static_cast<u8>(count + 1); }

// ---- beacon interface state: built on first use, never destroyed, so it
// outlives every static object that could still use it at exit.
std::mutex& BeaconLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::string& BeaconBackup() {
  static auto* backup = [] {
    auto* text = new std::string;
    text->reserve(100);
    return text;
  }();
  return *backup;
}

// Empty text and "*" are accepted besides dotted IPv4; anything else is refused before the lock is
// taken.
bool ValidBeaconInterface(const char* iface) {
  if (iface == nullptr) return false;
  if (iface[0] == '\0' || std::strcmp(iface, "*") == 0) return true;
  u32 address = 0;
  return platform::ParseIpv4(iface, &address);
}

const char* CurrentBeaconInterface() {
  QuietCzmq();
  // A null from czmq becomes "", so callers can assign the result to a std::string.
  const char* iface = zsys_interface();
  return iface != nullptr ? iface : "";
}

// ---- USB

u8 EnumerateUsbDevices(tDiscoveryCallback callback, void* ref) {
  std::vector<UsbDeviceInfo> devices;
  GetUsbBackend()->Enumerate(&devices);
  struct Entry {
    u32 serial;
    u8 model;
  };
  std::vector<Entry> table;
  for (const UsbDeviceInfo& device : devices) {
    // Read as the USB stream reads it, so every device reported can be opened.
    u32 serial = 0;
    // Devices whose serial text does not parse are left out.
    if (!ParseUsbSerial(device.serial_text, &serial)) continue;
    auto same = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.serial == serial; });
    // A repeated serial keeps its first position and takes the later device's model, so each
    // serial is reported once.
    if (same != table.end()) {
      same->model = device.model;
    } else if (table.size() < kMaxUsbDevices) {
      table.push_back({serial, device.model});
    }
  }
  u8 count = 0;
  for (const Entry& entry : table) {
    linkSpec spec{};
    spec.type = USB;
    spec.serial_num = entry.serial;
    spec.model = entry.model;
    spec.ip_address = entry.serial;
    bool counted = false;
    // The callback decides both whether this device counts and whether to go on; the device on
    // which it stops is still counted if flagged.
    const bool go_on = callback(&spec, &counted, ref);
    if (counted) count = Counted(count);
    if (!go_on) break;
  }
  return count;
}

// ---- UDP multicast

// Sends one discovery request through `interface` (0: the kernel's choice).
bool SendUdpRequest(u32 interface) {
  platform::UdpOptions options;
  options.multicast_interface = interface;
  std::unique_ptr<platform::UdpSocket> socket;
  // A new socket is opened per request and closed on return; callers add up only successful sends.
  if (platform::OpenUdp(options, &socket) != tErrNone) return false;
  u8 request[kUdpDiscoveryMessageBytes];
  BuildUdpDiscoveryRequest(request);
  return socket->SendTo(kUdpDiscoveryGroup, kUdpDiscoveryRequestPort, request, sizeof request) == tErrNone;
}

// ---- beacon finder

u8 RunBeaconFinder(const char* iface, bool local_only, tDiscoveryCallback callback, void* ref,
                   const BeaconFinderOptions& options) {
  // The beacon takes its interface when it starts; the lock covers only that,
  // so callbacks run without it and a server may start its beacon meanwhile.
  if (!zBeaconInterface_backupSetAndLock(iface)) return 0;
  // The actor is created while the lock holds the requested interface; the restore then puts the
  // previous interface back for other users.
  zactor_t* beacon = zactor_new(options.actor, nullptr);
  zBeaconInterface_restoreAndUnlock();
  // A failed actor returns 0 with the interface already restored.
  if (beacon == nullptr) return 0;

  zsock_set_rcvtimeo(beacon, kBeaconConfigureWaitMs);
  zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
  char* hostname = zstr_recv(beacon);
  u32 own_address = 0;
  // Without a non-empty hostname the beacon is destroyed unused and 0 is returned.
  const bool configured = hostname != nullptr && hostname[0] != '\0';
  // If the hostname is not IPv4, own_address stays 0, and a local-only run then accepts only
  // loopback senders.
  if (configured) platform::ParseIpv4(hostname, &own_address);
  SdkTrace(0x01, "beacon finder: host %s, local only %d\n", hostname != nullptr ? hostname : "(none)",
           local_only ? 1 : 0);
  zstr_free(&hostname);

  u8 count = 0;
  if (configured) {
    zsock_send(beacon, "sbi", "PUBLISH", kBeaconDiscoveryText, kBeaconDiscoveryTextBytes, kBeaconIntervalMs);
    // An empty filter subscribes to every beacon, including this run's own publication.
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    std::vector<linkSpec> found;
    const u64 deadline = platform::MonotonicMilliseconds() + options.listen_ms;
    bool go_on = true;
    // One deadline for the whole run: beacons of any kind cost only the time
    // they take, never a try.
    while (go_on) {
      // Recomputed each pass, so each wait shrinks; a null message from a timeout loops back to
      // check the deadline.
      const int left = platform::MillisecondsUntil(deadline);
      if (left <= 0) break;
      zsock_set_rcvtimeo(beacon, left);
      zmsg_t* message = zmsg_recv(beacon);
      if (message == nullptr) continue;
      char* sender = zmsg_popstr(message);
      zframe_t* payload = zmsg_pop(message);
      linkSpec spec{};
      u32 from = 0;
      bool take = sender != nullptr && payload != nullptr && platform::ParseIpv4(sender, &from) &&
                  ParseBeaconRecord(zframe_data(payload), zframe_size(payload), &spec);
      // This host only: judged by where the beacon came from, not by what it says.
      if (take && local_only && !IsLoopback(from) && !(own_address != 0 && from == own_address)) take = false;
      // Repeats of a device already reported, and anything past the cap, are dropped without a
      // callback.
      if (take && (found.size() >= kMaxFound ||
                   std::any_of(found.begin(), found.end(),
                               [&](const linkSpec& seen) { return SameDiscoveredDevice(seen, spec); }))) {
        take = false;
      }
      // Message parts are freed before the callback, so skipped messages leak nothing.
      zstr_free(&sender);
      zframe_destroy(&payload);
      zmsg_destroy(&message);
      if (!take) continue;
      // Recorded before the callback so a later repeat of this beacon is dropped.
      found.push_back(spec);
      bool counted = false;
      go_on = callback(&spec, &counted, ref);
      if (counted) count = Counted(count);
    }
    // Publishing and subscribing are stopped only in the configured case, where they were started.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
  return count;
}

// ---- find functions

struct FindState {
  // Receives a copy of the matching device.
  linkSpec* spec;
  bool any;  // the first device with a serial number other than 0
  // The wanted serial, used only when `any` is false.
  u32 serial;
};

// The first match is copied out, flagged as counted and stops the enumeration, so the enumeration
// returns 1 when found and 0 otherwise.
bool FindCallback(const linkSpec* spec, bool* counted, void* ref) {
  auto* state = static_cast<FindState*>(ref);
  const bool match = state->any ? spec->serial_num != 0 : spec->serial_num == state->serial;
  if (!match) return true;
  *state->spec = *spec;
  *counted = true;
  return false;
}

// When the enumeration counts no device, the spec is handed to tLinkSpec_Destroy before being
// returned.
linkSpec* Find(linkType type, bool any, u32 serial, u32 interfaceAddress) {
  linkSpec* spec = tLinkSpec_Create(type);
  if (spec == nullptr) return nullptr;
  if (!any) spec->serial_num = serial;
  FindState state{spec, any, serial};
  if (tDiscovery_EnumerateModules(type, FindCallback, &state, interfaceAddress) == 0) {
    tLinkSpec_Destroy(&spec);
  }
  return spec;
}

}  // namespace

// call_once makes the handler change happen once even when several threads arrive together.
void QuietCzmq() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}

u8 EnumerateUdpDevices(tDiscoveryCallback callback, void* ref, u32 interfaceAddress,
                       const UdpDiscoveryTiming& timing) {
  // Both 0 and loopback mean: listen on every address and send one request through each usable
  // interface.
  const bool every_interface = interfaceAddress == 0 || interfaceAddress == kLoopbackAddress;
  platform::UdpOptions options;
  options.bind = true;
  options.bind_address = every_interface ? 0 : interfaceAddress;
  options.bind_port = kUdpDiscoveryReplyPort;
  options.reuse_address = true;
  std::unique_ptr<platform::UdpSocket> receiver;
  if (platform::OpenUdp(options, &receiver) != tErrNone) {
    SdkTrace(0x01, "udp discovery: cannot listen on port %u\n", kUdpDiscoveryReplyPort);
    return 0;
  }
  u32 requests = 0;
  if (!every_interface) {
    requests += SendUdpRequest(interfaceAddress) ? 1 : 0;
  } else {
    std::vector<platform::Ipv4Interface> interfaces;
    if (platform::ListIpv4Interfaces(&interfaces) == tErrNone) {
      for (const platform::Ipv4Interface& interface : interfaces) {
        // Interfaces with no address, loopback ones and those that are down get no request.
        if (interface.address == 0 || interface.address == kLoopbackAddress || !interface.up) continue;
        requests += SendUdpRequest(interface.address) ? 1 : 0;
      }
    } else {
      // If interfaces cannot be listed, one request goes out through the kernel's choice.
      requests += SendUdpRequest(0) ? 1 : 0;
    }
  }
  // When no request went out, there is nothing to wait for and 0 is returned at once.
  if (requests == 0) return 0;

  const u64 start = platform::MonotonicMilliseconds();
  const u64 overall = start + timing.overall_ms;
  // Example with the defaults 2000 and 10000: new devices at 500 and 1800 ms end the run at 3800
  // ms; devices arriving steadily keep it going until 10000 ms.
  u64 quiet_until = start + timing.quiet_ms;
  std::vector<linkSpec> seen;
  u8 count = 0;
  for (;;) {
    const int left = platform::MillisecondsUntil(std::min(overall, quiet_until));
    if (left <= 0) break;
    u8 reply[64];
    u32 size = 0;
    u32 from = 0;
    // Any result but tErrNone ends the enumeration with the count so far.
    if (receiver->ReceiveFrom(reply, sizeof reply, &size, &from, nullptr, static_cast<u32>(left)) != tErrNone) {
      break;
    }
    linkSpec spec{};
    // Replies that do not parse neither reach the callback nor restart the quiet window.
    if (!ParseUdpDiscoveryReply(reply, size, from, &spec)) continue;
    if (seen.size() >= kMaxFound ||
        std::any_of(seen.begin(), seen.end(), [&](const linkSpec& s) { return SameDiscoveredDevice(s, spec); })) {
      continue;
    }
    seen.push_back(spec);
    // Only a new device restarts the quiet window; repeats do not.
    quiet_until = platform::MonotonicMilliseconds() + timing.quiet_ms;
    bool counted = false;
    const bool go_on = callback(&spec, &counted, ref);
    if (counted) count = Counted(count);
    if (!go_on) break;
  }
  return count;
}

u8 EnumerateBeaconDevices(tDiscoveryCallback callback, void* ref, u32 interfaceAddress,
                          const BeaconFinderOptions& options) {
  // Both 0 and loopback mean: listen on loopback and accept only beacons sent from this host.
  const bool local_only = interfaceAddress == 0 || interfaceAddress == kLoopbackAddress;
  u32 interfaces[kMaxInterfaces];
  const u32 listed = tDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  // The interface list only decides whether any interface exists; with none, a specific address
  // falls back to loopback with local_only false.
  if (!local_only && listed > 0) {
    // 22 is the smallest size ConvertIPv4Interface accepts.
    char text[22];
    if (tDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof text) == 0) return 0;
    return RunBeaconFinder(text, false, callback, ref, options);
  }
  return RunBeaconFinder("127.0.0.1", local_only, callback, ref, options);
}

}  // namespace gv

using gv::platform::UdpSocket;

// A multicast socket of tMulticast_*.
struct tMulticast {
  // Equals kMulticastCheck while the context is live and is zeroed on destroy, so a handle with a
  // cleared tag is refused.
  u32 check;
  std::unique_ptr<UdpSocket> socket;
  u32 group;
  u16 port;
  u32 interface;
  // Nonzero makes a send-only socket; zero makes a receive-only socket bound to `port`.
  u8 sender;
};

namespace {
constexpr u32 kMulticastCheck = 0xDEAD0CA5;

// Returns null for a null or untagged context; every tMulticast_* caller maps that to -2.
tMulticast* Multicast(tMulticast* context) {
  return context != nullptr && context->check == kMulticastCheck ? context : nullptr;
}
}  // namespace

extern "C" {

u8 tDiscovery_EnumerateModules(linkType type, tDiscoveryCallback callback, void* ref, u32 interfaceAddress) {
  if (callback == nullptr) return 0;
  // Every shared type goes through the beacon finder; unknown types and a null callback give 0.
  switch (type) {
    case USB:
      return gv::EnumerateUsbDevices(callback, ref);
    case TCPIP:
      return gv::EnumerateUdpDevices(callback, ref, interfaceAddress, gv::UdpDiscoveryTiming());
    case SHARED:
    case SHARED_USB:
    case SHARED_TCPIP:
    case SHARED_SERIAL:
      return tDiscovery_Enumerate_tEtherModules(callback, ref, interfaceAddress);
    default:
      return 0;
  }
}

u8 tDiscovery_Enumerate_tEtherModules(tDiscoveryCallback callback, void* ref, u32 interfaceAddress) {
  if (callback == nullptr) return 0;
  return gv::EnumerateBeaconDevices(callback, ref, interfaceAddress, gv::BeaconFinderOptions());
}

linkSpec* tDiscovery_FindFirstModule(linkType type, u32 interfaceAddress) {
  return gv::Find(type, true, 0, interfaceAddress);
}

linkSpec* tDiscovery_FindModule(linkType type, u32 serial, u32 interfaceAddress) {
  return gv::Find(type, false, serial, interfaceAddress);
}

u32 tDiscovery_GetIPv4Interfaces(u32* addresses, u32 max) {
  if (addresses == nullptr) return 0;
  gv::QuietCzmq();
  ziflist_t* list = ziflist_new();
  if (list == nullptr) return 0;
  u32 count = 0;
  // Stops at `max` addresses; czmq entries whose address does not parse are skipped, so max 0
  // gives 0.
  for (const char* name = ziflist_first(list); name != nullptr && count < max; name = ziflist_next(list)) {
    u32 address = 0;
    const char* text = ziflist_address(list);
    if (text != nullptr && gv::platform::ParseIpv4(text, &address)) addresses[count++] = address;
  }
  ziflist_destroy(&list);
  return count;
}

u32 tDiscovery_ConvertIPv4Interface(u32 address, char* text, u32 size) {
  if (text == nullptr || size < 22) return 0;
  // Zeroing first keeps the copied text terminated; the return is its length, or 0 on failure.
  std::memset(text, 0, size);
  const std::string dotted = gv::platform::Ipv4Text(address);
  if (dotted.empty() || dotted.size() >= size) return 0;
  std::memcpy(text, dotted.data(), dotted.size());
  return static_cast<u32>(dotted.size());
}

tMulticast* tMulticast_Create(u32 interfaceAddress, u32 groupAddress, u16 port, u8 sender) {
  const u32 interface =
      interfaceAddress == 0 || interfaceAddress == gv::kLoopbackAddress ? gv::kLoopbackAddress : interfaceAddress;
  gv::platform::UdpOptions options;
  options.bind = sender == 0;
  options.bind_port = port;
  options.join_group = groupAddress;
  options.multicast_interface = interface;
  // TTL 1 keeps datagrams on the local network, and loop 1 also delivers them to this host.
  options.multicast_ttl = 1;
  options.multicast_loop = 1;
  std::unique_ptr<UdpSocket> socket;
  if (gv::platform::OpenUdp(options, &socket) != tErrNone) return nullptr;
  // Returns null if the allocation fails.
  auto* context = new (std::nothrow) tMulticast{kMulticastCheck, std::move(socket), groupAddress, port, interface, sender};
  return context;
}

int tMulticast_Send(tMulticast* context, const char* data, int length) {
  tMulticast* c = Multicast(context);
  if (c == nullptr) return -2;
  if (c->sender == 0) return -3;
  if (data == nullptr || length < 0) return -1;
  // Returns -2 for a bad handle, -3 on a receive-only socket, -1 for bad arguments or a failed
  // send, and otherwise `length`.
  return c->socket->SendTo(c->group, c->port, reinterpret_cast<const u8*>(data), static_cast<u32>(length)) == tErrNone
             ? length
             : -1;
}

int tMulticast_Receive(tMulticast* context, char* buffer, int size) {
  tMulticast* c = Multicast(context);
  if (c == nullptr) return -2;
  if (c->sender != 0) return -3;
  if (buffer == nullptr || size <= 0) return -1;
  u32 received = 0;
  // Waits up to 1000 ms; a timeout or error returns -1.
  if (c->socket->ReceiveFrom(reinterpret_cast<u8*>(buffer), static_cast<u32>(size), &received, nullptr, nullptr,
                             1000) != tErrNone) {
    return -1;
  }
  return static_cast<int>(received);
}

int tMulticast_Destroy(tMulticast** context) {
  if (context == nullptr || Multicast(*context) == nullptr) return -2;
  (*context)->check = 0;
  delete *context;
  *context = nullptr;
  return 0;
}

// Returns false without locking for an invalid interface; after true the caller holds the lock and
// releases it with zBeaconInterface_unlock.
bool zBeaconInterface_setAndLock(const char* iface) {
  if (!gv::ValidBeaconInterface(iface)) return false;
  gv::QuietCzmq();
  gv::BeaconLock().lock();
  zsys_set_interface(iface);
  return true;
}

bool zBeaconInterface_backupSetAndLock(const char* iface) {
  if (!gv::ValidBeaconInterface(iface)) return false;
  gv::QuietCzmq();
  gv::BeaconLock().lock();
  // Saves the current interface so zBeaconInterface_restoreAndUnlock can put it back; the two
  // calls must be paired.
  gv::BeaconBackup() = gv::CurrentBeaconInterface();
  zsys_set_interface(iface);
  return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
  // Expects the lock to be held by this thread through zBeaconInterface_backupSetAndLock.
  zsys_set_interface(gv::BeaconBackup().c_str());
  gv::BeaconLock().unlock();
}

void zBeaconInterface_unlock(void) { gv::BeaconLock().unlock(); }

const char* zBeaconInterface_get(void) { return gv::CurrentBeaconInterface(); }

// Returns with the lock held; the caller must release it with zBeaconInterface_unlock.
const char* zBeaconInterface_getAndLock(void) {
  gv::BeaconLock().lock();
  return gv::CurrentBeaconInterface();
}

const char* zBeaconInterface_getBackup(void) { return gv::BeaconBackup().c_str(); }

const char* zBeaconInterface_getBackupAndLock(void) {
  gv::BeaconLock().lock();
  // The returned text stays valid only until the backup is next replaced, so it is read under the
  // lock this call takes.
  return gv::BeaconBackup().c_str();
}

}  // extern "C"
