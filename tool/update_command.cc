#include "tool/update_command.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>

#include "gridvault/EntityClasses.h"
#include "gridvault/Module.h"
#include "gridvault/tTime.h"
#include "tool/debug_log.h"
#include "tool/discover_commands.h"
#include "tool/firmware_transfer.h"
#include "tool/flasher_entity.h"
#include "tool/flasher_store.h"
#include "tool/number_parse.h"
#include "tool/printable_text.h"
#include "tool/server_client.h"
#include "platform/tool_run_lock.h"
#include "platform/tool_signals.h"

using Tessaron::GridVault::Link;
using Tessaron::GridVault::Module;
using Tessaron::GridVault::SystemClass;

namespace {

constexpr u32 kReturnTries = 15;

// The build number of a settings value that names a stored build file
// ("<digits>.bird"), or 0.
u32 buildOfSetting(const AttributesFile& settings, const char* key) {
  const std::string value = settings.getString(key, "");
  if (!isBuildFileName(value)) return 0;
  return parseU32(value.substr(0, value.size() - 5), NumberBase::Decimal).value_or(0);
}

// Connects `module` to `serial` over USB, else over TCP/IP when USB does not
// find it; *type receives the transport that answered.
tErr connectDirect(Module* module, u32 serial, linkType* type) {
  *type = USB;
  tErr err = module->connect(USB, serial);
  if (err == tErrNotFound) {
    *type = TCPIP;
    err = module->connect(TCPIP, serial);
  }
  linkSpec found;
  if (err == tErrConnection && *type == TCPIP && module->getLinkSpecifier(&found) == tErrNone &&
      found.serial_num == serial) {
    // The device found there answers to another serial number: a device in
    // its loader answers to the default one where it was found, and is
    // reached under it (the loader check that follows decides whether it is
    // taken).
    found.serial_num = FlasherEntity::kDefaultSerial;
    if (module->connectFromSpec(found) == tErrNone) err = tErrNone;
  }
  return err;
}

// After the loader start: waits for the device to come back on `type`,
// under its own serial number or, its loader running, under the default one
// with a model that `bird` names.
bool awaitReturn(Module* module, linkType type, u32 serial, const BirdFile& bird) {
  FlasherEntity entity;
  entity.init(module, 0, true, false);
  entity.setDefaultSerialCheck(modelOfFile(bird));
  const u32 delay = flasherTiming().returnDelayMs;
  for (u32 i = 1; i <= kReturnTries; ++i) {
    if (i % 3 == 0) {
      debugLog(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    }
    if (entity.reconnectLink() == tErrNone) return true;
    module->disconnect();
    if (module->discoverAndConnect(type, serial) == tErrNone) return true;
    tTime_MSSleep(delay);
  }
  return false;
}

bool failed(tErr err) {
  debugLog(DEBUG_Flasher, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
  return false;
}

// True when the connected device answers to the serial number a running
// loader takes, with a model the bird file names (any model with override).
bool answersAsLoader(Module* module, const BirdFile& bird, bool override) {
  SystemClass system;
  system.init(module, 0);
  u32 serial = 0;
  if (system.getSerialNumber(&serial) != tErrNone || serial != FlasherEntity::kDefaultSerial) {
    return false;
  }
  if (override) return true;
  u8 model = 0;
  return system.getModel(&model) == tErrNone && bird.matchesModel(tDefs_GetModelName(model));
}

// Says where an update that stopped after the loader start left the device:
// in its loader only when the device last answered as one (`shown`).
void reportLeftInLoader(FlasherDisplayInterface* display, u32 serial, bool shown) {
  if (shown) {
    displayPrintf(display, DISPLAY_ERROR,
                  "Device %08X is left in its loader: run the update (-U) again to finish it",
                  serial);
  } else {
    displayPrintf(display, DISPLAY_ERROR,
                  "Device %08X did not take the firmware; it may be in its loader: run the update "
                  "(-U) again to finish it",
                  serial);
  }
}

// Refuses an update before anything is sent: the store cannot take its record.
void reportStoreNotWritable(FlasherDisplayInterface* display, u32 serial, const char* why) {
  displayPrintf(display, DISPLAY_ERROR,
                "The store of device %08X cannot be written (%s): nothing was sent to the device",
                serial, why);
}

// Where the device was when its loader was started, as kAttrLoaderStarted
// holds it.
struct LoaderPlace {
  linkType type = USB;
  bool known = false;       // false: a record this run cannot read; any transport
  bool hasAddress = false;  // TCPIP: the address was recorded
  u32 address = 0;          // network byte order
};

std::string loaderPlaceText(Module* module) {
  linkSpec spec{};
  if (module->getLinkSpecifier(&spec) == tErrNone && spec.type == TCPIP) {
    return "TCPIP " + dottedAddress(spec.ip_address);
  }
  if (spec.type == USB) return "USB";  // the platform gives no USB location
  return "unknown";
}

LoaderPlace parseLoaderPlace(const std::string& text) {
  LoaderPlace place;
  if (text == "USB") {
    place.type = USB;
    place.known = true;
  } else if (text == "TCPIP" || text.starts_with("TCPIP ")) {
    place.type = TCPIP;
    place.known = true;
    unsigned b[4];
    char end = 0;
    if (text.size() > 6 &&
        std::sscanf(text.c_str() + 6, "%3u.%3u.%3u.%3u%c", &b[0], &b[1], &b[2], &b[3], &end) == 4 &&
        b[0] < 256 && b[1] < 256 && b[2] < 256 && b[3] < 256) {
      const u8 bytes[4] = {static_cast<u8>(b[0]), static_cast<u8>(b[1]), static_cast<u8>(b[2]),
                           static_cast<u8>(b[3])};
      std::memcpy(&place.address, bytes, 4);
      place.hasAddress = true;
    }
  }
  return place;
}

// How a device answering as a loader is named to the user.
std::string describeLoader(const linkSpec& spec) {
  std::string text = tDefs_GetModelName(static_cast<int>(spec.model));
  if (spec.type == TCPIP) return text + " at " + dottedAddress(spec.ip_address);
  return text + " on USB";
}

// Connects `module` to the device whose loader an earlier update started
// (recorded as `record`) and that is not found under its own serial number:
// the one device that answers to the default serial number with a model the
// bird file names, when it is at the recorded place. Otherwise says which
// devices answer as a loader and that none was taken. True when connected
// (*connectedOn the transport).
bool connectLeftLoader(FlasherDisplayInterface* display, Module* module, const BirdFile& bird,
                       const std::string& record, u32 serial, linkType* connectedOn) {
  const LoaderPlace place = parseLoaderPlace(record);
  std::vector<linkType> types;
  if (place.known) {
    types.push_back(place.type);
  } else {
    types = {USB, TCPIP};
  }
  std::vector<linkSpec> loaders;
  std::vector<linkSpec> fitting;
  for (const linkType type : types) {
    std::list<linkSpec> found;
    Link::sDiscover(type, &found, kEveryInterface);
    for (const linkSpec& spec : found) {
      if (spec.serial_num != FlasherEntity::kDefaultSerial) continue;
      loaders.push_back(spec);
      if (bird.matchesModel(tDefs_GetModelName(static_cast<int>(spec.model)))) {
        fitting.push_back(spec);
      }
    }
  }
  const bool atPlace = fitting.size() == 1 &&
                       (!place.hasAddress || (fitting.front().type == TCPIP &&
                                              fitting.front().ip_address == place.address));
  if (atPlace) {
    const tErr err = module->connectFromSpec(fitting.front());
    if (err == tErrNone) {
      *connectedOn = static_cast<linkType>(fitting.front().type);
      displayPrintf(display, DISPLAY_INFO,
                    "Found device %08X in its loader: it answers to the default serial number "
                    "%08X (%s); finishing its update",
                    serial, FlasherEntity::kDefaultSerial, describeLoader(fitting.front()).c_str());
      return true;
    }
    displayPrintf(display, DISPLAY_ERROR,
                  "Device %08X answers as a loader (%s) but could not be connected: %s [%d]",
                  serial, describeLoader(fitting.front()).c_str(), tError_GetErrorText(err),
                  static_cast<int>(err));
    return false;
  }
  std::string names;
  for (const linkSpec& spec : loaders) {
    if (!names.empty()) names += ", ";
    names += describeLoader(spec);
  }
  displayPrintf(display, DISPLAY_ERROR,
                "Device %08X is not found under its serial number; an earlier update started "
                "its loader (%s)",
                serial, printableText(record, '?').c_str());
  if (loaders.empty()) {
    displayPrintf(display, DISPLAY_ERROR,
                  "No device answers as a loader (serial number %08X): none was taken",
                  FlasherEntity::kDefaultSerial);
  } else {
    displayPrintf(display, DISPLAY_ERROR,
                  "Devices answering as a loader (serial number %08X): %s; none was taken (it "
                  "must be the only one of a model the file names%s)",
                  FlasherEntity::kDefaultSerial, names.c_str(),
                  place.hasAddress ? ", at the recorded address" : "");
  }
  return false;
}

// An update over the device's link sends a loader and then firmware: a file
// that lacks either is refused before the device hears anything, saying
// what the file is and which command takes it.
bool updatesOverTheLink(FlasherDisplayInterface* display, const BirdFile& bird,
                        const std::string& name) {
  const bool loader = !bird.blocksOfType(BIRD_BLOCK_LOADER).empty();
  const bool firmware = !bird.blocksOfType(BIRD_BLOCK_FIRMWARE).empty();
  if (loader && firmware) return true;
  if (firmware) {
    displayPrintf(display, DISPLAY_ERROR,
                  "%s holds no loader block: it is a recovery file, written through the chip's "
                  "boot ROM with -U -t RECOVER -s PORT; nothing was sent to the device",
                  printableText(name, '?').c_str());
  } else {
    displayPrintf(display, DISPLAY_ERROR,
                  "%s holds no firmware block: it is a loader alone, as a recovery through the "
                  "chip's boot ROM takes it (-U -t RECOVER -s PORT); nothing was sent to the device",
                  printableText(name, '?').c_str());
  }
  return false;
}

}  // namespace

bool updateConnectedDevice(FlasherApp& app, Module* module, linkType connectedOn, const BirdFile& bird,
                           StoreDeviceRecord& device, u32 serial, std::string path, u32 build,
                           bool routed, bool override, u32 startTicks) {
  FlasherDisplayInterface* display = app.display;
  const gv::platform::StopSignalRelease release;
  tErr err = tErrNone;
  tErr loaderError = tErrNone;  // a loader refused by a device that may run its loader
  bool inLoader = answersAsLoader(module, bird, override);
  bool loaderShown = inLoader;  // the device answered as a started loader
  if (!inLoader) {
    if (!override && !validateBirdForDevice(display, bird, module, serial)) {
      displayPrintf(display, DISPLAY_ERROR, "Birdfile failed validation");
      return false;
    }
    bool refused = false;
    // The record lets a later run find the device while its loader answers
    // only to the default serial number.
    const auto recordLoaderStart = [&] {
      device.attributes.set(kAttrLoaderStarted, loaderPlaceText(module));
      std::string cause;
      const tErr saved = device.attributes.save(nullptr, &cause);
      if (saved == tErrNone) return true;
      displayPrintf(display, DISPLAY_ERROR,
                    "The store of device %08X cannot take the record of the loader start (%s): "
                    "the loader was not started",
                    serial, cause.empty() ? tError_GetErrorText(saved) : cause.c_str());
      return false;
    };
    err = transferLoader(display, module, bird, &refused, &loaderShown, recordLoaderStart);
    if (err != tErrNone && !refused) return failed(err);
    if (refused) {
      inLoader = true;
      loaderError = err;
    } else if (!module->isConnected()) {
      // What the device runs once it is back is not known from LOAD's answer.
      loaderShown = false;
      if (!awaitReturn(module, connectedOn, serial, bird)) {
        displayPrintf(display, DISPLAY_ERROR, "Device %08X did not come back after the loader start",
                      serial);
        reportLeftInLoader(display, serial, false);
        return failed(tErrNotFound);
      }
    }
  }
  if (inLoader) {
    if (loaderError == tErrNone) {
      displayPrintf(display, DISPLAY_INFO,
                    "Device %08X already runs its loader: going on with the firmware", serial);
    } else {
      displayPrintf(display, DISPLAY_INFO,
                    "Device %08X refused the loader; it may already run its loader: trying the "
                    "firmware",
                    serial);
    }
    holdStopSignalsWhileWriting();
  }
  // The transfer is recorded as soon as REBOOT went out: from then on the
  // device holds the firmware, whatever stops the run.
  FirmwareRunReport report;
  bool recorded = false;
  tErr saved = tErrNone;
  std::string cause;
  report.rebootSent = [&] {
    recorded = true;
    if (path.empty()) path = buildFileName(build);
    device.attributes.set(kAttrLatestTransfer, path);
    device.attributes.set(kAttrLastTransferDate, settingsTimeText());
    device.attributes.set(kAttrLoaderStarted, "");
    saved = device.attributes.save(nullptr, &cause);
  };
  err = transferFirmware(display, module, bird, routed, app.useUeiBytes != 0, &report);
  if (!recorded) {
    const bool shown = report.lastWriteTaken || (loaderShown && !report.relinked);
    if (loaderError != tErrNone && !shown) {
      // The device took no firmware either: it refused the loader for good.
      displayPrintf(display, DISPLAY_ERROR, "Error transferring loader block 1 [%d, %s]",
                    static_cast<int>(loaderError), tError_GetErrorText(loaderError));
    }
    displayPrintf(display, DISPLAY_ERROR, "Firmware transfer to %08X failed [%d, %s]", serial,
                  static_cast<int>(err), tError_GetErrorText(err));
    if (loaderError == tErrNone || shown) reportLeftInLoader(display, serial, shown);
    return failed(err);
  }
  if (saved != tErrNone) {
    displayPrintf(display, DISPLAY_ERROR,
                  "Device %08X was updated, but the transfer could not be recorded: %s", serial,
                  cause.empty() ? tError_GetErrorText(saved) : cause.c_str());
  }
  if (err != tErrNone) return failed(err);
  debugLog(DEBUG_Flasher, "Updating device firmware: \n");
  displayPrintf(display, DISPLAY_INFO, "Update time: %.4f sec",
                static_cast<double>(tTime_GetMSTicks() - startTicks) / 1000.0);
  if (gv::platform::PendingStopSignal() != 0) {
    displayPrintf(display, DISPLAY_ERROR, "Device %08X was updated: stopping now, as asked", serial);
  }
  return saved == tErrNone;
}

u32 storedUpdateBuild(const FlasherApp& app, u32 serial) {
  try {
    FlasherStore store(app.storageDir.c_str());
    StoreDeviceRecord device;
    if (!store.FindDevice(serial, &device)) return 0;
    const u32 download = buildOfSetting(device.attributes, kAttrLatestDownload);
    return download != 0 ? download : buildOfSetting(device.attributes, kAttrLatestTransfer);
  } catch (const std::exception&) {
    return 0;
  }
}

bool Update_Firmware(FlasherApp& app, u32 serial, u32 build, const std::string& givenPath,
                     u8 moduleAddress, u32 routerSerial, bool override) {
  FlasherDisplayInterface* display = app.display;
  if (serial == 0) {
    displayPrintf(display, DISPLAY_ERROR, "Update command must specify the specific device");
    return false;
  }
  std::string path = givenPath;
  if (path.find_first_of("\r\n") != std::string::npos) {
    // It would end up in the settings file, which holds one value per line.
    displayPrintf(display, DISPLAY_ERROR, "The firmware file path must not hold a line break");
    return false;
  }
  std::unique_ptr<FlasherStore> store = createStore(display, app.storageDir, "Update_Firmware");
  if (!store) return false;
  StoreDeviceRecord device;
  if (!store->FindDevice(serial, &device)) {
    try {
      device = store->openDevice(serial);
    } catch (const std::exception& e) {
      displayPrintf(display, DISPLAY_ERROR, "Could not create the store entry of device %08X: %s",
                    serial, e.what());
      return false;
    }
  }
  // One run updates a device at a time; the lock goes with this run's end.
  gv::platform::RunLock runLock;
  {
    std::string cause;
    const tErr locked = runLock.TryLock(
        joinPathList(device.path.c_str(), device.name.c_str(), kUpdateLockName, nullptr), &cause);
    if (locked == tErrBusy) {
      displayPrintf(display, DISPLAY_ERROR, "Device %08X is being updated by another run", serial);
      return false;
    }
    if (locked != tErrNone) {
      reportStoreNotWritable(display, serial, cause.c_str());
      return false;
    }
  }
  const u32 startTicks = tTime_GetMSTicks();

  u32 b = build;
  if (path.empty() && b == 0) {
    std::string text, firmware;
    try {
      ServerCommClass::QueryBuild(serial, &text, &firmware, app.serverUrl.c_str());
    } catch (const std::exception& e) {
      debugLog(DEBUG_Flasher, "%s\n", e.what());
    }
    const std::optional<u32> newest = parseU32(text, NumberBase::Decimal);
    if (!newest) debugLog(DEBUG_Flasher, "Error: Could not convert %s to int.\n", text.c_str());
    b = newest.value_or(0);
    if (b != 0) {
      try {
        device.getBird(buildFileName(b).c_str());
      } catch (const std::exception&) {
        displayPrintf(display, DISPLAY_INFO,
                      "New firmware is available.  Flasher will proceed if valid firmware is "
                      "found locally.");
        b = 0;
      }
    }
    if (b == 0) {
      b = buildOfSetting(device.attributes, kAttrLatestDownload);
      if (b != 0) {
        displayPrintf(display, DISPLAY_INFO, "Updating with the Latest Download");
      } else {
        b = buildOfSetting(device.attributes, kAttrLatestTransfer);
        if (b != 0) {
          displayPrintf(display, DISPLAY_INFO, "Updating with the Latest Transfer");
        } else {
          displayPrintf(display, DISPLAY_ERROR, "Could not find valid build for this device.");
          return false;
        }
      }
    }
  }

  BirdFile bird;
  if (!loadBirdOrReport(app, "Updating", path, serial, b, false, &bird)) return false;
  if (!updatesOverTheLink(display, bird, path.empty() ? buildFileName(b) : path)) return false;
  if (bird.hasOffsets()) {
    debugLog(DEBUG_Flasher, "Setting serial number into firmware... ");
    if (!bird.setSerialNumber(serial)) {
      debugLog(DEBUG_Flasher, "Error: Unable to modify serial number in bird.\n");
      displayPrintf(display, DISPLAY_ERROR, "Unable to write the serial number into the firmware");
      return false;
    }
    debugLog(DEBUG_Flasher, " Serial Number inserted into firmware.\n");
  }

  // The transfer is recorded after the device was written: the store must
  // take it before anything is sent.
  {
    std::string cause;
    const tErr writable = device.checkWritable(&cause);
    if (writable != tErrNone) {
      reportStoreNotWritable(display, serial,
                             cause.empty() ? tError_GetErrorText(writable) : cause.c_str());
      return false;
    }
  }

  // One run at a time also across stores: a lock on the device's name that
  // every run of the system sees, held beside the store's lock from before
  // the device is looked for. It goes with this run's end.
  gv::platform::NameLock deviceLock;
  {
    std::string cause;
    const tErr locked =
        deviceLock.TryLock("gridvault-flasher/update/" + deviceDirectoryName(serial), &cause);
    if (locked == tErrBusy) {
      displayPrintf(display, DISPLAY_ERROR, "Device %08X is being updated by another run", serial);
      return false;
    }
    if (locked != tErrNone) {
      displayPrintf(display, DISPLAY_ERROR, "Could not take the update lock of device %08X: %s",
                    serial, cause.c_str());
      return false;
    }
  }
  Module module(moduleAddress, 0);
  tErr err = applyNetworkConfig(&module, display);
  if (err != tErrNone) return failed(err);
  linkType connectedOn = USB;
  if (routerSerial != 0) {
    if (moduleAddress == 0) {
      const std::vector<DeviceRecord> found = discoverNetworkDevices(app, routerSerial, 0);
      if (found.empty()) {
        displayPrintf(display, DISPLAY_ERROR, "Unable to find modules on Network");
        return false;
      }
      u8 address = 0;
      for (const DeviceRecord& record : found) {
        if (record.spec.serial_num == serial) address = static_cast<u8>(record.spec.module);
      }
      if (address == 0) {
        displayPrintf(display, DISPLAY_ERROR,
                      "Module address required for indirect firmware update, could not find "
                      "serial number [0x%08X] on network",
                      serial);
        return false;
      }
      module.setModuleAddress(address);
    }
    {
      Module router(0, 0);
      err = applyNetworkConfig(&router, display);
      if (err != tErrNone) return failed(err);
      err = connectDirect(&router, routerSerial, &connectedOn);
      if (err != tErrNone) {
        displayPrintf(display, DISPLAY_ERROR, "Failed to connect to link module [%08X]: %s [%d]",
                      routerSerial, tError_GetErrorText(err), static_cast<int>(err));
        return false;
      }
      err = module.connectThroughLinkModule(&router);
    }
    if (err != tErrNone) {
      displayPrintf(display, DISPLAY_ERROR, "Failed to connect to module [%08X]: %s [%d]", serial,
                    tError_GetErrorText(err), static_cast<int>(err));
      return failed(err);
    }
  } else {
    err = connectDirect(&module, serial, &connectedOn);
    const std::string loaderRecord = device.attributes.getString(kAttrLoaderStarted, "");
    if (err == tErrNotFound && !loaderRecord.empty()) {
      if (!connectLeftLoader(display, &module, bird, loaderRecord, serial, &connectedOn)) {
        return failed(err);
      }
      err = tErrNone;
    }
    if (err != tErrNone) {
      displayPrintf(display, DISPLAY_ERROR, "Failed to connect to module [%08X]: %s [%d]", serial,
                    tError_GetErrorText(err), static_cast<int>(err));
      return failed(err);
    }
  }

  return updateConnectedDevice(app, &module, connectedOn, bird, device, serial, path, b,
                               routerSerial != 0, override, startTicks);
}
