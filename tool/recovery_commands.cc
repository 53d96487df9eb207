#include "tool/recovery_commands.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "common/coding.h"
#include "gridvault/EntityClasses.h"
#include "gridvault/tStream.h"
#include "gridvault/tFile.h"
#include "gridvault/tTime.h"
#include "tool/debug_log.h"
#include "tool/discover_commands.h"
#include "tool/download_commands.h"
#include "tool/firmware_transfer.h"
#include "tool/flasher_entity.h"
#include "tool/flasher_store.h"
#include "tool/number_parse.h"
#include "tool/recovery/imx_serial_loader.h"
#include "tool/recovery/nxp_serial_loader.h"
#include "tool/recovery/sdp_loader.h"
#include "tool/server_client.h"
#include "platform/tool_files.h"
#include "platform/tool_signals.h"

using Tessaron::GridVault::Module;
using Tessaron::GridVault::SystemClass;
using Tessaron::GridVault::tEtherConfig;

namespace {

constexpr u32 kFlashSize = 0x80000;
// How long the answer to the padding of the probe is waited for, and in
// what slices.
constexpr u32 kPaddingAnswerWaitMs = 1000;
constexpr u32 kPaddingAnswerWaitSliceMs = 50;
constexpr u32 kLastSector = 29;

std::string errorText(const char* what, tErr err) {
  char text[160];
  snprintf(text, sizeof text, "%s [%d, %s]", what, static_cast<int>(err), tError_GetErrorText(err));
  return text;
}

// Unmutes the display when it goes, whatever happened in between.
class MuteScope {
 public:
  explicit MuteScope(FlasherDisplayInterface* display) : display_(display) {
    setMuted(display_, true);
  }
  ~MuteScope() { setMuted(display_, false); }
  MuteScope(const MuteScope&) = delete;
  MuteScope& operator=(const MuteScope&) = delete;

 private:
  FlasherDisplayInterface* display_;
};

// Reads the words from a connected live loader: word 3 - i is subindex i.
tErr readLiveLoaderWords(Module* module, u32 words[4], std::string* why) {
  SystemClass system;
  system.init(module, 0);
  for (u8 i = 0; i < 4; ++i) {
    u32 value = 0;
    const tErr err = system.getUEI32(kFingerprintOption, i, &value);
    if (err != tErrNone) {
      debugLog(DEBUG_APP, "Error getting Identifier %d.\n", static_cast<int>(i));
      if (why != nullptr) *why = errorText(("reading identifier " + std::to_string(i)).c_str(), err);
      return err;
    }
    words[3 - i] = value;
  }
  return tErrNone;
}

// The live loader's firmware file: the given file, or the store's latest
// download of device `sn`. A store without the device, or whose entry names
// no download or a file that does not load (an entry left by a get that
// failed, or by an update), gets the current build downloaded first.
// Throws std::runtime_error with the reason.
BirdFile liveLoaderFile(FlasherApp& app, FlasherStore& store, u32 sn,
                        const std::string& firmwareFile) {
  if (!firmwareFile.empty()) return BirdFile(firmwareFile.c_str());
  StoreDeviceRecord device;
  if (store.FindDevice(sn, &device) && !device.path.empty() && !device.name.empty()) {
    const std::string name = device.attributes.getString(kAttrLatestDownload, "");
    if (name.empty()) {
      debugLog(DEBUG_APP, "The store's entry for %08X names no download.\n", sn);
    } else {
      try {
        return device.getBird(name.c_str());
      } catch (const std::exception& e) {
        debugLog(DEBUG_APP, "The stored live loader cannot be used: %s\n", e.what());
      }
    }
  }
  debugLog(DEBUG_APP, "Existing loader device not found. Downloading.\n");
  u32 got = 0;
  {
    MuteScope mute(app.display);
    got = Download_Firmware(app, sn, "", false, false);
  }
  if (got == 0) {
    char text[96];
    snprintf(text, sizeof text, "the live loader's firmware (device %08X) could not be downloaded",
             sn);
    throw std::runtime_error(text);
  }
  if (!store.FindDevice(sn, &device)) throw std::runtime_error("the downloaded live loader was not stored");
  return device.getBird(buildFileName(got).c_str());
}

// The build to recover when the server named none (no build line, or 0):
// the server's current build for the device, downloaded now, else the one the
// store downloaded last. 0 when neither can be had.
u32 recoveryBuild(FlasherApp& app, u32 serial) {
  const u32 got = Download_Firmware(app, serial, "", false, false);
  if (got != 0) return got;
  std::unique_ptr<FlasherStore> store = createStore(app.display, app.storageDir, "recoverDevice");
  StoreDeviceRecord device;
  if (!store || !store->FindDevice(serial, &device)) return 0;
  const std::string name = device.attributes.getString(kAttrLatestDownload, "");
  if (!isBuildFileName(name)) return 0;
  const std::optional<u32> build =
      parseU32(name.substr(0, name.size() - 5), NumberBase::Decimal);
  if (!build || *build == 0) return 0;
  try {
    device.getBird(name.c_str());
  } catch (const std::exception& e) {
    debugLog(DEBUG_APP, "The stored build cannot be used: %s\n", e.what());
    return 0;
  }
  displayPrintf(app.display, DISPLAY_INFO, "Using the stored build %u", *build);
  return *build;
}

// Connects `module` to the live loader on USB, kLiveLoaderTries looks apart.
bool connectLiveLoader(Module* module, u32 sn) {
  for (u32 n = 1; n <= kLiveLoaderTries; ++n) {
    if (n % 3 == 0) {
      debugLog(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    }
    if (module->discoverAndConnect(USB, sn) == tErrNone && module->isConnected()) return true;
    if (n < kLiveLoaderTries) tTime_MSSleep(flasherTiming().returnDelayMs);
  }
  return false;
}

// To an i.MX boot ROM in serial download mode the ISP probes' bytes ("?",
// then a line end) are the start of a 16-byte command. The rest of that
// command is sent as zeros: the ROM answers it as an unknown command, and
// the next command starts on a command boundary. The answer is read and
// dropped here, so that it is left neither for the serial download transport
// nor for the ISP probe of a later run.
void completeProbeCommand(const std::string& port, u32 baud, u64 probeBytes) {
  const size_t pad = static_cast<size_t>((16 - probeBytes % 16) % 16);
  if (pad == 0) return;
  tStream* stream = nullptr;
  if (tStream_CreateSerial(port.c_str(), NXPSerialLoader::BaudIndex(baud), 0, 0, 0, &stream) !=
      tErrNone) {
    return;
  }
  const u8 zeros[16] = {};
  if (tStream_Write(stream, zeros, static_cast<u32>(pad)) == tErrNone) {
    // The ROM's answer: its security mode word and a status word.
    constexpr u32 kAnswerBytes = 8;
    const u32 start = tTime_GetMSTicks();
    u32 got = 0;
    const bool canWait = tStream_SetReadTimeout(stream, kPaddingAnswerWaitSliceMs) == tErrNone;
    while (got < kAnswerBytes && tTime_GetMSTicks() - start < kPaddingAnswerWaitMs) {
      u8 byte = 0;
      const tErr err = tStream_Read(stream, &byte, 1);
      if (err == tErrNone) {
        ++got;
      } else if (err != tErrNotReady) {
        break;
      } else if (!canWait) {
        tTime_MSSleep(1);
      }
    }
    debugLog(DEBUG_APP, "Dropped %u bytes of the answer to the probe's padding\n", got);
  }
  tStream_Destroy(&stream);
}

// Holds the stop signals while the chip's flash is rewritten: a first signal
// says `firstNotice`, a second stops the run saying that `state` and how
// much is written, and that the recovery on `port` can be run again.
void holdStopSignalsWhileRecovering(const std::string& port, const char* firstNotice,
                                    const char* state) {
  static std::string second;  // read by the signal handler while held
  if (gv::platform::StopSignalsHeld()) return;
  second = std::string("Stopped: ") + state + " and {written} are written; run the recovery (-U -t " +
           "RECOVER -s " + port + ") again";
  gv::platform::HoldStopSignals(firstNotice, second.c_str(),
                                "Hang-up: the recovery goes on until the chip starts");
}

// Rounds a chunk of `n` bytes (at most kIspChunk) up to its copy size.
u32 copySizeOf(u32 n) { return NXPSerialLoader::CopyLength(n); }

}  // namespace

u64 ispCopiedSize(u32 size) {
  const u32 whole = size / kIspChunk;
  const u32 rest = size % kIspChunk;
  return static_cast<u64>(whole) * kIspChunk + (rest == 0 ? 0 : copySizeOf(rest));
}

bool ispFirmwareBlocks(const BirdFile& firmware, std::vector<BirdBlock>* blocks,
                       std::string* problem) {
  blocks->clear();
  char text[200];
  for (const BirdBlock& block : firmware.blocksOfType(BIRD_BLOCK_FIRMWARE)) {
    const u32 size = block.length - 4;  // blocks of type 1 hold at least their address
    if (size == 4) break;
    const u32 number = static_cast<u32>(blocks->size()) + 1;
    const u64 end = static_cast<u64>(block.loadAddress) + ispCopiedSize(size);
    const char* why = nullptr;
    if (size % 4 != 0) {
      why = "its size is not a multiple of 4";
    } else if ((block.loadAddress & 0xFF) != 0) {
      why = "its address is not a multiple of 256";
    } else if (end > kFlashSize) {
      why = "it does not fit in the 512 KiB flash";
    }
    if (why == nullptr) {
      for (const BirdBlock& other : *blocks) {
        const u64 otherEnd = static_cast<u64>(other.loadAddress) + ispCopiedSize(other.length - 4);
        if (block.loadAddress < otherEnd && other.loadAddress < end) {
          why = "it overlaps an earlier block";
          break;
        }
      }
    }
    if (why != nullptr) {
      snprintf(text, sizeof text, "firmware block %u (%u bytes at 0x%08X) cannot be written: %s",
               number, size, block.loadAddress, why);
      if (problem != nullptr) *problem = text;
      return false;
    }
    blocks->push_back(block);
  }
  if (blocks->empty()) {
    if (problem != nullptr) *problem = "the file holds no firmware image to write";
    return false;
  }
  return true;
}

bool ispFlashFirmware(FlasherDisplayInterface* display, const BirdFile& firmware,
                      const std::string& port, u32 baud) {
  std::vector<BirdBlock> blocks;
  std::string problem;
  if (!ispFirmwareBlocks(firmware, &blocks, &problem)) {
    displayPrintf(display, DISPLAY_ERROR, "Recovery Error: %s; nothing was written",
                  problem.c_str());
    return false;
  }

  NXPSerialLoader isp;  // closed on every return
  tErr err = isp.Open(port.c_str(), baud);
  if (err != tErrNone) {
    debugLog(DEBUG_Network_Link, "Could not connect to %s\n", port.c_str());
    displayPrintf(display, DISPLAY_ERROR, "Recovery Error: could not open %s [%d, %s]",
                  port.c_str(), static_cast<int>(err), tError_GetErrorText(err));
    return false;
  }
  debugLog(DEBUG_Flasher, "\n\tUnlock Memory:\n");
  err = isp.Unlock();
  if (err != tErrNone) {
    debugLog(DEBUG_Network_Link, "Could not unlock\n");
    displayPrintf(display, DISPLAY_ERROR,
                  "Recovery Error: the chip refused to unlock [%d, %s]; nothing was erased",
                  static_cast<int>(err), tError_GetErrorText(err));
    return false;
  }
  debugLog(DEBUG_Flasher, "\n\tPrepare ALL memory for update:\n");
  err = isp.Prepare(0, kLastSector);
  if (err != tErrNone) {
    debugLog(DEBUG_Network_Link, "Could not prepare\n");
    displayPrintf(display, DISPLAY_ERROR,
                  "Recovery Error: the chip refused to prepare its flash [%d, %s]; nothing was "
                  "erased",
                  static_cast<int>(err), tError_GetErrorText(err));
    return false;
  }
  u32 wanted = 0;
  for (const BirdBlock& block : blocks) wanted += static_cast<u32>(firmware.blockImage(block).size());
  // From the erase until the chip is started an interruption would leave it
  // without firmware.
  const gv::platform::StopSignalRelease release;
  holdStopSignalsWhileRecovering(
      port,
      "Stopping now would leave the chip erased: the recovery goes on until the chip starts (a "
      "second signal stops it anyway)",
      "the chip is erased");
  gv::platform::SetStopProgress(0, wanted);
  debugLog(DEBUG_Flasher, "\n\tErase all memory before update:\n");
  err = isp.Erase(0, kLastSector);
  if (err != tErrNone) {
    debugLog(DEBUG_Network_Link, "Could not erase\n");
    displayPrintf(display, DISPLAY_ERROR, "Recovery Error: the chip refused to erase its flash [%d, %s]",
                  static_cast<int>(err), tError_GetErrorText(err));
    return false;
  }
  isp.SetEcho(0);
  debugLog(DEBUG_Flasher, "Updating device firmware: \n");
  debugLog(DEBUG_Flasher, "Transferring firmware to device from [%s]\n", firmware.path().c_str());

  const u32 count = static_cast<u32>(blocks.size());
  u32 number = 0;
  u32 total = 0;
  u32 written = 0;  // bytes copied into the flash so far
  std::vector<u8> ram(kIspChunk);
  for (const BirdBlock& block : blocks) {
    ++number;
    const std::span<const u8> image = firmware.blockImage(block);
    const u32 size = static_cast<u32>(image.size());
    u32 address = block.loadAddress;
    displayPrintf(display, DISPLAY_INFO, "Transferring firmware block %d of %d, %d bytes",
                  static_cast<int>(number), static_cast<int>(count), static_cast<int>(size));
    if (display != nullptr) display->clear(true);
    debugLog(DEBUG_Flasher, "Transferring firmware block: %d bytes to address 0x%08X\n",
             static_cast<int>(size), address);
    for (u32 offset = 0; offset < size && err == tErrNone;) {
      const u32 chunk = std::min(kIspChunk, size - offset);
      // The copy moves a whole copy size: the bytes past the chunk are 0xFF,
      // which leaves erased flash as it is.
      const u32 copy = copySizeOf(chunk);
      std::copy(image.begin() + offset, image.begin() + offset + chunk, ram.begin());
      std::fill(ram.begin() + chunk, ram.begin() + copy, 0xFF);
      debugLog(DEBUG_Flasher, "Transferring firmware %d bytes to address 0x%08X\n",
               static_cast<int>(chunk), address);
      debugLog(DEBUG_Flasher, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
               kIspRamBuffer);
      err = isp.Write(kIspRamBuffer, copy, ram.data());
      if (err != tErrNone) {
        debugLog(DEBUG_Flasher, "\t Write to RAM failed\n");
        break;
      }
      const u32 first = NXPSerialLoader::SectorOf(address);
      const u32 last = NXPSerialLoader::SectorOf(address + copy - 1);
      debugLog(DEBUG_Flasher, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
               static_cast<int>(last));
      err = isp.Prepare(first, last);
      if (err != tErrNone) {
        debugLog(DEBUG_Flasher, "\t Prepare failed\n");
        break;
      }
      debugLog(DEBUG_Flasher, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
               kIspRamBuffer, address);
      err = isp.Copy(address, kIspRamBuffer, copy);
      if (err != tErrNone) {
        debugLog(DEBUG_Flasher, "\t Transfer to flash failed\n");
        break;
      }
      offset += chunk;
      address += chunk;
      written += chunk;
      gv::platform::SetStopProgress(written, wanted);
      if (display != nullptr) {
        display->showProgress(static_cast<double>(offset) / static_cast<double>(size), nullptr);
      }
    }
    if (display != nullptr) display->clear(false);
    if (err != tErrNone) break;
    total += size;
  }
  displayPrintf(display, DISPLAY_INFO, "Transferred %d blocks, %d total bytes",
                static_cast<int>(err == tErrNone ? number : number - 1), static_cast<int>(total));
  isp.SetEcho(1);
  if (err != tErrNone) {
    // The flash was erased before the copy began: say what is left and that
    // a new run starts over.
    displayPrintf(display, DISPLAY_ERROR,
                  "Recovery Error transfering data to device ==> [%d, %s]: %s; the chip is erased "
                  "and partly written (%u of %u bytes): run the recovery again",
                  static_cast<int>(err), tError_GetErrorText(err),
                  tFile_Exists(port.c_str()) ? "the chip stopped answering or refused the write"
                                              : "the port went away",
                  written, wanted);
    return false;
  }
  displayPrintf(display, DISPLAY_INFO, "Rebooting Device");
  isp.GoToAddress(0);
  return true;
}

tErr transferLoaderSerialImx(FlasherDisplayInterface* /*display*/, const BirdFile& loader,
                             std::string port) {
  debugLog(DEBUG_Flasher, "Transfer Loader via Serial Interface (iMX):\n");
  const std::vector<BirdBlock> blocks = loader.blocksOfType(BIRD_BLOCK_LOADER);
  if (blocks.empty()) return tErrParam;
  IMXSerialLoader imx;  // releases the transport on every return
  if (port == "USB") {
    imx.setLoader(new HID_SDPLoader(kImxRomVendorId, kImxRomProductId));
  } else {
    imx.setLoader(new Serial_SDPLoader(port.c_str()));
  }
  if (imx.open() != tErrNone) return tErrNotReady;
  int index = 0;
  for (const BirdBlock& block : blocks) {
    const std::span<const u8> image = loader.blockImage(block);
    debugLog(DEBUG_Flasher, "Writting Block: %d, size %zu, address: %d\b", index, image.size(),
             static_cast<int>(block.loadAddress));
    if (imx.writeImage(std::vector<u8>(image.begin(), image.end()), block.loadAddress) != 0) {
      return tErrConnection;
    }
    ++index;
  }
  u32 start = kLiveLoaderStart;
  const std::vector<BirdBlock> starts = loader.blocksOfType(kBirdBlockStart);
  if (!starts.empty()) {
    const std::span<const u8> data = loader.blockData(starts.front());
    if (data.size() >= 4) start = gv::LoadBE32(data.data());
  }
  imx.jumpToAddress(start);
  return tErrNone;
}

bool _get_fingerprint_imx(FlasherDisplayInterface* display, FlasherApp& app, std::string port,
                          u32 serial, std::string firmwareFile, u32 words[4], bool resetAfter,
                          std::string* why) {
  std::string reason;
  auto fail = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  std::unique_ptr<FlasherStore> store = createStore(display, app.storageDir, "_get_fingerprint_imx");
  if (!store) return fail("the firmware store could not be opened");
  const u32 sn = serial == 0 ? kLiveLoaderSerial : serial;
  if (!firmwareFile.empty() && sn == kLiveLoaderSerial) {
    displayPrintf(display, DISPLAY_ERROR,
                  "Add serial number or remove the bird filename to use a default recovery image.");
    return fail("a firmware file needs the device's serial number (-d)");
  }
  BirdFile loader;
  try {
    loader = liveLoaderFile(app, *store, sn, firmwareFile);
  } catch (const std::exception& e) {
    debugLog(DEBUG_APP, "%s\n", e.what());
    return fail(std::string("no live loader: ") + e.what());
  }
  tErr err = transferLoaderSerialImx(display, loader, port);
  if (err != tErrNone) {
    debugLog(DEBUG_APP, "Error loading liveloader.\n");
    return fail(errorText("the i.MX boot ROM did not take the live loader", err));
  }
  Module module(0, 0);
  if (applyNetworkConfig(&module, display) != tErrNone) return fail("no network configuration");
  if (!connectLiveLoader(&module, sn)) {
    debugLog(DEBUG_APP, "Could not connect to device.\n");
    return fail("the live loader did not appear on USB");
  }
  err = readLiveLoaderWords(&module, words, &reason);
  if (err != tErrNone) return fail("the live loader answered on USB, but " + reason);
  if (resetAfter) {
    SystemClass system;
    system.init(&module, 0);
    system.reset();
  }
  return true;
}

bool getChipFingerprint(FlasherApp& app, u32 words[4], std::string port, u32 serial,
                        std::string firmwareFile, u32 baud, bool resetAfter) {
  std::string ispWhy;
  bool lpcAnswered = false;  // the port answered as no i.MX boot ROM does
  u64 probeBytes = 0;        // what the probes sent, for the i.MX ROM's framing
  {
    NXPSerialLoader isp;
    tErr err = isp.Open(port.c_str(), baud);
    if (err != tErrNone) {
      debugLog(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
      ispWhy = errorText("the port could not be opened", err);
      // "USB" names the i.MX ROM on USB; any other port that cannot be
      // opened serves neither family.
      if (port != "USB") {
        std::string cause = gv::platform::SerialPortProblem(port);
        if (cause.empty()) cause = ispWhy;
        app.chipFamily = 0;
        displayPrintf(app.display, DISPLAY_ERROR, "Could not open the serial port %s: %s",
                      port.c_str(), cause.c_str());
        return false;
      }
    } else {
      debugLog(DEBUG_APP, "\n\tSync to Device:\n");
      err = isp.ispSync();
      if (err != tErrNone) {
        debugLog(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 static_cast<int>(err));
        ispWhy = errorText("no synchronisation", err);
        // A ROM that an earlier run synchronised (and that was not reset
        // since) is in command mode and takes "?" as a command line.
        const tErr resumed = isp.resumeCommandMode();
        if (resumed == tErrNone) {
          debugLog(DEBUG_APP, "\tThe boot ROM was in command mode already\n");
          err = tErrNone;
        } else if (isp.bytesReceived() > 0) {
          lpcAnswered = true;
          ispWhy += "; the port answered, but not as a boot ROM in command mode";
        }
      }
      if (err == tErrNone) {
        debugLog(DEBUG_APP, "\n\tGet Info from Device:\n");
        err = isp.ReadPartUID();
        if (err != tErrNone) {
          debugLog(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
          ispWhy = errorText("no identification", err);
          lpcAnswered = true;
        } else {
          std::copy(isp.partUid(), isp.partUid() + 4, words);
          isp.Close();
          app.chipFamily = CHIP_FAMILY_LPC;
          return true;
        }
      }
      probeBytes = isp.bytesSent();
    }
  }  // the ISP's stream is closed before the i.MX path opens the port
  // Something on the port answered the ISP's bytes: an i.MX serial download
  // ROM says nothing before a whole command, so the i.MX protocol is not sent
  // to this port.
  if (lpcAnswered) {
    app.chipFamily = 0;
    displayPrintf(app.display, DISPLAY_ERROR,
                  "An LPC boot ROM answered on %s but could not be used (%s); nothing was sent "
                  "for an i.MX chip",
                  port.c_str(), ispWhy.c_str());
    return false;
  }
  if (probeBytes > 0 && port != "USB") completeProbeCommand(port, baud, probeBytes);
  app.chipFamily = CHIP_FAMILY_IMX;
  std::string imxWhy;
  if (_get_fingerprint_imx(app.display, app, port, serial, firmwareFile, words, resetAfter,
                           &imxWhy)) {
    return true;
  }
  displayPrintf(app.display, DISPLAY_ERROR,
                "No LPC boot ROM answered on %s (%s); i.MX path: %s", port.c_str(),
                ispWhy.c_str(), imxWhy.c_str());
  return false;
}

bool recoverDevice(FlasherApp& app, std::string port, u32 build, u32 /*baud*/, u32 serial,
                   std::string firmwareFile, bool /*override*/) {
  FlasherDisplayInterface* display = app.display;
  const u32 t0 = tTime_GetMSTicks();
  u32 words[4] = {0, 0, 0, 0};
  if (!getChipFingerprint(app, words, port, serial, firmwareFile, kRecoveryIspBaud, false)) {
    displayPrintf(display, DISPLAY_ERROR, "Could not get Device Identifier");
    return false;
  }
  u32 buildNo = 0;
  if (firmwareFile.empty()) {
    bool got = false;
    try {
      got = ServerCommClass::GetRecoveryInfo(words, &serial, &buildNo, app.serverUrl.c_str());
    } catch (const std::exception& e) {
      debugLog(DEBUG_APP, "%s\n", e.what());
    }
    if (!got) {
      displayPrintf(display, DISPLAY_ERROR,
                    "Failed to retrieve recovery information from Tessaron server");
      return false;
    }
    if (build != 0) buildNo = build;
    if (buildNo == 0) {
      buildNo = recoveryBuild(app, serial);
      if (buildNo == 0) {
        displayPrintf(display, DISPLAY_ERROR,
                      "No build to recover device %08X: the server names none, and none could be "
                      "downloaded or found in the store",
                      serial);
        return false;
      }
    }
  }
  BirdFile firmware;
  if (!loadBirdOrReport(app, "Recovering", firmwareFile, serial, buildNo, true, &firmware))
    return false;
  if (!firmware.blocksOfType(BIRD_BLOCK_OFFSETS).empty()) {
    displayPrintf(display, DISPLAY_ERROR, "Flasher does not support offline recovery");
    return false;
  }
  // The image must already carry the device's serial number: nothing patches
  // it here, and the chip is erased next.
  if (serial != 0 && !firmware.matchesSerial(serial)) {
    displayPrintf(display, DISPLAY_ERROR,
                  "The firmware file is not for device %08X (its descriptor names another serial "
                  "number); nothing was written",
                  serial);
    return false;
  }

  bool result = false;
  switch (app.chipFamily) {
    case CHIP_FAMILY_IMX: {
      Module module(0, 0);
      tEtherConfig config;
      config.networking = 0;
      config.fallback = 0;
      config.localOnly = 1;
      config.port = 0;
      const u8 loopback[4] = {127, 0, 0, 1};
      memcpy(&config.interfaceAddress, loopback, 4);
      if (module.setConfig(config) != tErrNone) {
        displayPrintf(display, DISPLAY_ERROR, "Failed to SET network configuration");
        displayPrintf(display, DISPLAY_ERROR, "Failed to transfer firmware");
        break;
      }
      // The live loader answers to its own serial number or to the device's;
      // serial 0 would take any device of the family, so it is not asked for.
      bool connected = false;
      for (u32 n = 1; n <= kLiveLoaderTries && !connected; ++n) {
        if (module.discoverAndConnect(USB, kLiveLoaderSerial) == tErrNone && module.isConnected()) {
          connected = true;
        } else if (serial != 0 && module.discoverAndConnect(USB, serial) == tErrNone &&
                   module.isConnected()) {
          connected = true;
        } else if (n < kLiveLoaderTries) {
          tTime_MSSleep(flasherTiming().returnDelayMs);
        }
      }
      if (!connected) {
        displayPrintf(display, DISPLAY_ERROR, "Could not connect to device");
        break;
      }
      u32 again[4] = {0, 0, 0, 0};
      std::string why;
      if (readLiveLoaderWords(&module, again, &why) != tErrNone) {
        displayPrintf(display, DISPLAY_ERROR, "Could not read the identifier again: %s; nothing was written",
                      why.c_str());
        break;
      }
      if (!std::equal(again, again + 4, words)) {
        displayPrintf(display, DISPLAY_ERROR,
                      "The device on USB is another chip: [ %08X %08X %08X %08X ] instead of "
                      "[ %08X %08X %08X %08X ]; nothing was written",
                      again[0], again[1], again[2], again[3], words[0], words[1], words[2], words[3]);
        break;
      }
      const gv::platform::StopSignalRelease release;
      holdStopSignalsWhileRecovering(
          port,
          "Stopping now would leave the chip without a whole firmware: the recovery goes on until "
          "the chip starts (a second signal stops it anyway)",
          "the chip's firmware is partly written");
      const tErr err = transferFirmware(display, &module, firmware, false, app.useUeiBytes != 0);
      if (err != tErrNone) {
        displayPrintf(display, DISPLAY_ERROR, "Failed to transfer firmware");
        break;
      }
      result = true;
      break;
    }
    case CHIP_FAMILY_LPC:
      result = ispFlashFirmware(display, firmware, port, kRecoveryIspBaud);
      break;
    default:
      displayPrintf(display, DISPLAY_ERROR, "Unknown device");
      break;
  }
  if (result) {
    displayPrintf(display, DISPLAY_INFO, "Update time: %.4f sec",
                  static_cast<double>(tTime_GetMSTicks() - t0) / 1000.0);
    if (gv::platform::PendingStopSignal() != 0) {
      displayPrintf(display, DISPLAY_ERROR, "The chip was recovered: stopping now, as asked");
    }
  }
  return result;
}
