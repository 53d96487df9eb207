/*
 * Exercises FlasherEntity and the transferLoader, transferFirmware and validateBirdForDevice
 * helpers against LoaderRig, a simulated loader device that records every frame it receives, keeps
 * loader RAM and flash contents, and counts reboots, writes and SUM requests. The rig can be told
 * to answer one subcommand wrongly a set number of times. Bird files are built in memory and
 * parsed back through BirdFile. A full run calls transferLoader first, which leaves the device
 * running its loader with the stop signals held, then transferFirmware, which writes flash and
 * reboots the device.
 */
#include "tool/flasher_entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gridvault/EntityClasses.h"
#include "tests/sim/debug_log_capture.h"
#include "tests/sim/flasher_timing.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/recording_display.h"
#include "tool/firmware_transfer.h"
#include "platform/tool_signals.h"

namespace {

using gvsim::LoaderRig;
using gvsim::PatternImage;
using gvsim::RecordingDisplay;
using gvsim::device::Bytes;
using gvsim::device::LoaderDevice;
using gvsim::device::LoaderFault;
using namespace gvsim::device;

// Addresses placed in StandardBird's blocks and read back from the device's loader RAM and flash
// by the assertions.
constexpr u32 kFirmwareAddress = 0x4000;
constexpr u32 kLoaderAddress = 0x10000000;

// Serializes the blocks with the test bird builder and parses them through BirdFile, so each test
// also goes through the real bird parser; a parse failure is recorded as a test failure but does
// not stop the test.
BirdFile MakeBird(const std::vector<gvsim::bird::Block>& blocks) {
  const std::vector<u8> file = gvsim::bird::buildFile(blocks);
  BirdFile bird;
  EXPECT_TRUE(bird.loadFromBuffer(file.data(), file.size()));
  return bird;
}

// Loader and firmware images of 100 and 3000 bytes; 3000 is the length the tests read back from
// flash and the figure the write and byte counts below are worked from.
struct Images {
  std::vector<u8> loader = PatternImage(100, 7);
  std::vector<u8> firmware = PatternImage(3000, 9);
};

// One loader block and one firmware block, with serial 40F5849A in the file; ValidateBirdForDevice
// depends on that serial.
BirdFile StandardBird(const Images& images) {
  gvsim::bird::Firmware fw;
  fw.loaderAddress = kLoaderAddress;
  fw.loaderImage = images.loader;
  fw.firmwareAddress = kFirmwareAddress;
  fw.firmwareImage = images.firmware;
  fw.serial = "40F5849A";
  return MakeBird(gvsim::bird::firmwareBlocks(fw));
}

class FlasherEntityTest : public ::testing::Test {
 protected:
  // A loader run holds the stop signals until its caller lets go of them.
  void TearDown() override { gv::platform::ReleaseStopSignals(); }

  gvsim::FastFlasherTiming timing;
};

// Runs once without and once with UEI data, each on a fresh rig so the device's counters start at
// zero.
TEST_F(FlasherEntityTest, LoaderThenFirmwareLandsInFlash) {
  for (const bool uei : {false, true}) {
    LoaderDevice::Config config;
    config.ueiData = uei;
    LoaderRig rig(config);
    ASSERT_EQ(rig.connected, tErrNone);
    Images images;
    const BirdFile bird = StandardBird(images);
    RecordingDisplay display;
    // Clears any hold left by an earlier pass so the check after transferLoader sees only this
    // run's hold.
    gv::platform::ReleaseStopSignals();
    ASSERT_EQ(transferLoader(&display, &rig.module, bird), tErrNone);
    EXPECT_TRUE(gv::platform::StopSignalsHeld());  // the device runs its loader now
    // The loader run must leave exactly one RAM region, at kLoaderAddress, holding the loader
    // image byte for byte.
    const auto ram = rig.device->LoaderRam();
    ASSERT_EQ(ram.size(), 1u);
    EXPECT_EQ(ram[0].first, kLoaderAddress);
    EXPECT_EQ(ram[0].second, images.loader);
    EXPECT_TRUE(rig.device->loader_running());
    // The uei flag goes both to the rig's config and to transferFirmware; the streamed value names
    // the pass that failed.
    ASSERT_EQ(transferFirmware(&display, &rig.module, bird, false, uei), tErrNone) << uei;
    EXPECT_EQ(rig.device->Flash(kFirmwareAddress, 3000), images.firmware) << uei;
    EXPECT_EQ(rig.device->reboots(), 1u);
    // Worked: five pieces of 512 carry 2560 bytes and the sixth carries the remaining 440.
    EXPECT_EQ(rig.device->writes(), 6u);  // 3000 bytes in pieces of 512
    // UEI settings reach the device in the UEI pass and never in the other.
    EXPECT_EQ(rig.device->uei_sets() > 0, uei);
    // 3004 is the 3000 image bytes plus four more counted with the single block.
    EXPECT_TRUE(display.saw("Transferred 1 blocks, 3004 total bytes"));
    EXPECT_FALSE(rig.module.isConnected());  // the reboot dropped the link
  }
}

// A block here is four leading bytes followed by its data; 27 data bytes must leave as one frame
// of 26 and one of 1, followed by a single SUM request while the sum check is on.
TEST_F(FlasherEntityTest, ChunksOfTwentySixBytesAndTheSum) {
  LoaderRig rig;
  FlasherEntity entity;
  entity.init(&rig.module, 0, true, false);
  std::vector<u8> block = {0x10, 0, 0, 0};
  const std::vector<u8> image = PatternImage(27);
  block.insert(block.end(), image.begin(), image.end());
  u16 size = 0;
  // loaderInit runs before TransferPrepare on this entity.
  ASSERT_EQ(entity.loaderInit(), tErrNone);
  ASSERT_EQ(entity.TransferPrepare(block.data(), static_cast<s32>(block.size()), 0, &size), tErrNone);
  // The device reports 512 as the block size in its PREPARE reply.
  EXPECT_EQ(size, 512);
  ASSERT_EQ(entity.loaderTransfer(block.data(), static_cast<u32>(block.size())), tErrNone);
  std::vector<size_t> dataLengths;
  // Data frames are picked out by the command at index 2 and the subcommand at index 3; whatever
  // follows those four bytes is counted as data.
  for (const Bytes& frame : rig.device->received()) {
    if (frame.size() >= 4 && frame[2] == kUpgradeCommand && frame[3] == kUpgradeData) {
      dataLengths.push_back(frame.size() - 4);
    }
  }
  EXPECT_EQ(dataLengths, (std::vector<size_t>{26, 1}));
  EXPECT_EQ(rig.device->sum_requests(), 1u);

  // Without the sum check no SUM goes out.
  entity.init(&rig.module, 0, false, false);
  ASSERT_EQ(entity.TransferPrepare(block.data(), static_cast<s32>(block.size()), 0, &size), tErrNone);
  ASSERT_EQ(entity.loaderTransfer(block.data(), static_cast<u32>(block.size())), tErrNone);
  // Still the one SUM from the first transfer: calling init again reconfigured the same entity.
  EXPECT_EQ(rig.device->sum_requests(), 1u);
}

// Each case spoils the first reply to one subcommand and expects the code the entity maps it to:
// short or zero-size replies give tErrPacket, status 1 gives tErrInvalidOption, and silence gives
// tErrTimeout.
TEST_F(FlasherEntityTest, ShortRepliesAndBadBlocks) {
  struct Case {
    u8 sub;
    LoaderFault fault;
    tErr want;
  };
  const Case cases[] = {
      {kUpgradeInit, LoaderFault::kShortReply, tErrPacket},
      {kUpgradePrepare, LoaderFault::kShortReply, tErrPacket},
      {kUpgradePrepare, LoaderFault::kBlockSizeZero, tErrPacket},
      {kUpgradePrepare, LoaderFault::kStatus1, tErrInvalidOption},
      {kUpgradePrepare, LoaderFault::kNoReply, tErrTimeout},
  };
  for (const Case& c : cases) {
    LoaderRig rig;
    // Count 1: only the first matching request is spoiled.
    rig.device->AddFault(c.sub, c.fault, 1);
    FlasherEntity entity;
    entity.init(&rig.module, 0, true, false);
    const u8 block[8] = {0x10, 0, 0, 0, 1, 2, 3, 4};
    u16 size = 0;
    // INIT faults are reached through loaderInit, and all others through TransferPrepare on an
    // eight-byte block.
    const tErr got = c.sub == kUpgradeInit ? entity.loaderInit()
                                           : entity.TransferPrepare(block, 8, 0, &size);
    EXPECT_EQ(got, c.want) << int(c.sub) << " " << int(c.fault);
  }
  // Inputs shorter than the four leading bytes a block needs are refused with tErrParam by all
  // three calls.
  LoaderRig rig;
  const size_t connected = rig.device->received_count();  // the connection's own queries
  FlasherEntity entity;
  entity.init(&rig.module, 0, true, false);
  const u8 tiny[3] = {0, 0, 0};
  u16 size = 0;
  EXPECT_EQ(entity.TransferPrepare(tiny, 3, 0, &size), tErrParam);
  EXPECT_EQ(entity.loaderTransfer(tiny, 3), tErrParam);
  EXPECT_EQ(entity.firmwareTransfer(tiny, 3, 64, nullptr), tErrParam);
  // Equal counts show that no request went out for the refused inputs.
  EXPECT_EQ(rig.device->received_count(), connected);
}

// Every fault of the device ends in a complete, correct image after the
// block retries, or in an error with no reboot and the image not claimed.
TEST_F(FlasherEntityTest, FaultsEndInARetryOrAnError) {
  // count, skip and delay go to AddFault unchanged; succeeds says whether the block retries must
  // absorb the fault.
  struct Case {
    const char* name;
    u8 sub;
    LoaderFault fault;
    u32 count;
    u32 skip;
    u32 delay;
    bool succeeds;
  };
  // The prepare rows fix the retry budget: four refusals in a row still end in a full image, while
  // five end in an error, so a block gets five tries.
  const Case cases[] = {
      {"data no reply", kUpgradeData, LoaderFault::kNoReply, 1, 3, 0, true},
      {"data late reply", kUpgradeData, LoaderFault::kLateReply, 1, 3, 1300, true},
      {"data wrong count", kUpgradeData, LoaderFault::kWrongCount, 3, 2, 0, true},
      {"data wrong count forever", kUpgradeData, LoaderFault::kWrongCount, 1000, 0, 0, false},
      {"data link dropped mid-block", kUpgradeData, LoaderFault::kDropLink, 1, 30, 0, true},
      {"sum wrong", kUpgradeSum, LoaderFault::kWrongSum, 2, 1, 0, true},
      {"sum status 1", kUpgradeSum, LoaderFault::kStatus1, 1, 0, 0, true},
      {"sum short", kUpgradeSum, LoaderFault::kShortReply, 1, 0, 0, true},
      {"sum no reply", kUpgradeSum, LoaderFault::kNoReply, 1, 0, 0, true},
      {"write status 1", kUpgradeWrite, LoaderFault::kStatus1, 4, 1, 0, true},
      {"write status 1 always", kUpgradeWrite, LoaderFault::kStatus1, 1000, 0, 0, false},
      {"write short", kUpgradeWrite, LoaderFault::kShortReply, 1, 2, 0, true},
      // A failed PREPARE is one try of its block, like a failed transfer.
      {"prepare block size 0", kUpgradePrepare, LoaderFault::kBlockSizeZero, 1, 0, 0, true},
      {"prepare status 1", kUpgradePrepare, LoaderFault::kStatus1, 4, 0, 0, true},
      {"prepare no reply", kUpgradePrepare, LoaderFault::kNoReply, 2, 0, 0, true},
      {"prepare link dropped", kUpgradePrepare, LoaderFault::kDropLink, 1, 0, 0, true},
      {"prepare status 1 five times", kUpgradePrepare, LoaderFault::kStatus1, 5, 0, 0, false},
      {"prepare block size 0 always", kUpgradePrepare, LoaderFault::kBlockSizeZero, 1000, 0, 0,
       false},
  };
  // One bird serves all cases; each case gets a fresh rig, display and fault list.
  Images images;
  const BirdFile bird = StandardBird(images);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderRig rig;
    ASSERT_EQ(rig.connected, tErrNone);
    RecordingDisplay display;
    // The loader goes over before the fault is armed, so only the firmware transfer meets it.
    ASSERT_EQ(transferLoader(&display, &rig.module, bird), tErrNone);
    rig.device->AddFault(c.sub, c.fault, c.count, c.skip, c.delay);
    const tErr got = transferFirmware(&display, &rig.module, bird, false, false);
    if (c.succeeds) {
      EXPECT_EQ(got, tErrNone);
      EXPECT_EQ(rig.device->Flash(kFirmwareAddress, 3000), images.firmware);
      EXPECT_EQ(rig.device->reboots(), 1u);
    } else {
      EXPECT_NE(got, tErrNone);
      EXPECT_EQ(rig.device->reboots(), 0u);
      EXPECT_FALSE(display.errorLines().empty());
    }
  }
}

// Tries that the device did not answer wait longer each time (the link may
// be down for a while); tries that it refused go again at once.
TEST_F(FlasherEntityTest, UnansweredTriesWaitLongerEachTime) {
  // waits holds the "Waiting N ms" entries expected in the flasher debug log, in order.
  struct Case {
    const char* name;
    u8 sub;
    LoaderFault fault;
    std::vector<std::string> waits;
  };
  // Four unanswered tries give four waits, each double the last and starting at 20 ms; four
  // refusals give none.
  const Case cases[] = {
      {"prepare unanswered", kUpgradePrepare, LoaderFault::kNoReply,
       {"Waiting 20 ms", "Waiting 40 ms", "Waiting 80 ms", "Waiting 160 ms"}},
      {"data unanswered", kUpgradeData, LoaderFault::kNoReply,
       {"Waiting 20 ms", "Waiting 40 ms", "Waiting 80 ms", "Waiting 160 ms"}},
      {"prepare refused", kUpgradePrepare, LoaderFault::kStatus1, {}},
  };
  Images images;
  const BirdFile bird = StandardBird(images);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderRig rig;
    ASSERT_EQ(rig.connected, tErrNone);
    RecordingDisplay display;
    ASSERT_EQ(transferLoader(&display, &rig.module, bird), tErrNone);
    // Four spoiled replies stay inside the five tries a block gets, so every case still ends in a
    // full image.
    rig.device->AddFault(c.sub, c.fault, 4);
    // Started after the loader run, so only the firmware transfer's log is collected.
    gvsim::DebugLogCapture log(DEBUG_Flasher);
    ASSERT_EQ(transferFirmware(&display, &rig.module, bird, false, false), tErrNone);
    const std::string text = log.text();
    std::vector<std::string> waits;
    // Cuts each match from "Waiting " through " ms"; the +3 takes in the three characters of "
    // ms".
    for (size_t at = text.find("Waiting "); at != std::string::npos; at = text.find("Waiting ", at + 1)) {
      waits.push_back(text.substr(at, text.find(" ms", at) + 3 - at));
    }
    EXPECT_EQ(waits, c.waits) << text;
    EXPECT_EQ(rig.device->Flash(kFirmwareAddress, 3000), images.firmware);
  }
}

// In kReply mode the device answers the loader start; in kDrop mode it drops the link instead.
// transferLoader must come back connected either way, and the firmware transfer then works.
TEST_F(FlasherEntityTest, LoaderStartThatDropsTheLinkIsFoundAgain) {
  for (const auto mode : {LoaderDevice::LoadMode::kReply, LoaderDevice::LoadMode::kDrop}) {
    LoaderDevice::Config config;
    config.loadMode = mode;
    LoaderRig rig(config);
    Images images;
    const BirdFile bird = StandardBird(images);
    RecordingDisplay display;
    ASSERT_EQ(transferLoader(&display, &rig.module, bird), tErrNone) << int(mode);
    EXPECT_TRUE(rig.module.isConnected());
    // One drop in kDrop mode, none in kReply.
    EXPECT_EQ(rig.device->link_drops(), mode == LoaderDevice::LoadMode::kReply ? 0u : 1u);
    ASSERT_EQ(transferFirmware(&display, &rig.module, bird, false, false), tErrNone);
    EXPECT_EQ(rig.device->Flash(kFirmwareAddress, 3000), images.firmware);
  }
}

// Two loader blocks and one firmware block; a single wrong SUM on the first loader block ends the
// loader run with tErrInvalidOption, while the firmware transfer above survives the same fault
// twice.
TEST_F(FlasherEntityTest, LoaderRunStopsAtTheFirstFailedBlock) {
  Images images;
  std::vector<gvsim::bird::Block> blocks = {
      gvsim::bird::loaderBlock(kLoaderAddress, images.loader),
      gvsim::bird::loaderBlock(kLoaderAddress + 0x100, images.loader),
      gvsim::bird::firmwareBlock(kFirmwareAddress, images.firmware)};
  const BirdFile bird = MakeBird(blocks);
  LoaderRig rig;
  rig.device->AddFault(kUpgradeSum, LoaderFault::kWrongSum, 1);
  RecordingDisplay display;
  EXPECT_EQ(transferLoader(&display, &rig.module, bird), tErrInvalidOption);
  EXPECT_FALSE(gv::platform::StopSignalsHeld());  // the loader was never started
  EXPECT_EQ(rig.device->loads(), 0u);
  EXPECT_EQ(rig.device->requests(kUpgradePrepare), 1u);  // the second block was never begun
  EXPECT_FALSE(display.errorLines().empty());
}

// A bird holding only a loader block is refused by both transfers with tErrParam before any frame
// is sent, as the unchanged receive count shows.
TEST_F(FlasherEntityTest, BirdWithoutFirmwareIsRefusedBeforeAnythingIsSent) {
  Images images;
  const BirdFile bird = MakeBird({gvsim::bird::loaderBlock(kLoaderAddress, images.loader)});
  LoaderRig rig;
  const size_t connected = rig.device->received_count();  // the connection's own queries
  RecordingDisplay display;
  EXPECT_EQ(transferLoader(&display, &rig.module, bird), tErrParam);
  EXPECT_EQ(transferFirmware(&display, &rig.module, bird, false, false), tErrParam);
  EXPECT_EQ(rig.device->received_count(), connected);
}

// With the drop handler removed, the device stays linked after REBOOT, and the fourth init
// argument decides the outcome. True ends after one pass with two activity lines; false waits for
// a drop that never comes and ends in tErrTimeout with an error line.
TEST_F(FlasherEntityTest, RebootWaitsForTheDropWithADeadline) {
  // No drop handler: the device keeps its link after REBOOT.
  LoaderRig rig;
  rig.device->SetLinkDropHandler(nullptr);
  FlasherEntity entity;
  RecordingDisplay display;
  entity.init(&rig.module, 0, true, true);
  EXPECT_EQ(entity.LoaderReboot(&display), tErrNone);  // routed: one pass
  EXPECT_EQ(display.count(RecordingDisplay::Kind::Activity), 2u);
  entity.init(&rig.module, 0, true, false);
  EXPECT_EQ(entity.LoaderReboot(&display), tErrTimeout);
  EXPECT_FALSE(display.errorLines().empty());
}

// A leftover status reply that reports failure must not be taken as the answer to the next
// PREPARE.
TEST_F(FlasherEntityTest, StaleRepliesAreDrainedBeforeEachRequest) {
  LoaderRig rig;
  FlasherEntity entity;
  entity.init(&rig.module, 0, true, false);
  // A stale status reply with a failing status waits in the queue.
  rig.device->Send(MakeFrame(0x02, {kUpgradeCommand, kUpgradeStatus, 1, 0, 0}));
  // The always-true WaitFor and the 100 ms sleep let the stale frame arrive before the request is
  // made.
  ASSERT_TRUE(rig.device->WaitFor([&] { return true; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const u8 block[8] = {0x10, 0, 0, 0, 1, 2, 3, 4};
  u16 size = 0;
  // Success with the real block size of 512 shows that the stale frame was dropped rather than
  // read as the reply.
  EXPECT_EQ(entity.TransferPrepare(block, 8, 0, &size), tErrNone);
  EXPECT_EQ(size, 512);
}

// The default rig offers no UEI data, so the check fails and ueiDataSupported stays false;
// re-initializing the same entity on a rig set up with UEI data and the given features value makes
// all three checks pass.
TEST_F(FlasherEntityTest, UeiDataNeedsTheDevicesCapability) {
  LoaderRig rig;  // no UEI data
  FlasherEntity entity;
  entity.init(&rig.module, 0, true, false);
  EXPECT_NE(entity.CheckUEIDataSupport(), tErrNone);
  EXPECT_FALSE(entity.ueiDataSupported());
  LoaderDevice::Config config;
  config.ueiData = true;
  config.protocolFeatures = 0x80000000u;
  LoaderRig uei(config);
  entity.init(&uei.module, 0, true, false);
  EXPECT_EQ(entity.CheckUEIDataSupport(), tErrNone);
  EXPECT_TRUE(entity.ueiDataSupported());
  EXPECT_EQ(entity.checkProtocolFeatures(), tErrNone);
}

// validateBirdForDevice checks the file against the connected device and against the serial passed
// in, returning true only when everything matches.
TEST_F(FlasherEntityTest, ValidateBirdForDevice) {
  Images images;
  LoaderRig rig;
  RecordingDisplay display;
  // The standard file has no offsets and carries the serial 40F5849A.
  const BirdFile bird = StandardBird(images);
  EXPECT_TRUE(validateBirdForDevice(&display, bird, &rig.module, 0x40F5849A));
  // The serial argument has to equal the serial carried in the file.
  EXPECT_FALSE(validateBirdForDevice(&display, bird, &rig.module, 0x11111111));
  // A device that reports another serial number: no model request follows.
  const auto before = rig.device->received().size();
  gvsim::bird::Firmware fw;
  // The patched file places a serial and a descriptor inside its firmware image at these
  // addresses.
  fw.serialAddress = 0x10;
  fw.descriptorAddress = 0x20;
  fw.firmwareImage = PatternImage(256);
  const BirdFile patched = MakeBird(gvsim::bird::firmwareBlocks(fw));
  EXPECT_FALSE(validateBirdForDevice(&display, patched, &rig.module, 0x22222222));
  EXPECT_EQ(rig.device->received().size(), before + 1);
  // A serial number that cannot be read is a mismatch.
  rig.device->SetError(3, 9, 0, 5);
  EXPECT_FALSE(validateBirdForDevice(&display, bird, &rig.module, 0x40F5849A));
  // Another model.
  LoaderDevice::Config config;
  config.model = 17;  // "Tarn1"
  LoaderRig other(config);
  // Same file and serial, but the device reports model 17; validation fails and the display names
  // the device's model.
  EXPECT_FALSE(validateBirdForDevice(&display, bird, &other.module, 0x40F5849A));
  EXPECT_TRUE(display.saw("Connected device model and Bird file model do not match [Tarn1]"));
}

}  // namespace
