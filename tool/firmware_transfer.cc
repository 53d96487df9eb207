/*
 * Loads bird files and moves their loader and firmware blocks to a device over a module link.
 * loadBirdOrReport wraps load_bird, which takes an explicit path or the store's "<build>.bird" for
 * the device, downloading the build once when it is missing. validateBirdForDevice checks the file
 * against the connected device's serial number and model. transferLoader sends the loader blocks
 * and starts the loader, holding stop signals from then on. transferFirmware sends the firmware
 * blocks with retries, backoff and reconnects, keeps the stop progress current, and ends with
 * LoaderReboot.
 */
#include "tool/firmware_transfer.h"

#include <stdexcept>

#include "gridvault/EntityClasses.h"
#include "gridvault/tLinkSpec.h"
#include "tool/debug_log.h"
#include "tool/download_commands.h"
#include "tool/flasher_entity.h"
#include "tool/flasher_store.h"
#include "tool/printable_text.h"
#include "platform/tool_signals.h"
#include "gridvault/tTime.h"

using Tessaron::GridVault::Module;
using Tessaron::GridVault::SystemClass;

namespace {

// Both transfer functions call this first, so a file without firmware fails with tErrParam before
// any device step, including before loaderInit.
bool hasFirmware(FlasherDisplayInterface* display, const BirdFile& bird) {
  if (!bird.blocksOfType(BIRD_BLOCK_FIRMWARE).empty()) return true;
  displayPrintf(display, DISPLAY_ERROR, "The bird file holds no firmware image");
  return false;
}

// True for a failure that says nothing was heard from the device (as
// against a device that answered with a refusal): the link may be down for a
// while, so the next try waits.
// `inPrepare`: the failure is PREPARE's, whose tErrPacket is a reply that
// came (short, or a block size of 0); in the data steps it is a missing reply.
bool unanswered(tErr err, Module* module, bool inPrepare) {
  // A disconnected module counts as unanswered whatever the error code is.
  return !module->isConnected() || err == tErrTimeout || err == tErrConnection ||
         err == tErrIO || err == tErrResource || (err == tErrPacket && !inPrepare);
}

}  // namespace

// Takes a device found under the default serial number when its model is one
// the bird file names.
std::function<bool(u32)> modelOfFile(const BirdFile& bird) {
  // The lambda holds `bird` by reference, so the returned function must not outlive that BirdFile.
  return [&bird](u32 model) { return bird.matchesModel(tDefs_GetModelName(static_cast<int>(model))); };
}

void holdStopSignalsWhileWriting() {
  gv::platform::HoldStopSignals(
      "Stopping now would leave the device in its loader: the update goes on until the device "
      "restarts (a second signal stops it anyway)",
      "Stopped: the device is left in its loader; run the update (-U) again to finish it",
      "Hang-up: the update goes on until the device restarts");
}

tErr transferLoader(FlasherDisplayInterface* display, Module* module, const BirdFile& bird,
                    bool* refusedFirstStep, bool* startAnswered,
                    const std::function<bool()>& beforeStart) {
  // The outputs are cleared first, so every early return reports false in both.
  if (refusedFirstStep != nullptr) *refusedFirstStep = false;
  if (startAnswered != nullptr) *startAnswered = false;
  if (!hasFirmware(display, bird)) return tErrParam;
  FlasherEntity entity;
  entity.init(module, 0, true, false);
  entity.setDefaultSerialCheck(modelOfFile(bird));
  tErr err = entity.loaderInit();
  if (err != tErrNone) {
    debugLog(DEBUG_Flasher, "Error starting loader [%d, %s].\n", static_cast<int>(err),
             tError_GetErrorText(err));
    return err;
  }
  displayPrintf(display, DISPLAY_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.blocksOfType(BIRD_BLOCK_LOADER);
  if (display != nullptr) display->clear(true);
  // `sent` counts the blocks fully transferred, so `sent + 1` names the failing block in the
  // messages.
  u32 sent = 0;
  u32 total = 0;
  for (const BirdBlock& block : blocks) {
    displayPrintf(display, DISPLAY_INFO, "Transferring loader block %d of %d, %d bytes",
                  static_cast<int>(sent + 1), static_cast<int>(blocks.size()),
                  static_cast<int>(block.length));
    const std::span<const u8> data = bird.blockData(block);
    u16 blockSize = 0;
    err = entity.TransferPrepare(data.data(), static_cast<s32>(data.size()), block.flags, &blockSize);
    // A timeout from TransferPrepare is let through, and the block still goes on to
    // loaderTransfer.
    if (err != tErrNone && err != tErrTimeout) {
      debugLog(DEBUG_Flasher, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err),
               tError_GetErrorText(err));
      // A running loader takes no loader blocks: it refuses the first one.
      if (sent == 0 && err == tErrInvalidOption && refusedFirstStep != nullptr) {
        *refusedFirstStep = true;
      }
      break;
    }
    err = entity.loaderTransfer(data.data(), static_cast<u32>(data.size()));
    if (err != tErrNone) {
      debugLog(DEBUG_Flasher, "Error loader transfer [%d, %s].\n", static_cast<int>(err),
               tError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++sent;
  }
  displayPrintf(display, DISPLAY_INFO, "Transferred %d blocks, %d total bytes",
                static_cast<int>(sent), static_cast<int>(total));
  if (display != nullptr) display->clear(false);
  // A refused first block returns without an error line, so the caller can treat a device already
  // running its loader in its own way.
  if (err != tErrNone && refusedFirstStep != nullptr && *refusedFirstStep) return err;
  if (err != tErrNone) {
    displayPrintf(display, DISPLAY_ERROR, "Error transferring loader block %d [%d, %s]",
                  static_cast<int>(sent + 1), static_cast<int>(err), tError_GetErrorText(err));
    return err;
  }
  // The caller's last veto comes before the loader starts; returning false gives tErrWrite while
  // the device is still untouched by a start.
  if (beforeStart && !beforeStart()) return tErrWrite;
  displayPrintf(display, DISPLAY_INFO, "Starting Load on Device");
  // From here until the reboot the device runs its loader.
  holdStopSignalsWhileWriting();
  err = entity.loaderStart();
  // A silent start counts as success, but `*startAnswered` stays false, so the caller can tell it
  // from an answered start.
  if (err == tErrTimeout) {
    debugLog(DEBUG_Flasher,
             "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    return tErrNone;
  }
  if (err != tErrNone) {
    displayPrintf(display, DISPLAY_ERROR, "Error starting loader [%d, %s]", static_cast<int>(err),
                  tError_GetErrorText(err));
  } else if (startAnswered != nullptr) {
    *startAnswered = true;
  }
  return err;
}

tErr transferFirmware(FlasherDisplayInterface* display, Module* module, const BirdFile& bird,
                      bool routed, bool useUeiData, FirmwareRunReport* report) {
  // A local report stands in when none is given, so the code below writes its fields
  // unconditionally.
  FirmwareRunReport unused;
  if (report == nullptr) report = &unused;
  if (!hasFirmware(display, bird)) return tErrParam;
  FlasherEntity entity;
  entity.init(module, 0, true, routed);
  entity.setDefaultSerialCheck(modelOfFile(bird));
  if (useUeiData && entity.CheckUEIDataSupport() == tErrNone) entity.checkProtocolFeatures();
  debugLog(DEBUG_Flasher, "Transferring firmware to device %s\n", bird.path().c_str());
  const std::vector<BirdBlock> blocks = bird.blocksOfType(BIRD_BLOCK_FIRMWARE);
  u64 allBytes = 0;
  // The sum of block lengths drives the stop progress. For example, blocks of 1000 and 3000 bytes
  // report 0/4000, then 1000/4000, then 4000/4000.
  for (const BirdBlock& block : blocks) allBytes += block.length;
  gv::platform::SetStopProgress(0, allBytes);
  u32 done = 0;
  u32 total = 0;
  tErr err = tErrNone;
  for (const BirdBlock& block : blocks) {
    const std::span<const u8> data = bird.blockData(block);
    u32 waits = 0;
    // Each try repeats both TransferPrepare and firmwareTransfer for the whole block. The loop
    // leaves with `err` clear on success, or with the last try's error once the tries run out.
    for (u32 tries = 0;; ++tries) {
      displayPrintf(display, DISPLAY_INFO, "Transferring firmware block %u of %u, %d bytes",
                    done + 1, static_cast<u32>(blocks.size()), static_cast<int>(block.length));
      if (tries > 0) displayPrintf(display, DISPLAY_INFO, "  Retry %d", static_cast<int>(tries));
      u16 blockSize = 0;
      err = entity.TransferPrepare(data.data(), static_cast<s32>(data.size()), block.flags,
                                   &blockSize);
      // This records which step failed, because unanswered reads tErrPacket differently for
      // PREPARE.
      const bool inPrepare = err != tErrNone;
      if (inPrepare) {
        debugLog(DEBUG_Flasher, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(err),
                 tError_GetErrorText(err));
      } else {
        err = entity.firmwareTransfer(data.data(), static_cast<u32>(data.size()), blockSize,
                                      display, &report->lastWriteTaken);
        if (err == tErrNone) break;
        debugLog(DEBUG_Flasher, "Error firmware transfer [%d, %s].\n", static_cast<int>(err),
                 tError_GetErrorText(err));
      }
      // The limit is checked before any wait, so no sleep or reconnect follows the last try.
      if (tries + 1 >= kFirmwareBlockTries) {
        debugLog(DEBUG_Flasher, "Error firmware transfer block failed.\n");
        break;
      }
      // The device runs its loader and waits: a link that went quiet gets
      // longer and longer to come back before the next try.
      if (unanswered(err, module, inPrepare)) {
        // The delay doubles with each unanswered try of this block. With a retryDelayMs of 500,
        // the waits are 500, 1000, then 2000 ms. Answered refusals retry at once and do not raise
        // it.
        const u32 delay = flasherTiming().retryDelayMs << waits;
        ++waits;
        debugLog(DEBUG_Flasher, "Waiting %u ms before the next try.\n", delay);
        tTime_MSSleep(delay);
      }
      // A device that dropped its link is taken up again before the retry.
      if (!module->isConnected()) {
        // A relink is recorded for the caller, and any earlier acknowledgement of the last write
        // is dropped. The result of reconnectLink is only logged; a failed relink shows up in the
        // next try.
        report->relinked = true;
        report->lastWriteTaken = false;
        const tErr back = entity.reconnectLink();
        debugLog(DEBUG_Flasher, "Reconnect before the retry: [%d, %s].\n", static_cast<int>(back),
                 tError_GetErrorText(back));
      }
    }
    // A block that failed every try stops the whole transfer, and the remaining blocks are not
    // sent.
    if (err != tErrNone) break;
    total += block.length;
    ++done;
    gv::platform::SetStopProgress(total, allBytes);
  }
  displayPrintf(display, DISPLAY_INFO, "Transferred %d blocks, %d total bytes",
                static_cast<int>(done), static_cast<int>(total));
  if (err != tErrNone) {
    displayPrintf(display, DISPLAY_ERROR, "Error transferring firmware block %u [%d, %s]", done + 1,
                  static_cast<int>(err), tError_GetErrorText(err));
    return err;
  }
  // The callback given to LoaderReboot swaps the stop notices to restart ones and calls the
  // caller's rebootSent hook when one is set.
  return entity.LoaderReboot(display, [report] {
    gv::platform::SetStopNotices(
        "The device was updated and is restarting: the run ends once it has (a second signal "
        "stops it at once)",
        "Stopped: the device was updated and is restarting");
    if (report->rebootSent) report->rebootSent();
  });
}

bool validateBirdForDevice(FlasherDisplayInterface* display, const BirdFile& bird, Module* module,
                           u32 serial) {
  // An empty file and a serial mismatch are refused without an error line; only a model mismatch
  // prints one.
  if (bird.blocks().empty()) return false;
  // A file without offsets must match the serial; a file with offsets skips this check and relies
  // on the device query below.
  if (!bird.hasOffsets() && !bird.matchesSerial(serial)) return false;
  debugLog(DEBUG_Flasher, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(module, 0);
  u32 deviceSerial = 0;
  tErr err = system.getSerialNumber(&deviceSerial);
  // A failed read and a different serial are treated alike, and only the debug log tells them
  // apart.
  if (err != tErrNone || deviceSerial != serial) {
    debugLog(DEBUG_Flasher, "Bird serial number and connected device don't match (%d).\n",
             static_cast<int>(err));
    return false;
  }
  u8 model = 0;
  err = system.getModel(&model);
  // The model name is looked up even when getModel failed, in which case the model is still 0.
  const char* name = tDefs_GetModelName(model);
  if (err != tErrNone || !bird.matchesModel(name)) {
    displayPrintf(display, DISPLAY_ERROR,
                  "Connected device model and Bird file model do not match [%s] (%d)", name,
                  static_cast<int>(err));
    return false;
  }
  return true;
}

BirdFile load_bird(FlasherApp& app, const char* operation, const std::string& path, u32 serial,
                   u32 build, bool downloadIfMissing) {
  std::unique_ptr<FlasherStore> store = createStore(app.display, app.storageDir, "load_bird");
  // The store must open even when an explicit path is given, and this throws rather than
  // returning.
  if (!store) throw std::runtime_error("the firmware store cannot be opened");
  if (!path.empty()) {
    displayPrintf(app.display, DISPLAY_INFO, "%s from Birdfile: %s", operation, path.c_str());
    // An explicit path wins, and `serial` and `build` are not used.
    return BirdFile(path.c_str());
  }
  StoreDeviceRecord device = store->openDevice(serial);
  displayPrintf(app.display, DISPLAY_INFO, "%s firmware with build: %u", operation, build);
  const std::string name = buildFileName(build);
  try {
    return device.getBird(name.c_str());
  } catch (const std::runtime_error&) {
    if (!downloadIfMissing) throw;
  }
  displayPrintf(app.display, DISPLAY_INFO, "Downloading firmware build %u", build);
  // The download's result is not checked here. The second getBird below throws when the file is
  // still missing, so a failed download surfaces as a load failure.
  Download_Firmware(app, serial, std::to_string(build), false, false);
  // The device record is opened again so that it reflects what the download stored.
  device = store->openDevice(serial);
  return device.getBird(name.c_str());
}

bool loadBirdOrReport(FlasherApp& app, const char* operation, const std::string& path, u32 serial,
                      u32 build, bool downloadIfMissing, BirdFile* bird) {
  std::string why;
  try {
    *bird = load_bird(app, operation, path, serial, build, downloadIfMissing);
    // A file that loads but holds no blocks is treated as a failure like the thrown ones.
    if (bird->blocks().empty()) why = "the file holds no blocks";
  } catch (const BirdLoadError& e) {
    debugLog(DEBUG_Flasher, "%s\n", e.what());
    // BirdLoadError supplies its own reason text in place of what().
    why = e.reason();
  } catch (const std::exception& e) {
    debugLog(DEBUG_Flasher, "%s\n", e.what());
    why = e.what();
  }
  if (why.empty()) return true;
  *bird = BirdFile();
  // printableText puts '?' in place of characters that cannot be shown, so a reason taken from a
  // file cannot garble the console.
  displayPrintf(app.display, DISPLAY_ERROR, "Failed to load bird file: %s",
                printableText(why, '?').c_str());
  return false;
}
