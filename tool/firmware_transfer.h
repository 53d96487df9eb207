// Drivers that put a bird file's images into a connected device through the
// upgrade protocol (FlasherEntity), the check that a bird file belongs to the
// device, and the loading of the bird file for an operation. Main thread only.
#ifndef GRIDVAULT_TOOL_FIRMWARE_TRANSFER_H
#define GRIDVAULT_TOOL_FIRMWARE_TRANSFER_H

#include <functional>
#include <string>

#include "gridvault/Module.h"
#include "gridvault/tErr.h"
#include "tool/bird_file.h"
#include "tool/display.h"
#include "tool/flasher_app.h"

// Tries of one firmware block before the run stops.
constexpr u32 kFirmwareBlockTries = 5;

// Holds the stop signals (SIGINT, SIGTERM, SIGHUP) with the notices of a
// device write: from then until gv::platform::ReleaseStopSignals a signal
// only says that the update goes on. Main thread.
void holdStopSignalsWhileWriting();

// What a firmware run (transferFirmware) saw of the device, for the
// caller's messages, and what the caller does once REBOOT went out.
struct FirmwareRunReport {
  // The last WRITE the device answered (since the link was last taken up
  // again) was committed, as only a running loader does (false: none
  // answered, or the last was refused).
  bool lastWriteTaken = false;
  // The link dropped during the run and was taken up again: what the device
  // showed before says nothing about what it runs now.
  bool relinked = false;
  // Called once REBOOT went out, before the wait for the device to restart
  // (the stop notices then say that the device was updated).
  std::function<void()> rebootSent;
};

// The check for a device found under the default serial number after the
// loader start (FlasherEntity::setDefaultSerialCheck): its model must be one
// that `bird` names. `bird` must outlive the check.
std::function<bool(u32)> modelOfFile(const BirdFile& bird);

// Sends the loader blocks (type 0) and starts the loader. Stops at the first
// block that fails and returns its error (the loader is then not started);
// a start that is not answered after reconnecting counts as started
// (*startAnswered, when not null, tells whether the device answered LOAD).
// tErrParam, before anything is sent, for a bird file without a firmware
// block. A device that answers to the default serial number after the start
// is taken only when its model matches the bird file's. The stop signals are
// held (holdStopSignalsWhileWriting) from just before the start; the caller
// lets go of them. *refusedFirstStep (when not null) is set when the device
// refused the first loader block's PREPARE with a status, as a device that
// already runs its loader does; the error line is then left to the caller.
// `beforeStart` (when set) is called once every loader block is in, just
// before the start is sent; when it returns false the loader is not started
// and the result is tErrWrite (the caller has said why).
tErr transferLoader(FlasherDisplayInterface* display, Tessaron::GridVault::Module* module,
                    const BirdFile& bird, bool* refusedFirstStep = nullptr,
                    bool* startAnswered = nullptr,
                    const std::function<bool()>& beforeStart = {});

// Sends the firmware blocks (type 1), each tried up to kFirmwareBlockTries
// times (a failed PREPARE is a try too), then reboots the device. After a try
// that the device did not answer the next waits flasherTiming().retryDelayMs,
// doubled on each such wait of the block; a dropped link is reconnected
// before the next try. `routed`: the module is reached through a
// router. `useUeiData`: send data as UEI sets when the device offers it.
// tErrParam, before anything is sent, for a bird file without a firmware
// block. `report` (may be null) receives what the run saw and gives the
// step taken once REBOOT went out.
tErr transferFirmware(FlasherDisplayInterface* display, Tessaron::GridVault::Module* module,
                      const BirdFile& bird, bool routed, bool useUeiData,
                      FirmwareRunReport* report = nullptr);

// True when the bird file belongs to the connected device: it has blocks,
// carries the device's serial number when it has no serial-number offsets,
// and the device reports `serial` (a failed read is a mismatch) and a model
// the file names.
bool validateBirdForDevice(FlasherDisplayInterface* display, const BirdFile& bird,
                           Tessaron::GridVault::Module* module, u32 serial);

// The bird file for `operation`: the file at `path` when it is not empty,
// else the store's "<build>.bird" of device `serial` (downloaded first when
// missing and `downloadIfMissing`). Throws std::runtime_error when the store
// cannot be made (createStore has said why) or the file cannot be loaded
// (BirdLoadError for a file that is missing, no bird file or damaged).
BirdFile load_bird(FlasherApp& app, const char* operation, const std::string& path, u32 serial,
                   u32 build, bool downloadIfMissing);

// load_bird for a command that needs the file's blocks: on failure shows
// "Failed to load bird file: <reason>" (a file without blocks included) and
// returns false; *bird is then left empty.
bool loadBirdOrReport(FlasherApp& app, const char* operation, const std::string& path, u32 serial,
                      u32 build, bool downloadIfMissing, BirdFile* bird);

#endif
