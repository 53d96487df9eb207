/*
 * Tests the update command against a simulated loader device and a temporary store, checking what
 * lands in flash, what the device counted, what the display said and what the store recorded. The
 * connected-device tests build one firmware file with PatchableBird and load it into a BirdFile
 * with kSerial set. UpdateRigDevice then drives updateConnectedDevice over a LoaderRig, sharing
 * the fixture's RecordingDisplay, which it clears before each run so every check sees only that
 * run's lines. The last test calls Update_Firmware with a local UpdateServer and a prepared store,
 * and each of its cases fails before any device is sought.
 */
#include "tool/update_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/sim/flasher_timing.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/patched_image.h"
#include "tests/sim/recording_display.h"
#include "tests/sim/scoped_tmpfs.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"
#include "tool/flasher_entity.h"
#include "tool/firmware_transfer.h"
#include "tool/flasher_store.h"
#include "platform/tool_signals.h"

namespace {

using gvsim::LoaderRig;
using gvsim::PatternImage;
using gvsim::RecordingDisplay;
using gvsim::TempDir;
using gvsim::device::LoaderDevice;
using gvsim::device::LoaderFault;
using namespace gvsim::device;

// The messages print this serial as the eight uppercase hex digits "40F5849A", and the store names
// the device's directory the same way.
constexpr u32 kSerial = 0x40F5849A;
// The image runs from here for 5000 bytes (to 0x5388), so the serial slot at 0x4040 and the
// descriptor slot at 0x4080 both fall inside it.
constexpr u32 kFirmwareAddress = 0x4000;

// A firmware file whose image has room for the serial number (at +0x40) and
// the descriptor text (at +0x80).
std::vector<u8> PatchableBird(const std::string& model = "Tarn2") {
  gvsim::bird::Firmware fw;
  fw.firmwareAddress = kFirmwareAddress;
  // 5000 bytes, the same length every test reads back with Flash(kFirmwareAddress, 5000).
  fw.firmwareImage = PatternImage(5000, 3);
  fw.serialAddress = kFirmwareAddress + 0x40;
  fw.descriptorAddress = kFirmwareAddress + 0x80;
  fw.model = model;
  return gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw));
}

// Fixture shared by the connected-device tests; its members live for the whole test, so cases that
// loop inside one test reuse the same directory and display.
class UpdateConnectedTest : public ::testing::Test {
 protected:
  gvsim::FastFlasherTiming timing;
  // One store directory for every case of a test that uses it, so each case overwrites the
  // previous case's record for kSerial.
  TempDir dir{"gv_update_"};
  RecordingDisplay display;

  // The bird file `file` with kSerial set into its firmware.
  static void LoadSerialBird(const std::vector<u8>& file, BirdFile* bird) {
    // ASSERT in a helper only returns from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(bird->loadFromBuffer(file.data(), file.size()));
    ASSERT_TRUE(bird->setSerialNumber(kSerial));
  }

  // Updates the rig's device (kSerial, over TCP/IP, no file path given) to
  // `build` with `bird`, recording in `device`; the display starts empty.
  bool UpdateRigDevice(LoaderRig& rig, const BirdFile& bird, StoreDeviceRecord& device, u32 build,
                       bool override = false) {
    // A fresh app with no storage directory set; only the display is wired, and the device record
    // passed in is where the result is written.
    FlasherApp app;
    app.display = &display;
    display.calls.clear();
    // With an empty path the record names the build, so build 5 is recorded as "5.bird".
    return updateConnectedDevice(app, &rig.module, TCPIP, bird, device, kSerial, "", build, false,
                                 override, 0);
  }
};

// Each case must flash the serial-patched image, reboot once, print an update time and record the
// transfer, whatever the load mode or UEI setting.
TEST_F(UpdateConnectedTest, FirmwareLandsAndTheTransferIsRecorded) {
  struct Case {
    const char* name;
    LoaderDevice::LoadMode load;
    bool ueiDevice;
    bool useUei;
    std::string path;
  };
  const Case cases[] = {
      {"packets", LoaderDevice::LoadMode::kReply, false, true, ""},
      {"uei data, load drops the link", LoaderDevice::LoadMode::kDrop, true, true, ""},
      {"load answered, then the device restarts", LoaderDevice::LoadMode::kReplyThenDrop, false,
       true, ""},
      {"uei offered but not asked for", LoaderDevice::LoadMode::kReply, true, false, ""},
      {"from a file path", LoaderDevice::LoadMode::kReply, false, true, "/some/dir/fw 1.bird"},
  };
  const std::vector<u8> file = PatchableBird();
  const std::vector<u8> expected = gvsim::PatchedFirmwareImage(file, kSerial);
  // The patched image must differ from the raw pattern, or a matching flash would not prove that
  // the serial was written in.
  ASSERT_NE(expected, PatternImage(5000, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderDevice::Config config;
    config.loadMode = c.load;
    config.ueiData = c.ueiDevice;
    LoaderRig rig(config);
    ASSERT_EQ(rig.connected, tErrNone);
    FlasherStore store(dir.path().c_str());
    StoreDeviceRecord device = store.openDevice(kSerial);
    BirdFile bird;
    ASSERT_NO_FATAL_FAILURE(LoadSerialBird(file, &bird));
    FlasherApp app;
    app.display = &display;
    app.storageDir = dir.path();
    app.useUeiBytes = c.useUei;
    display.calls.clear();
    EXPECT_TRUE(updateConnectedDevice(app, &rig.module, TCPIP, bird, device, kSerial, c.path, 321,
                                      false, false, 0));
    EXPECT_EQ(rig.device->Flash(kFirmwareAddress, 5000), expected);
    // UEI bytes are set only when the device offers them and the app asks for them; the fourth
    // case (offered, not asked) expects none.
    EXPECT_EQ(rig.device->uei_sets() > 0, c.ueiDevice && c.useUei);
    EXPECT_EQ(rig.device->reboots(), 1u);
    bool timed = false;
    // Any info line beginning with "Update time: " counts; its value is not checked.
    for (const auto& line : display.infoLines()) timed = timed || line.starts_with("Update time: ");
    EXPECT_TRUE(timed);
    StoreDeviceRecord reread;
    ASSERT_TRUE(store.FindDevice(kSerial, &reread));
    EXPECT_EQ(reread.attributes.getString(kAttrLatestTransfer, ""),
              c.path.empty() ? "321.bird" : c.path);
    // Only the length of the date text is checked: 24 characters.
    EXPECT_EQ(reread.attributes.getString(kAttrLastTransferDate, "").size(), 24u);
  }
}

// A device left in its loader by an earlier run (it refuses loader blocks,
// or answers to the default serial number) gets the firmware straight away.
TEST_F(UpdateConnectedTest, DeviceAlreadyInItsLoaderIsFinished) {
  const std::vector<u8> file = PatchableBird();
  const std::vector<u8> expected = gvsim::PatchedFirmwareImage(file, kSerial);
  // Covers both a loader start that answers and one that drops the link, since the device must be
  // recognised as already in its loader in either case.
  for (const auto mode : {LoaderDevice::LoadMode::kReply, LoaderDevice::LoadMode::kDrop}) {
    SCOPED_TRACE(static_cast<int>(mode));
    LoaderDevice::Config config;
    config.loadMode = mode;
    LoaderRig rig(config);
    ASSERT_EQ(rig.connected, tErrNone);
    BirdFile bird;
    ASSERT_NO_FATAL_FAILURE(LoadSerialBird(file, &bird));
    // The earlier run: loader started, then the run ended.
    ASSERT_EQ(transferLoader(nullptr, &rig.module, bird), tErrNone);
    // Releasing the stop signals ends the earlier run, so the final StopSignalsHeld check sees
    // only what the update itself left held.
    gv::platform::ReleaseStopSignals();
    ASSERT_TRUE(rig.device->loader_running());
    TempDir store_dir("gv_update_loader_");
    FlasherStore store(store_dir.path().c_str());
    StoreDeviceRecord device = store.openDevice(kSerial);
    EXPECT_TRUE(UpdateRigDevice(rig, bird, device, 7));
    // Still one load: the update did not start the loader a second time.
    EXPECT_EQ(rig.device->loads(), 1u);
    EXPECT_EQ(rig.device->reboots(), 1u);
    EXPECT_EQ(rig.device->Flash(kFirmwareAddress, 5000), expected);
    EXPECT_TRUE(display.errorLines().empty());
    // A running loader answers to the default serial number, which shows
    // what it is, whether or not its start dropped the link.
    const std::string expected =
        "Device 40F5849A already runs its loader: going on with the firmware";
    bool said = false;
    for (const auto& line : display.infoLines()) said = said || line == expected;
    EXPECT_TRUE(said) << expected;
    EXPECT_FALSE(gv::platform::StopSignalsHeld());
  }
}

// The store takes a record before the loader start: when it cannot, the
// loader is not started. A record that fails after the device was written
// says the device was updated and why the record failed.
TEST_F(UpdateConnectedTest, RecordFailuresSayWhatTheDeviceGot) {
  struct Case {
    const char* name;
    bool readOnlyFromStart;  // else from the first WRITE on
    u32 loads;
    u32 reboots;
    std::string error;
  };
  const Case cases[] = {
      {"before the loader start", true, 0, 0,
       "The store of device 40F5849A cannot take the record of the loader start (Read-only file "
       "system): the loader was not started"},
      {"after the update", false, 1, 1,
       "Device 40F5849A was updated, but the transfer could not be recorded: Read-only file "
       "system"},
  };
  const std::vector<u8> file = PatchableBird();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderRig rig;
    ASSERT_EQ(rig.connected, tErrNone);
    const std::string mount = dir.path() + "/small";
    // A 64 KiB tmpfs that can be made read-only in the middle of a run.
    gvsim::ScopedTmpfs fs(mount, 64 * 1024);
    ASSERT_TRUE(fs.ok());
    // The entry is opened while the file system is still writable, in both cases.
    StoreDeviceRecord device = FlasherStore(mount.c_str()).openDevice(kSerial);
    if (c.readOnlyFromStart) {
      ASSERT_TRUE(fs.makeReadOnly());
    } else {
      // The hook makes the store read-only at the first WRITE, after the loader-start record was
      // taken but before the transfer record, so the device gets the firmware yet the record
      // fails.
      rig.device->SetRequestHook([&](u8 sub, u32 nth) {
        if (sub == kUpgradeWrite && nth == 1) EXPECT_TRUE(fs.makeReadOnly());
      });
    }
    BirdFile bird;
    ASSERT_NO_FATAL_FAILURE(LoadSerialBird(file, &bird));
    EXPECT_FALSE(UpdateRigDevice(rig, bird, device, 5));
    // The hook captures fs by reference, and fs is destroyed before the rig, so the hook is
    // cleared first.
    rig.device->SetRequestHook(nullptr);
    EXPECT_EQ(rig.device->loads(), c.loads);
    EXPECT_EQ(rig.device->reboots(), c.reboots);
    if (c.reboots != 0) {
      EXPECT_EQ(rig.device->Flash(kFirmwareAddress, 5000),
                gvsim::PatchedFirmwareImage(file, kSerial));
    }
    EXPECT_EQ(display.errorLines(), std::vector<std::string>{c.error});
  }
}

// No failed update may record "5.bird"; an override that lets a model mismatch through succeeds
// and records it.
TEST_F(UpdateConnectedTest, FailuresRecordNothing) {
  struct Case {
    const char* name;
    u8 model;
    bool override;
    u8 sub;
    LoaderFault fault;
    bool succeeds;
    std::string error;
  };
  const Case cases[] = {
      {"other model", 17, false, 0xFF, LoaderFault::kNoReply, false, "Birdfile failed validation"},
      {"other model with override", 17, true, 0xFF, LoaderFault::kNoReply, true, ""},
      {"write always fails", 19, false, kUpgradeWrite, LoaderFault::kStatus1, false,
       "Firmware transfer to 40F5849A failed [29, "},
      {"loader block refused", 19, false, kUpgradePrepare, LoaderFault::kStatus1, false,
       "Error transferring loader block 1 [29, "},
  };
  const std::vector<u8> file = PatchableBird();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderDevice::Config config;
    config.model = c.model;
    LoaderRig rig(config);
    // 0xFF marks a case with no fault; otherwise the request fails 1000 times, more than any retry
    // in one run.
    if (c.sub != 0xFF) rig.device->AddFault(c.sub, c.fault, 1000);
    TempDir store_dir("gv_update_fail_");
    FlasherStore store(store_dir.path().c_str());
    StoreDeviceRecord device = store.openDevice(kSerial);
    BirdFile bird;
    ASSERT_NO_FATAL_FAILURE(LoadSerialBird(file, &bird));
    EXPECT_EQ(UpdateRigDevice(rig, bird, device, 5, c.override), c.succeeds);
    StoreDeviceRecord reread;
    ASSERT_TRUE(store.FindDevice(kSerial, &reread));
    // The record names the build only when the update succeeded.
    EXPECT_EQ(reread.attributes.getString(kAttrLatestTransfer, "") == "5.bird", c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(rig.device->reboots(), 0u);
      bool seen = false;
      // A prefix match, because the error text continues after "[29, " with details the test does
      // not pin down.
      for (const auto& line : display.errorLines()) seen = seen || line.starts_with(c.error);
      EXPECT_TRUE(seen) << c.error;
      // Only a device whose loader was started is left in it, and the run says so.
      const std::vector<std::string> errors = display.errorLines();
      // The "left in its loader" line must appear exactly when the device really runs its loader;
      // a refused loader block never started it, so that case has no such line.
      const bool left =
          std::find(errors.begin(), errors.end(),
                    "Device 40F5849A is left in its loader: run the update (-U) again to finish it") !=
          errors.end();
      EXPECT_EQ(left, rig.device->loader_running());
    }
  }
}

// A failed update says that the device is left in its loader only when the
// device last answered as a running loader; otherwise it says that the device
// did not take the firmware and may be in its loader. A refused loader block
// is no sign of a running loader either.
TEST_F(UpdateConnectedTest, LoaderStateIsSaidOnlyAsTheDeviceShowedIt) {
  // Said only when the device last answered as a running loader.
  constexpr const char* kLeft =
      "Device 40F5849A is left in its loader: run the update (-U) again to finish it";
  // Said when the device's state after a failure is unknown.
  constexpr const char* kMaybe =
      "Device 40F5849A did not take the firmware; it may be in its loader: run the update (-U) "
      "again to finish it";
  struct Case {
    const char* name;
    std::function<void(LoaderDevice&)> arrange;
    const char* loaderLine;  // the line about the loader, or null for none
    bool loaderRunning;      // where the device is afterwards
  };
  const Case cases[] = {
      {"LOAD ignored", [](LoaderDevice& d) { d.AddFault(kUpgradeLoad, LoaderFault::kIgnored, 1); },
       kMaybe, false},
      {"restarted into its firmware after the second WRITE",
       [](LoaderDevice& d) {
         // After the second WRITE the device restarts into its firmware, so it has left the loader
         // and the run can only say it may be in it.
         d.SetRequestHook([&d](u8 sub, u32 nth) {
           if (sub == kUpgradeWrite && nth == 2) d.RestartIntoFirmware();
         });
       },
       kMaybe, false},
      {"loader refuses every WRITE",
       [](LoaderDevice& d) { d.AddFault(kUpgradeWrite, LoaderFault::kStatus1, 1000); }, kLeft,
       true},
      {"link lost after committed WRITEs",
       [](LoaderDevice& d) { d.AddFault(kUpgradeWrite, LoaderFault::kIgnored, 1000, 2); }, kLeft,
       true},
      {"first loader block refused by the firmware",
       [](LoaderDevice& d) { d.AddFault(kUpgradePrepare, LoaderFault::kStatus1, 1); }, nullptr,
       false},
  };
  const std::vector<u8> file = PatchableBird();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderRig rig;
    ASSERT_EQ(rig.connected, tErrNone);
    c.arrange(*rig.device);
    TempDir store_dir("gv_update_state_");
    FlasherStore store(store_dir.path().c_str());
    StoreDeviceRecord device = store.openDevice(kSerial);
    BirdFile bird;
    ASSERT_NO_FATAL_FAILURE(LoadSerialBird(file, &bird));
    EXPECT_FALSE(UpdateRigDevice(rig, bird, device, 5));
    // The hook captures the device by reference; clearing it keeps it from outliving the case.
    rig.device->SetRequestHook(nullptr);
    EXPECT_EQ(rig.device->reboots(), 0u);
    EXPECT_EQ(rig.device->loader_running(), c.loaderRunning);
    const std::vector<std::string> errors = display.errorLines();
    const bool left = std::find(errors.begin(), errors.end(), kLeft) != errors.end();
    const bool maybe = std::find(errors.begin(), errors.end(), kMaybe) != errors.end();
    // A null loaderLine becomes "", which equals neither kLeft nor kMaybe, so both lines must then
    // be absent.
    const std::string loaderLine = c.loaderLine != nullptr ? c.loaderLine : "";
    EXPECT_EQ(left, loaderLine == kLeft);
    EXPECT_EQ(maybe, loaderLine == kMaybe);
    // The loader here is started by this run, so no line may claim it was found already running.
    for (const auto& line : display.infoLines()) {
      EXPECT_EQ(line.find("already runs its loader"), std::string::npos) << line;
    }
    EXPECT_FALSE(gv::platform::StopSignalsHeld());
  }
}

// The choice of the build, up to the load of its file (no device is looked
// for: every case ends before the connection).
TEST(UpdateBuildChoice, FromServerSettingsOrNothing) {
  struct Case {
    const char* name;
    std::string settings;  // the device's settings file; empty: no store entry
    std::string path;      // "STORE/" stands for the store's directory
    std::vector<std::string> info;
    std::string error;
    // Files written into the store's directory first (name, bytes).
    std::vector<std::pair<std::string, std::vector<u8>>> files = {};
  };
  // A file with this header word is refused as having no bird header, as the ASSERT below confirms
  // before any case relies on it.
  gvsim::bird::Options zeroWord;
  zeroWord.headerWord = 0x0100;
  // A file whose compressed body cannot be inflated.
  gvsim::bird::Options corrupt;
  corrupt.corruptStream = true;
  const std::vector<u8> zeroWordFile = gvsim::bird::buildFile(
      gvsim::bird::firmwareBlocks(gvsim::bird::Firmware{}), zeroWord);
  // The file the download refuses is refused by every load, for the same reason.
  ASSERT_EQ(checkBirdImage(zeroWordFile.data(), zeroWordFile.size()).reason, "no bird header");
  const Case cases[] = {
      {"no entry, nothing recorded", "", "",
       {"New firmware is available.  Flasher will proceed if valid firmware is found locally."},
       "Could not find valid build for this device."},
      {"latest download", "LATEST_DOWNLOAD=12.bird\n", "",
       {"New firmware is available.  Flasher will proceed if valid firmware is found locally.",
        "Updating with the Latest Download", "Updating firmware with build: 12"},
       "Failed to load bird file: the file does not exist"},
      {"latest transfer", "LATEST_TRANSFER=13.bird\n", "",
       {"New firmware is available.  Flasher will proceed if valid firmware is found locally.",
        "Updating with the Latest Transfer", "Updating firmware with build: 13"},
       "Failed to load bird file: the file does not exist"},
      {"latest download damaged", "LATEST_DOWNLOAD=12.bird\n", "",
       {"New firmware is available.  Flasher will proceed if valid firmware is found locally.",
        "Updating with the Latest Download", "Updating firmware with build: 12"},
       "Failed to load bird file: the body cannot be inflated (zlib error -3)",
       {{"40F5849A/12.bird", gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(
                                 gvsim::bird::Firmware{}), corrupt)}}},
      {"file with a zero header byte", "", "STORE/zero.bird",
       {"Updating from Birdfile: STORE/zero.bird"},
       "Failed to load bird file: no bird header",
       {{"zero.bird", zeroWordFile}}},
      {"file that is no bird file", "", "STORE/text.bird",
       {"Updating from Birdfile: STORE/text.bird"},
       "Failed to load bird file: no bird header",
       {{"text.bird", {'h', 'e', 'l', 'l', 'o', '\n'}}}},
      {"file without blocks", "", "STORE/empty.bird",
       {"Updating from Birdfile: STORE/empty.bird"},
       "Failed to load bird file: the file holds no blocks",
       {{"empty.bird", gvsim::bird::buildFile({})}}},
      {"missing file", "", "STORE/none.bird",
       {"Updating from Birdfile: STORE/none.bird"},
       "Failed to load bird file: the file does not exist"},
      {"names that are no build files", "LATEST_DOWNLOAD=../../x.bird\nLATEST_TRANSFER=/tmp/a.bird\n", "",
       {"New firmware is available.  Flasher will proceed if valid firmware is found locally."},
       "Could not find valid build for this device."},
      {"path with a line break", "", "a\nb.bird", {}, "The firmware file path must not hold a line break"},
  };
  // Each case gets its own server, store directory, display and app, so nothing carries over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gvsim::server::UpdateServer server;
    TempDir dir("gv_update_choice_");
    RecordingDisplay display;
    FlasherApp app;
    app.display = &display;
    app.storageDir = dir.path();
    // The server reports build "15" for kSerial; the cases without a path show the "New firmware
    // is available" line.
    app.serverUrl = server.start(false);
    server.set_current(kSerial, "15", "fw");
    // The device's store entry is a directory named by the serial in hex.
    const std::string deviceDir = dir.file("40F5849A");
    if (!c.settings.empty()) {
      std::filesystem::create_directories(deviceDir);
      // Settings lines such as LATEST_DOWNLOAD=12.bird name the build to use; names with a path
      // such as ../../x.bird or /tmp/a.bird are not taken as build files.
      gvsim::writeWholeFile(deviceDir + "/.settings", c.settings);
    }
    // Names are relative to the store directory, so "40F5849A/12.bird" lands inside the device's
    // entry.
    for (const auto& [name, bytes] : c.files)
      gvsim::writeWholeFile(dir.file(name), std::string(bytes.begin(), bytes.end()));
    // Replaces the word STORE, keeping its slash, with the store directory, both at the start and
    // after a space: "Updating from Birdfile: STORE/zero.bird" becomes the same line with the real
    // directory in its place.
    auto inStore = [&](std::string text) {
      if (text.starts_with("STORE/")) text.replace(0, 5, dir.path());
      const size_t at = text.find(" STORE/");
      if (at != std::string::npos) text.replace(at + 1, 5, dir.path());
      return text;
    };
    std::vector<std::string> info;
    for (const std::string& line : c.info) info.push_back(inStore(line));
    // Every case fails, either for want of a build or a loadable file, or because the path is
    // refused outright.
    EXPECT_FALSE(Update_Firmware(app, kSerial, 0, inStore(c.path), 0, 0, false));
    EXPECT_EQ(display.infoLines(), info);
    EXPECT_EQ(display.errorLines(), std::vector<std::string>{c.error});
    // A device without a store entry gets one, except when nothing was tried.
    EXPECT_EQ(std::filesystem::is_directory(deviceDir), c.path.find('\n') == std::string::npos);
  }
}

}  // namespace
