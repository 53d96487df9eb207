// The update command (-U): chooses and loads the firmware, writes the
// device's serial number into it, connects to the device (USB, else TCP/IP,
// or through a router), checks the file against the device, sends the loader
// and the firmware, and records the transfer in the device's settings.
#ifndef GRIDVAULT_TOOL_UPDATE_COMMAND_H
#define GRIDVAULT_TOOL_UPDATE_COMMAND_H

#include <string>

#include "gridvault/Module.h"
#include "gridvault/gv_defs.h"
#include "tool/bird_file.h"
#include "tool/flasher_store.h"
#include "tool/flasher_app.h"

// Updates device `serial` with the bird file at `path` (empty: the store's
// build `build`; build 0: the server's newest build when stored, else the
// last download, else the last transfer recorded). `moduleAddress` is the
// device's address behind the router `routerSerial` (0: found by a router
// scan); `routerSerial` 0 is a direct link. `override` skips the check of
// the file against the device. True only when the whole update succeeded
// (LATEST_TRANSFER and LAST_TRANSFER_DATE are then recorded). Main thread.
bool Update_Firmware(FlasherApp& app, u32 serial, u32 build, const std::string& path,
                     u8 moduleAddress, u32 routerSerial, bool override);

// The steps of Update_Firmware once `module` is connected (over
// `connectedOn`): checks `bird` (already patched) against the device unless
// `override`, sends the loader, waits for the device to come back when the
// loader start dropped its link, sends the firmware and reboots, records
// `path` (empty: "<build>.bird") as LATEST_TRANSFER with LAST_TRANSFER_DATE
// in `device`'s settings as soon as REBOOT went out, and prints the time
// since `startTicks`. A failure after the loader start says whether the
// device is left in its loader or may be. True only when all of it
// succeeded.
bool updateConnectedDevice(FlasherApp& app, Tessaron::GridVault::Module* module, linkType connectedOn,
                           const BirdFile& bird, StoreDeviceRecord& device, u32 serial,
                           std::string path, u32 build, bool routed, bool override, u32 startTicks);

// The stored build an update of `serial` without a build, a file or the
// server writes: the last download recorded in the device's store entry, else
// the last transfer; 0 when there is none. Creates nothing.
u32 storedUpdateBuild(const FlasherApp& app, u32 serial);

#endif
