/*
 * Finds devices for the discover command and reads each one through a short-lived Module.
 * discoverDevices enumerates one transport into records; readDevice then connects each device,
 * queries its build, version, addresses and name, and disconnects. discoverNetworkDevices locates
 * a router by serial and hands the connected router to scanRouterBus. That function probes even
 * I2C addresses and reads each answering module through the router. Both paths yield DeviceRecord
 * vectors for printDiscoveredDevices.
 */
#include "tool/discover_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "common/coding.h"
#include "gridvault/EntityClasses.h"
#include "gridvault/Link.h"
#include "gridvault/tDiscovery.h"
#include "gridvault/tStreamTransports.h"
#include "gridvault/tVersion.h"
#include "tool/debug_log.h"
#include "tool/printable_text.h"

using Tessaron::GridVault::I2CClass;
using Tessaron::GridVault::Link;
using Tessaron::GridVault::Module;
using Tessaron::GridVault::SystemClass;
using Tessaron::GridVault::tEtherConfig;

namespace {

constexpr u8 kInfoCommand = 73;
constexpr u8 kInfoBuild = 0xFF;
constexpr u8 kDeviceAddress = 2;
constexpr u32 kNameLength = 32;

// setDiscoveryReadLimits keeps parallelReads at 1 or more; discoverDevices works from a local copy
// taken once per run.
DiscoveryReadLimits g_readLimits;

// Connects to the device of `record` and reads it; the module is released
// before returning. Any thread; `display` (may be null) only for a
// configuration failure.
void readDevice(FlasherDisplayInterface* display, DeviceRecord* record) {
  // Set before connecting, so a record that fails still names its model.
  record->modelName = tDefs_GetModelName(static_cast<int>(record->spec.model));
  Module module(kDeviceAddress, 0);
  const tErr configured = applyNetworkConfig(&module, display);
  if (configured != tErrNone) {
    record->error = configured;
    return;
  }
  record->error = module.connectFromSpec(record->spec);
  if (record->error == tErrConnection && record->spec.type == USB) {
    // A link that could not be made does not say why; the device's own
    // stream does, and a device held by another program is worth saying so.
    tStream* stream = nullptr;
    const tErr opened = tStream_CreateUSB(record->spec.serial_num, &stream);
    // Only tErrBusy replaces tErrConnection; any other open result leaves the connection error as
    // it was.
    if (opened == tErrBusy) record->error = tErrBusy;
    if (stream != nullptr) tStream_Destroy(&stream);
  }
  if (record->error == tErrNone) {
    record->build = queryFirmwareBuild(&module);
    record->error = readSystemInfo(&module, record);
    // The name is read only after system info succeeds, so error holds the first failure of the
    // two.
    if (record->error == tErrNone) record->error = readDeviceName(&module, record);
  }
  module.disconnect();
}

std::string ipText(u32 address) { return "[" + dottedAddress(address) + "]"; }

}  // namespace

std::string dottedAddress(u32 address) {
  u8 b[4];
  std::memcpy(b, &address, 4);  // the address word's bytes in memory order
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

tErr applyNetworkConfig(Module* module, FlasherDisplayInterface* display) {
  tEtherConfig config;
  config.networking = 0;
  config.fallback = 0;
  config.localOnly = 1;
  config.port = 0;
  const u8 loopback[4] = {127, 0, 0, 1};
  std::memcpy(&config.interfaceAddress, loopback, 4);
  // A null module gives tErrParam and still prints the failure message, since any error does.
  const tErr err = module == nullptr ? tErrParam : module->setConfig(config);
  if (err != tErrNone) displayPrintf(display, DISPLAY_ERROR, "Failed to SET network configuration");
  return err;
}

bool collectDiscoveredDevice(const linkSpec* spec, bool* counted, void* ref) {
  // Null arguments are passed over with true, which lets enumeration continue; a valid spec is
  // copied into a new record and counted.
  if (spec == nullptr || counted == nullptr || ref == nullptr) return true;
  DeviceRecord record;
  record.spec = *spec;
  static_cast<std::vector<DeviceRecord>*>(ref)->push_back(record);
  *counted = true;
  return true;
}

bool matchRouterSerial(const linkSpec* spec, bool* counted, void* ref) {
  if (spec == nullptr || counted == nullptr || ref == nullptr) return true;
  *counted = true;
  auto* search = static_cast<RouterSearch*>(ref);
  if (spec->serial_num != search->serial) return true;
  debugLog(DEBUG_Network_Link, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
           static_cast<int>(spec->type));
  // Returning false after storing the type stops enumeration at the first match, so linkTypeFound
  // stays 0 only when nothing matched.
  search->linkTypeFound = spec->type;
  return false;
}

u32 queryFirmwareBuild(Module* module) {
  if (module == nullptr) return 0;
  Link* link = module->getLink();
  if (link == nullptr) return 0;
  const u8 address = module->getModuleAddress();
  const u8 match[2] = {kInfoCommand, kInfoBuild};
  // Dropping earlier matching packets keeps the receive below from taking a stale build reply as
  // the answer to this query.
  link->drainPackets(address, match, 2);
  const u8 request[1] = {kInfoBuild};
  if (link->sendPacket(address, kInfoCommand, 1, request) != tErrNone) return 0;
  u8 reply[TPACKET_MAX_DATA];
  u8 length = 2;
  // length goes in as 2 and must come back as 6; reply bytes 2 to 5 are the build, big-endian, so
  // 00 00 01 2C there yields 300.
  if (link->receivePacket(address, match, &length, reply) != tErrNone || length != 6) return 0;
  return gv::LoadBE32(reply + 2);
}

tErr readSystemInfo(Module* module, DeviceRecord* record) {
  SystemClass system;
  system.init(module, 0);
  u32 version = 0;
  tErr err = system.getVersion(&version);
  if (err != tErrNone) return err;
  // The version word is split by the library's parsers; fields set before a later failure stay in
  // the record.
  record->versionMajor = tVersion_ParseMajor(version);
  record->versionMinor = tVersion_ParseMinor(version);
  record->versionPatch = tVersion_ParsePatch(version);
  u8 value = 0;
  err = system.getModule(&value);
  if (err != tErrNone) return err;
  record->spec.module = value;
  err = system.getRouter(&value);
  if (err != tErrNone) return err;
  record->spec.router = value;
  return tErrNone;
}

tErr readDeviceName(Module* module, DeviceRecord* record) {
  // Patch is capped at 255 to fit the u8 compare, so 2.10.300 compares as 2.10.255 and passes,
  // while 2.10.3 returns tErrNone with no name read.
  if (!tVersion_IsAtLeastCompare(record->versionMajor, record->versionMinor,
                                 static_cast<u8>(record->versionPatch > 255 ? 255 : record->versionPatch),
                                 2, 10, 4)) {
    return tErrNone;
  }
  SystemClass system;
  system.init(module, 0);
  u8 buffer[kNameLength] = {0};
  u32 length = 0;
  const tErr err = system.getName(buffer, kNameLength, &length);
  if (err != tErrNone) return err;
  // A reported length above the buffer is cut, so a claim of 40 bytes keeps the 32 received.
  if (length > kNameLength) length = kNameLength;
  record->deviceName.assign(reinterpret_cast<const char*>(buffer), length);
  return tErrNone;
}

DiscoveryReadLimits getDiscoveryReadLimits() { return g_readLimits; }

void setDiscoveryReadLimits(const DiscoveryReadLimits& limits) {
  g_readLimits = limits;
  if (g_readLimits.parallelReads == 0) g_readLimits.parallelReads = 1;
}

std::vector<DeviceRecord> discoverDevices(FlasherApp& app, u32 transport) {
  std::vector<DeviceRecord> records;
  tDiscovery_EnumerateModules(static_cast<linkType>(transport), collectDiscoveredDevice, &records,
                              kEveryInterface);
  if (records.empty()) return records;
  // Forged or silent devices must not hold the command: the reads share one
  // deadline, and over TCP/IP several run at once. Every worker is joined
  // before the table is made; a read in progress at the deadline ends by its
  // own bounds.
  const DiscoveryReadLimits limits = g_readLimits;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.deadlineMs);
  // Each worker claims a distinct index and writes only its own byte; char rather than bool keeps
  // the elements separate, since std::vector<bool> packs bits.
  std::vector<char> started(records.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&](FlasherDisplayInterface* display) {
    for (;;) {
      const size_t i = next.fetch_add(1);
      // A worker that claims an index at or after the deadline returns without marking it and
      // claims nothing more; reads already running are not cut off.
      if (i >= records.size() || Clock::now() >= deadline) return;
      started[i] = 1;
      readDevice(display, &records[i]);
    }
  };
  // Only TCP/IP reads in parallel, never with more threads than records; for example, 3 records
  // with parallelReads 16 start 3 threads, while USB always uses one.
  const size_t workers =
      transport == TCPIP ? std::min<size_t>(limits.parallelReads, records.size()) : 1;
  if (workers <= 1) {
    // One worker runs on this thread with the app's display, so a configuration failure is
    // printed.
    work(app.display);
  } else {
    // The display is the main thread's: the workers report through the records.
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t t = 0; t < workers; ++t) {
      try {
        // Workers get a null display, which displayPrintf ignores, so their failures show only in
        // the records.
        threads.emplace_back(work, nullptr);
      } catch (const std::system_error&) {
        break;  // fewer workers; the main thread reads if none could start
      }
    }
    if (threads.empty()) work(app.display);
    // Every join completes before started and records are read below, so no worker still writes
    // them.
    for (std::thread& thread : threads) thread.join();
  }
  // Each unclaimed record gets its model name, tErrTimeout and the unread flag, which the table
  // prints as a not-read row.
  for (size_t i = 0; i < records.size(); ++i) {
    if (started[i]) continue;
    records[i].modelName = tDefs_GetModelName(static_cast<int>(records[i].spec.model));
    records[i].error = tErrTimeout;
    records[i].unread = true;
  }
  return records;
}

std::vector<DeviceRecord> scanRouterBus(FlasherApp& app, Module* router, u32 routerSerial,
                                        u32 transport) {
  std::vector<DeviceRecord> records;
  tErr err = tErrNone;
  SystemClass routerSystem;
  routerSystem.init(router, 0);
  err = routerSystem.routeToMe(1);
  if (err != tErrNone) {
    displayPrintf(app.display, DISPLAY_ERROR, "Error %d on route to me", static_cast<int>(err));
    // On routing failure the router is disconnected here, since the caller returns this result
    // directly.
    router->disconnect();
    return records;
  }
  I2CClass bus;
  bus.init(router, 0);
  bus.setSpeed(3);
  linkSpec routerLink{};
  router->getLinkSpecifier(&routerLink);
  // Even addresses 2 to 252, 126 in all, less the router's own.
  for (u32 a = 2; a <= 252; a += 2) {
    if (a == router->getModuleAddress()) continue;
    debugLog(DEBUG_Flasher, "Searching Address 0x%02x\n", a);
    const u8 probe[2] = {0, 0};
    // A two-byte zero write probes the address; one that does not take it is skipped without
    // creating a Module.
    if (bus.write(static_cast<u8>(a), 2, probe) != tErrNone) continue;
    debugLog(DEBUG_Flasher, "Attempt Connect on address: 0x%02x\n", a);
    // unique_ptr destroys each Module at the end of its iteration, on the continue paths too.
    auto module = std::make_unique<Module>(static_cast<u8>(a), false, 0);
    applyNetworkConfig(module.get(), app.display);
    if (module->connectThroughLinkModule(router) != tErrNone) continue;
    SystemClass system;
    system.init(module.get(), 0);
    u32 serial = 0;
    if (system.getSerialNumber(&serial) != tErrNone) {
      module->disconnect();  // a module that fails is released
      continue;
    }
    debugLog(DEBUG_Flasher, "Got Serial [0x%08X]\n", serial);
    DeviceRecord record;
    record.spec = routerLink;
    record.spec.type = transport;
    record.spec.serial_num = serial;
    record.spec.router = router->getModuleAddress();
    record.spec.router_serial_num = routerSerial;
    record.spec.model = 0;
    record.spec.module = static_cast<u8>(a);
    record.busAddress = static_cast<u16>(a);
    record.build = queryFirmwareBuild(module.get());
    // error starts as the system-info result; the model is read even after that fails, and a
    // failed model read overwrites it.
    record.error = readSystemInfo(module.get(), &record);
    u8 model = 0;
    const tErr modelErr = system.getModel(&model);
    if (modelErr == tErrNone) {
      record.spec.model = model;
      record.modelName = tDefs_GetModelName(model);
    } else {
      record.error = modelErr;
    }
    module->disconnect();
    records.push_back(record);
  }
  // Reached after every address, whatever each one gave; the result of routing back is not
  // checked.
  routerSystem.routeToMe(0);
  router->disconnect();
  return records;
}

std::vector<DeviceRecord> discoverNetworkDevices(FlasherApp& app, u32 routerSerial, u32 transport) {
  std::vector<DeviceRecord> records;
  // Transport 0 searches USB first and TCP/IP only when USB found nothing; if neither finds the
  // router, transport stays 0 for the lookup below.
  if (transport == 0) {
    RouterSearch search;
    search.serial = routerSerial;
    tDiscovery_EnumerateModules(USB, matchRouterSerial, &search, kEveryInterface);
    if (search.linkTypeFound == 0) {
      tDiscovery_EnumerateModules(TCPIP, matchRouterSerial, &search, kEveryInterface);
    }
    transport = search.linkTypeFound;
  }
  linkSpec* found = tDiscovery_FindModule(static_cast<linkType>(transport), routerSerial,
                                          kEveryInterface);
  if (found == nullptr) return records;
  const linkSpec routerSpec = *found;
  tLinkSpec_Destroy(&found);
  debugLog(DEBUG_Flasher, "Found Link Module");

  Module router(kDeviceAddress, 0);
  if (applyNetworkConfig(&router, app.display) != tErrNone) return records;
  tErr err = router.connectFromSpec(routerSpec);
  if (err != tErrNone) {
    displayPrintf(app.display, DISPLAY_ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
    return records;
  }
  return scanRouterBus(app, &router, routerSerial, transport);
}

void printDiscoveredDevices(FlasherDisplayInterface* display, const std::vector<DeviceRecord>& records,
                            u32 transport) {
  const char* name = transport == USB ? "USB" : transport == TCPIP ? "TCPIP" : "Unknown";
  displayPrintf(display, DISPLAY_INFO, "Discovered Devices: (%s)", name);
  if (records.empty()) {
    displayPrintf(display, DISPLAY_INFO, "    No devices found.");
    return;
  }
  if (transport == USB) {
    displayPrintf(display, DISPLAY_INFO,
                  "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  } else {
    displayPrintf(display, DISPLAY_INFO,
                  "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  }
  for (const DeviceRecord& r : records) {
    // The model is named again from spec.model, not modelName, and both names are made printable
    // with '?' for what cannot be shown.
    const std::string model = printableText(tDefs_GetModelName(static_cast<int>(r.spec.model)), '?');
    const std::string device = printableText(r.deviceName, '?');
    const bool tcp = r.spec.type == TCPIP;
    // Bracketed IP text appears only for records reached over TCP/IP; error rows put two spaces
    // before it.
    const std::string ip = tcp ? ipText(r.spec.ip_address) : "";
    if (r.unread) {
      displayPrintf(display, DISPLAY_INFO,
                    "    %08X  [Not read: no time was left for it (the devices' deadline)]%s%s",
                    r.spec.serial_num, tcp ? "  " : "", ip.c_str());
    } else if (r.error == tErrBusy) {
      displayPrintf(display, DISPLAY_INFO,
                    "    %08X  [Error (%d): Device in use. Close all other Tessaron associated "
                    "applications.]%s%s",
                    r.spec.serial_num, static_cast<int>(r.error), tcp ? "  " : "", ip.c_str());
    } else if (r.error != tErrNone) {
      displayPrintf(display, DISPLAY_INFO, "    %08X  [Error (%d): %s]%s%s", r.spec.serial_num,
                    static_cast<int>(r.error), tError_GetErrorText(static_cast<tErr>(r.error)),
                    tcp ? "  " : "", ip.c_str());
    } else if (tcp) {
      displayPrintf(display, DISPLAY_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                    r.spec.serial_num, r.spec.module, r.spec.router, model.c_str(), r.versionMajor,
                    r.versionMinor, static_cast<int>(r.versionPatch), r.build, ip.c_str(),
                    device.c_str());
    } else {
      displayPrintf(display, DISPLAY_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                    r.spec.serial_num, r.spec.module, r.spec.router, model.c_str(), r.versionMajor,
                    r.versionMinor, static_cast<int>(r.versionPatch), r.build, device.c_str());
    }
  }
}

// A nonzero routerSerial selects the router scan; true is returned even when nothing was found or
// read.
bool discoverCommand(FlasherApp& app, u32 routerSerial, u32 transport) {
  const std::vector<DeviceRecord> records =
      routerSerial != 0 ? discoverNetworkDevices(app, routerSerial, transport)
                        : discoverDevices(app, transport);
  printDiscoveredDevices(app.display, records, transport);
  return true;
}
