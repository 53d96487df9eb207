/*
 * Tests the recovery commands against simulated hardware: an LPC ISP boot ROM on a pty, an i.MX
 * boot ROM over fake HID or a serial pty, a live loader on a fake USB bus, and a fake update
 * server. RecoveryTest points FlasherApp at a recording display, a temporary store and the server.
 * Each case serves or stores a recovery file built from bird blocks and runs getChipFingerprint,
 * recoverDevice or the lower ISP helpers. It then checks the simulator's flash and command log,
 * the server's queries and the display's lines. ImxRecoveryTest also installs a HID backend for
 * testing and clears it on teardown; cases that install a local backend restore the fixture's one
 * before the local one is destroyed.
 */
#include "tool/recovery_commands.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/link_engine.h"
#include "platform/hid_backend.h"
#include "tests/sim/bird_builder.h"
#include "tests/sim/fake_hid.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/live_loader_sim.h"
#include "tests/sim/flasher_timing.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/lpc_isp_sim.h"
#include "tests/sim/recording_display.h"
#include "tests/sim/sdp_rom_sim.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"
#include "tests/sim/wait_until.h"
#include "tool/flasher_entity.h"
#include "tool/flasher_store.h"
#include "tool/recovery/nxp_serial_loader.h"

namespace {

using Bytes = std::vector<u8>;
using gvsim::PatternImage;
using gvsim::RecordingDisplay;
using gvsim::TempDir;
namespace bird = gvsim::bird;
using gvsim::lpc::IspSim;

// Formatted with "%08X" this is "40F5849A", the text the server replies and the errors name.
constexpr u32 kSerial = 0x40F5849A;
// The four words the LPC simulator reports; the server maps them to kSerial in ServeRecovery.
constexpr std::array<u32, 4> kLpcWords = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
// The four words the simulated live loader reports; the i.MX cases map them to kSerial on the
// server.
constexpr std::array<u32, 4> kImxWords = {0x0A0B0C0D, 0x01020304, 0xCAFEF00D, 0x00000007};
// The RAM address the ISP write and copy commands carry, as the expected command log in
// FlashWriteChunksPadsAndPrepares shows.
constexpr u32 kRam = 0x10001000;

// A recovery file: firmware blocks and a descriptor naming `serial`.
Bytes RecoveryFile(const std::vector<bird::Block>& firmware, u32 serial = kSerial) {
  // Copied so the descriptor can be appended without touching the caller's blocks.
  std::vector<bird::Block> blocks = firmware;
  char text[16];
  // Eight upper-case hex digits padded with zeros, so 0x1234 becomes "00001234", which no longer
  // matches the served serial.
  snprintf(text, sizeof text, "%08X", serial);
  blocks.push_back(bird::descriptorBlock("GV", "1.2.3", text, "Tarn2"));
  return bird::buildFile(blocks);
}

// Different seeds give different contents of the same size, so a test can tell which image landed
// in flash.
Bytes LpcImage(size_t size, u32 seed = 5) { return PatternImage(size, seed); }

// Substring match, so a case can name just the distinctive part of an error line.
bool SawError(const RecordingDisplay& display, const std::string& needle) {
  for (const std::string& line : display.errorLines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Only info and error calls are kept; progress and other calls are dropped. Used as the failure
// message of assertions and, in one test, compared to "" to show nothing was printed.
std::string Lines(const RecordingDisplay& display) {
  std::string out;
  for (const auto& c : display.calls) {
    if (c.kind == RecordingDisplay::Kind::Info) out += "I: " + c.text + "\n";
    if (c.kind == RecordingDisplay::Kind::Error) out += "E: " + c.text + "\n";
  }
  return out;
}

class RecoveryTest : public ::testing::Test {
 protected:
  // Runs before each test, so every case starts with the display, store and server URL wired into
  // app_; several cases then swap storageDir for a fresh directory.
  void SetUp() override {
    url_ = server_.start(false);
    app_.display = &display_;
    app_.storageDir = dir_.path();
    app_.serverUrl = url_;
  }

  // Serves `file` as build `build` of device kSerial and names it for the
  // LPC chip's words.
  void ServeRecovery(const Bytes& file, const std::string& build = "321") {
    // Three calls keep the fingerprint reply, the build list and the downloadable file in step for
    // the same build number.
    server_.set_recovery(kLpcWords, "40F5849A", build);
    server_.set_builds(kSerial, {{build, "1.2.3"}});
    server_.set_bird(kSerial, build, file);
  }

  // Declared first, so it is constructed before and destroyed after every other member of the
  // fixture.
  gvsim::FastFlasherTiming timing_{3000};
  TempDir dir_{"gv_recovery_"};
  RecordingDisplay display_;
  gvsim::server::UpdateServer server_;
  std::string url_;
  FlasherApp app_;
};

// A fingerprint must issue only the "N" command: the command log and eraseCount prove nothing else
// reached the chip.
TEST_F(RecoveryTest, FingerprintReadsTheLpcWordsAndErasesNothing) {
  IspSim sim;
  ASSERT_TRUE(sim.start());
  u32 words[4] = {};
  ASSERT_TRUE(getChipFingerprint(app_, words, sim.path(), kLiveLoaderSerial, "", 115200, true))
      << Lines(display_);
  EXPECT_EQ(std::vector<u32>(words, words + 4), std::vector<u32>(kLpcWords.begin(), kLpcWords.end()));
  EXPECT_EQ(app_.chipFamily, CHIP_FAMILY_LPC);
  EXPECT_EQ(sim.eraseCount(), 0);
  EXPECT_EQ(sim.commands(), (std::vector<std::string>{"N"}));
}

// The whole recovery: words, server, download, flash; the simulator's flash
// equals the image and the chip is started.
TEST_F(RecoveryTest, LpcRecoveryWritesTheServersBuild) {
  // Each case picks how the build is chosen; all three flash into a fresh simulator and store.
  struct Case {
    const char* name;
    u32 buildArg;        // -b
    bool fromFile;       // -f with -d
  };
  const Case cases[] = {
      {"server's build", 0, false},
      {"build given with -b", 322, false},
      {"firmware file", 0, true},
  };
  // Two 20000-byte images with different seeds: build 321 serves `image`, build 322 serves
  // `other`.
  const Bytes image = LpcImage(20000);
  const Bytes other = LpcImage(20000, 9);
  const Bytes file = RecoveryFile({bird::firmwareBlock(0, image)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRecovery(file);
    // Overrides the single build ServeRecovery set, so a -b of 322 has a second, different build
    // to fetch.
    server_.set_builds(kSerial, {{"321", "1.2.3"}, {"322", "1.2.4"}});
    server_.set_bird(kSerial, "322", RecoveryFile({bird::firmwareBlock(0, other)}));
    const std::string path = dir_.file("given.bird");
    ASSERT_TRUE(bird::writeFile(path, file));
    // A fresh store per case keeps a download from an earlier case from being reused.
    TempDir store("gv_recovery_store_");
    app_.storageDir = store.path();
    IspSim sim;
    ASSERT_TRUE(sim.start());
    display_.calls.clear();
    // The serial is passed only with the file, matching the -f with -d pairing of the case.
    const bool ok = recoverDevice(app_, sim.path(), c.buildArg, 115200, c.fromFile ? kSerial : 0,
                                  c.fromFile ? path : "", false);
    ASSERT_TRUE(ok) << Lines(display_);
    // Only the -b 322 case expects `other`; the server's default and the given file both carry
    // `image`.
    const Bytes& want = c.buildArg == 322 ? other : image;
    const Bytes flash = sim.flash();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), flash.begin()));
    // Bytes past the image must read 0xFF, which shows the flash was erased before the write.
    EXPECT_TRUE(std::all_of(flash.begin() + want.size(), flash.end(), [](u8 b) { return b == 0xFF; }));
    EXPECT_EQ(sim.eraseCount(), 1);
    EXPECT_EQ(sim.goAddress(), std::optional<u32>(0));
    EXPECT_TRUE(display_.saw("Rebooting Device"));
    EXPECT_TRUE(display_.saw("Update time: "));
    EXPECT_EQ(display_.errorLines(), std::vector<std::string>{});
    const std::vector<std::string> queries = server_.queries();
    const bool asked = std::any_of(queries.begin(), queries.end(), [](const std::string& q) {
      return q.find("op=fix") != std::string::npos;
    });
    // The server is asked for the fix only when no file was given; with -f the tool must not query
    // it.
    EXPECT_EQ(asked, !c.fromFile);
    server_.clear_queries();
  }
}

// Each fault ends with a clear error and false; a fault before the erase
// leaves the old flash as it was.
TEST_F(RecoveryTest, LpcFaultsFailClearlyAndEraseNothingBeforeTheErase) {
  // Each fault is either injected into the simulator in the switch below or built into the
  // recovery file.
  enum Fault { kSilent, kBabble, kResend3, kUnlockCode, kPrepareCode, kEraseCode, kCopyCode, kOddBlock,
               kUnaligned, kOtherSerial, kOffsets };
  struct Case {
    const char* name;
    Fault fault;
    const char* error;
    bool erased;
  };
  // Only the RESEND and copy-refusal faults strike after the erase, so only they expect an erased
  // chip.
  const Case cases[] = {
      {"silent chip", kSilent, "Could not get Device Identifier", false},
      {"babbling chip", kBabble, "Could not get Device Identifier", false},
      {"RESEND three times", kResend3, "Recovery Error transfering data to device ==> [18,", true},
      {"unlock refused (CMD_LOCKED)", kUnlockCode, "the chip refused to unlock", false},
      {"prepare refused", kPrepareCode, "the chip refused to prepare its flash", false},
      {"erase refused", kEraseCode, "the chip refused to erase its flash", false},
      {"copy refused (SECTOR_NOT_BLANK)", kCopyCode, "Recovery Error transfering data to device", true},
      {"block not a multiple of 4", kOddBlock, "is not a multiple of 4; nothing was written", false},
      {"block not 256-aligned", kUnaligned, "is not a multiple of 256; nothing was written", false},
      {"file for another serial number", kOtherSerial, "is not for device 40F5849A", false},
      {"file with serial-number offsets", kOffsets, "Flasher does not support offline recovery", false},
  };
  // 8192 bytes preset into flash; every fault before the erase must leave them exactly as they
  // were.
  const Bytes old = LpcImage(8192, 77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = RecoveryFile({bird::firmwareBlock(0, LpcImage(12288))});
    // 1002 is not a multiple of 4, so the block check rejects the file before any command is sent.
    if (c.fault == kOddBlock) file = RecoveryFile({bird::firmwareBlock(0, LpcImage(1002))});
    // Address 0x80 is not a multiple of 256.
    if (c.fault == kUnaligned) file = RecoveryFile({bird::firmwareBlock(0x80, LpcImage(1000))});
    // The descriptor names 00001234, so the file does not match the chip's serial.
    if (c.fault == kOtherSerial) file = RecoveryFile({bird::firmwareBlock(0, LpcImage(1000))}, 0x1234);
    if (c.fault == kOffsets) {
      // An offsets block in the file triggers the refusal of offline recovery.
      file = RecoveryFile({bird::firmwareBlock(0, LpcImage(1000)), bird::offsetsBlock(0x40, 0x80)});
    }
    ServeRecovery(file);
    TempDir store("gv_recovery_store_");
    app_.storageDir = store.path();
    IspSim sim;
    ASSERT_TRUE(sim.start());
    sim.setFlash(0, old);
    switch (c.fault) {
      case kSilent: sim.setSilent(true); break;
      case kBabble: sim.setBabble(true); break;
      case kResend3: sim.setResends(3); break;
      // The second argument is the status code the simulator answers to that command letter.
      case kUnlockCode: sim.failCommand('U', 15); break;
      case kPrepareCode: sim.failCommand('P', 12); break;
      case kEraseCode: sim.failCommand('E', 8); break;
      case kCopyCode: sim.failCommand('C', 8); break;
      default: break;
    }
    display_.calls.clear();
    // A build of 0 and no file mean the server's current build is fetched.
    EXPECT_FALSE(recoverDevice(app_, sim.path(), 0, 115200, 0, "", false));
    EXPECT_TRUE(SawError(display_, c.error)) << Lines(display_);
    const Bytes flash = sim.flash();
    if (!c.erased) {
      EXPECT_EQ(sim.eraseCount(), 0);
      EXPECT_TRUE(std::equal(old.begin(), old.end(), flash.begin()));
    } else {
      EXPECT_EQ(sim.eraseCount(), 1);
      // An erased chip: the message says so and that the recovery can be run again.
      EXPECT_TRUE(SawError(display_, "the chip stopped answering or refused the write; the chip "
                                     "is erased and partly written ("))
          << Lines(display_);
      EXPECT_TRUE(SawError(display_, "bytes): run the recovery again")) << Lines(display_);
    }
    // "Update time: " is printed only after a successful recovery, so it must be absent on any
    // fault.
    EXPECT_FALSE(display_.saw("Update time: ")) << Lines(display_);
    // No go command may be sent after a failure.
    EXPECT_FALSE(sim.goAddress().has_value());
  }
}

// The port goes away after the erase, in the middle of the copy: the error
// says so, that the chip is erased and partly written, and that the recovery
// can be run again.
TEST_F(RecoveryTest, PortGoneAfterTheEraseSaysWhatIsLeft) {
  const Bytes file = RecoveryFile({bird::firmwareBlock(0, LpcImage(20000))});
  ServeRecovery(file);
  TempDir store("gv_recovery_store_");
  app_.storageDir = store.path();
  // Held in a unique_ptr so the unplug thread can destroy the simulator while recoverDevice still
  // uses its port.
  auto sim = std::make_unique<IspSim>();
  ASSERT_TRUE(sim->start());
  const std::string port = sim->path();
  // A raw pointer keeps the simulator reachable for polling while the thread owns the reset.
  IspSim* watched = sim.get();
  std::thread unplug([&] {
    // Two checksums mean the copy phase is under way, so the port vanishes after the erase and
    // before the write ends.
    gvsim::WaitUntil([&] { return watched->checksumCount() >= 2; });
    sim.reset();  // closes the pty: the port's node goes
  });
  display_.calls.clear();
  EXPECT_FALSE(recoverDevice(app_, port, 0, 115200, 0, "", false));
  // Joined after recoverDevice returns, so the captured references stay valid until the thread has
  // finished.
  unplug.join();
  EXPECT_TRUE(SawError(display_, "the port went away; the chip is erased and partly written ("))
      << Lines(display_);
  // The total of 20000 matches the single block's image size.
  EXPECT_TRUE(SawError(display_, " of 20000 bytes): run the recovery again")) << Lines(display_);
  EXPECT_FALSE(display_.saw("Update time: "));
}

TEST(IspFirmwareBlocksTest, BlocksAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> blocks;  // address, image size
    std::vector<u32> written;                 // image sizes of the blocks written
    const char* problem;
  };
  // A 4-byte image acts as an end marker: in the first case the blocks after it are ignored and
  // only 6144 bytes are written.
  const Case cases[] = {
      {"end marker stops the list", {{0, 6144}, {0x2000, 4}, {0x4000, 256}}, {6144}, ""},
      {"two blocks", {{0, 1000}, {0x1000, 4096}}, {1000, 4096}, ""},
      {"last 32 KiB sector", {{0x78000, 0x8000}}, {0x8000}, ""},
      {"size not a multiple of 4", {{0, 1002}}, {}, "firmware block 1 (1002 bytes at 0x00000000)"},
      {"address not 256-aligned", {{0x104, 512}}, {}, "is not a multiple of 256"},
      {"past the flash", {{0x7F000, 0x2000}}, {}, "does not fit in the 512 KiB flash"},
      {"padding past the flash", {{0x7FF00, 260}}, {}, "does not fit"},
      {"overlap", {{0, 4096}, {0x800, 256}}, {}, "firmware block 2 (256 bytes at 0x00000800)"},
      {"padding overlaps", {{0, 600}, {0x300, 256}}, {}, "overlaps an earlier block"},
      {"nothing to write", {{0, 4}}, {}, "no firmware image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bird::Block> blocks;
    // Filled with 1s; only sizes and addresses matter to the checks.
    for (const auto& [address, size] : c.blocks) blocks.push_back(bird::firmwareBlock(address, Bytes(size, 1)));
    const Bytes file = RecoveryFile(blocks);
    BirdFile firmware;
    ASSERT_TRUE(firmware.loadFromBuffer(file.data(), file.size()));
    std::vector<BirdBlock> out;
    std::string problem;
    // Validates the blocks without a port, so the cases show rejection happens before anything is
    // sent.
    const bool ok = ispFirmwareBlocks(firmware, &out, &problem);
    // A case succeeds exactly when it names no problem.
    EXPECT_EQ(ok, std::string(c.problem).empty());
    if (ok) {
      std::vector<u32> sizes;
      for (const BirdBlock& b : out) sizes.push_back(b.length - 4);
      EXPECT_EQ(sizes, c.written);
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
  // The copy size rounds up to a size the ISP copy accepts: 6144 becomes 8192 (4096 + 4096), 1000
  // becomes 1024, and 8192 stays as it is.
  EXPECT_EQ(ispCopiedSize(6144), 8192u);
  EXPECT_EQ(ispCopiedSize(1000), 1024u);
  EXPECT_EQ(ispCopiedSize(8192), 8192u);
}

// Chunks of 4 KiB, the last rounded up to a copy size and padded with 0xFF,
// each sector it touches prepared; progress in fractions of the block.
// A boot ROM that an earlier run synchronised and left in command mode (a
// recovery that failed before the erase, a session that switched the echo
// off) takes "?" as a command line: the tool finds it in command mode and
// goes on with it, and sends nothing of the i.MX protocol to its port.
TEST_F(RecoveryTest, RomLeftInCommandModeIsTakenUpAgain) {
  // Each way the ROM can be left synchronised: a failed recovery, an echo-off session, or a failed
  // recovery followed by a fingerprint.
  enum Left { kFailedBeforeErase, kEchoOff, kFingerprintAfterFailure };
  const std::pair<Left, const char*> cases[] = {
      {kFailedBeforeErase, "a recovery failed before the erase"},
      {kEchoOff, "a session switched the echo off"},
      {kFingerprintAfterFailure, "the fingerprint after a failed recovery"},
  };
  const Bytes image = LpcImage(5000);
  const Bytes file = RecoveryFile({bird::firmwareBlock(0, image)});
  for (const auto& [left, name] : cases) {
    SCOPED_TRACE(name);
    ServeRecovery(file);
    TempDir store("gv_recovery_store_");
    app_.storageDir = store.path();
    IspSim sim;
    ASSERT_TRUE(sim.start());
    if (left == kEchoOff) {
      NXPSerialLoader isp;
      // Sync, echo off and close leave the ROM in command mode with echo off, as an earlier
      // session would.
      ASSERT_EQ(isp.Open(sim.path().c_str(), 115200), tErrNone);
      ASSERT_EQ(isp.ispSync(), tErrNone);
      ASSERT_EQ(isp.SetEcho(0), tErrNone);
      isp.Close();
    } else {
      sim.failCommand('U', 15);
      EXPECT_FALSE(recoverDevice(app_, sim.path(), 0, 115200, 0, "", false));
      // Faults are cleared so the second run meets a working chip in command mode.
      sim.clearFaults();
    }
    ASSERT_TRUE(sim.synchronized());
    server_.clear_queries();
    // Cleared so the checks below see only what the second run sent.
    sim.clearReceived();
    display_.calls.clear();
    if (left == kFingerprintAfterFailure) {
      u32 words[4] = {};
      ASSERT_TRUE(getChipFingerprint(app_, words, sim.path(), kLiveLoaderSerial, "", 115200, true))
          << Lines(display_);
      EXPECT_EQ(std::vector<u32>(words, words + 4),
                std::vector<u32>(kLpcWords.begin(), kLpcWords.end()));
    } else {
      ASSERT_TRUE(recoverDevice(app_, sim.path(), 0, 115200, 0, "", false)) << Lines(display_);
      const Bytes flash = sim.flash();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
      EXPECT_EQ(sim.goAddress(), std::optional<u32>(0));
    }
    EXPECT_EQ(app_.chipFamily, CHIP_FAMILY_LPC);
    // No serial download padding reached the port, no live loader was asked for.
    EXPECT_EQ(sim.received().find('\0'), std::string::npos);
    // No query may name the live loader's serial: the LPC path must not fall into the i.MX flow.
    for (const std::string& query : server_.queries())
      EXPECT_EQ(query.find("BAFEEDCA"), std::string::npos) << query;
    EXPECT_FALSE(SawError(display_, "No LPC boot ROM answered")) << Lines(display_);
  }
}

// A reply without a build from a server that has no current build for the
// device: the build the store downloaded last is recovered; with none stored
// the recovery says there is no build and touches nothing.
TEST_F(RecoveryTest, ReplyWithoutBuildFallsBackToTheStoredBuild) {
  const Bytes image = LpcImage(3000, 41);
  const Bytes file = RecoveryFile({bird::firmwareBlock(0, image)});
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "build stored" : "nothing stored");
    // An empty build line is a reply without a build.
    server_.set_recovery(kLpcWords, "40F5849A", "");
    TempDir store("gv_recovery_store_");
    app_.storageDir = store.path();
    if (stored) {
      // Stores build 77 as the device's latest download, the fallback the recovery should find.
      FlasherStore files(app_.storageDir.c_str());
      StoreDeviceRecord device = files.openDevice(kSerial);
      ASSERT_EQ(device.saveFile("77.bird", file.data(), static_cast<u32>(file.size())), tErrNone);
      device.attributes.set(kAttrLatestDownload, "77.bird");
      ASSERT_EQ(device.attributes.save(nullptr), tErrNone);
    }
    IspSim sim;
    ASSERT_TRUE(sim.start());
    display_.calls.clear();
    // The result must equal `stored`: success with a stored build, failure without one.
    EXPECT_EQ(recoverDevice(app_, sim.path(), 0, 115200, 0, "", false), stored) << Lines(display_);
    if (stored) {
      EXPECT_TRUE(display_.saw("Using the stored build 77")) << Lines(display_);
      const Bytes flash = sim.flash();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    } else {
      EXPECT_TRUE(SawError(display_, "No build to recover device 40F5849A")) << Lines(display_);
      // With no build, the chip must not have been erased.
      EXPECT_EQ(sim.eraseCount(), 0);
    }
  }
}

TEST_F(RecoveryTest, FlashWriteChunksPadsAndPrepares) {
  const Bytes image = LpcImage(6144);
  const Bytes small = LpcImage(1000, 8);
  // The third block is a 4-byte end marker, so only two blocks are written.
  const Bytes file = RecoveryFile({bird::firmwareBlock(0, image), bird::firmwareBlock(0x8000, small),
                                   bird::firmwareBlock(0xC000, Bytes(4, 0))});
  BirdFile firmware;
  ASSERT_TRUE(firmware.loadFromBuffer(file.data(), file.size()));
  IspSim sim;
  ASSERT_TRUE(sim.start());
  // 0x83E8 is 0x8000 + 1000, the end of the small image; 24 bytes reach 0x8400, the end of its
  // 1024-byte copy, so they must become 0xFF padding.
  sim.setFlash(0x83E8, Bytes(24, 0x00));  // must not survive: the padding's sector is erased
  NXPSerialLoader isp;
  ASSERT_EQ(isp.Open(sim.path().c_str(), 115200), tErrNone);
  // Synchronised beforehand, so ispFlashFirmware starts with the ROM in command mode.
  ASSERT_EQ(isp.ispSync(), tErrNone);
  isp.Close();
  ASSERT_TRUE(ispFlashFirmware(&display_, firmware, sim.path(), 115200)) << Lines(display_);
  const std::string ram = std::to_string(kRam);
  // 6144 bytes go as two 4096-byte copies, the second holding 2048 bytes plus padding; 1000 bytes
  // become one 1024-byte copy at 32768 (0x8000). Each copy prepares only its own sector first.
  const std::vector<std::string> want = {
      "U 23130", "P 0 29", "E 0 29", "A 0",
      "W " + ram + " 4096", "P 0 0", "C 0 " + ram + " 4096",
      "W " + ram + " 4096", "P 1 1", "C 4096 " + ram + " 4096",
      "W " + ram + " 1024", "P 8 8", "C 32768 " + ram + " 1024",
      "A 1", "G 0 T"};
  EXPECT_EQ(sim.commands(), want);
  const Bytes flash = sim.flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  // From the end of the image up to 0x8000 only padding and erased flash remain.
  EXPECT_TRUE(std::all_of(flash.begin() + 6144, flash.begin() + 0x8000, [](u8 b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(small.begin(), small.end(), flash.begin() + 0x8000));
  EXPECT_TRUE(std::all_of(flash.begin() + 0x8000 + 1000, flash.end(), [](u8 b) { return b == 0xFF; }));
  const std::vector<std::string> info = display_.infoLines();
  EXPECT_EQ(info, (std::vector<std::string>{"Transferring firmware block 1 of 2, 6144 bytes",
                                            "Transferring firmware block 2 of 2, 1000 bytes",
                                            "Transferred 2 blocks, 7144 total bytes",
                                            "Rebooting Device"}));
  // One progress fraction is reported per chunk written, relative to its block.
  std::vector<double> progress;
  for (const auto& call : display_.calls) {
    if (call.kind == RecordingDisplay::Kind::Progress) progress.push_back(call.fraction);
  }
  // Three chunks: two for the first block, one for the second.
  ASSERT_EQ(progress.size(), 3u);
  // 4096 of 6144 bytes after the first chunk; the padded last chunk reports exactly 1.0.
  EXPECT_DOUBLE_EQ(progress[0], 4096.0 / 6144.0);
  EXPECT_DOUBLE_EQ(progress[1], 1.0);
  EXPECT_DOUBLE_EQ(progress[2], 1.0);
}

// ---- The i.MX path: the live loader goes into the simulated ROM's RAM, then
// appears on the fake USB bus.

Bytes LiveLoaderFile(bool withStart) {
  // ExpectLoaderInRam reads these at RAM offsets 0 and 0x1000, so RAM offset 0 stands for
  // 0x20000000.
  std::vector<bird::Block> blocks = {bird::loaderBlock(0x20000000, PatternImage(3000, 11)),
                                     bird::loaderBlock(0x20001000, PatternImage(100, 12))};
  if (withStart) {
    bird::Block start;
    start.type = kBirdBlockStart;
    // Read big-endian these bytes give 0x20001000, the jump address the start-block case expects.
    start.data = {0x20, 0x00, 0x10, 0x00};
    blocks.push_back(start);
  }
  return bird::buildFile(blocks);
}

class ImxRecoveryTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    // Every test of this fixture talks to rom_ through hid_ unless it installs its own backend.
    gv::platform::SetHidBackendForTesting(&hid_);
  }
  // Cleared so a later test does not reach a backend that has been destroyed.
  void TearDown() override { gv::platform::SetHidBackendForTesting(nullptr); }

  // Puts the live loader's file into the store as device BAFEEDCA's latest
  // download.
  void StoreLiveLoader(bool withStart) {
    // Opens the store at app_.storageDir, so a case must set storageDir before calling this.
    FlasherStore store(app_.storageDir.c_str());
    StoreDeviceRecord device = store.openDevice(kLiveLoaderSerial);
    const Bytes file = LiveLoaderFile(withStart);
    ASSERT_EQ(device.saveFile("7.bird", file.data(), static_cast<u32>(file.size())), tErrNone);
    device.attributes.set(kAttrLatestDownload, "7.bird");
    ASSERT_EQ(device.attributes.save(nullptr), tErrNone);
  }

  // Checks both loader blocks landed at their offsets in the ROM's RAM.
  void ExpectLoaderInRam(const gvsim::sdp::RomCore& rom) {
    const Bytes ram = rom.ram();
    const Bytes first = PatternImage(3000, 11);
    const Bytes second = PatternImage(100, 12);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), ram.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), ram.begin() + 0x1000));
  }

  gvsim::usb::ScopedFakeUsb usb_;
  gvsim::sdp::RomCore rom_;
  // Initialised after rom_ because it takes rom_'s address, and members are built in declaration
  // order.
  gvsim::sdp::FakeHidBackend hid_{&rom_, kImxRomVendorId, kImxRomProductId};
};

TEST_F(ImxRecoveryTest, FingerprintOverHidLoadsTheLiveLoaderAndReadsItsWords) {
  // An entry whose LATEST_DOWNLOAD names a missing or damaged file is no
  // live loader: it is downloaded, as for a store without the device.
  enum Source { kStored, kStoredWithStart, kDownloaded, kNamesMissingFile, kNamesDamagedFile };
  for (Source source :
       {kStored, kStoredWithStart, kDownloaded, kNamesMissingFile, kNamesDamagedFile}) {
    const char* names[] = {"stored", "start block", "downloaded", "names a missing file",
                           "names a damaged file"};
    // The names are indexed by the enum, so their order must follow the enum's.
    SCOPED_TRACE(names[source]);
    TempDir store("gv_recovery_store_");
    app_.storageDir = store.path();
    gvsim::sdp::RomCore rom;
    // A fresh ROM and backend per case keep RAM and jump state from leaking between cases.
    gvsim::sdp::FakeHidBackend hid(&rom, kImxRomVendorId, kImxRomProductId);
    gv::platform::SetHidBackendForTesting(&hid);
    if (source == kDownloaded || source == kNamesMissingFile || source == kNamesDamagedFile) {
      // Only the cases without a usable stored loader need the server to offer one.
      server_.set_builds(kLiveLoaderSerial, {{"7", "1.0.0"}});
      server_.set_bird(kLiveLoaderSerial, "7", LiveLoaderFile(false));
    }
    if (source == kNamesMissingFile || source == kNamesDamagedFile) {
      FlasherStore files(app_.storageDir.c_str());
      StoreDeviceRecord device = files.openDevice(kLiveLoaderSerial);
      if (source == kNamesDamagedFile) {
        Bytes damaged = LiveLoaderFile(false);
        // Cut in half, so the stored file cannot be loaded as a bird file.
        damaged.resize(damaged.size() / 2);
        ASSERT_EQ(device.saveFile("7.bird", damaged.data(), static_cast<u32>(damaged.size())),
                  tErrNone);
      }
      // The missing-file case names 9.bird, which was never saved.
      device.attributes.set(kAttrLatestDownload, source == kNamesDamagedFile ? "7.bird" : "9.bird");
      ASSERT_EQ(device.attributes.save(nullptr), tErrNone);
    } else if (source != kDownloaded) {
      StoreLiveLoader(source == kStoredWithStart);
    }
    gvsim::device::LiveLoader live(kImxWords, usb_.backend(), &rom);
    display_.calls.clear();
    u32 words[4] = {};
    ASSERT_TRUE(getChipFingerprint(app_, words, "USB", kLiveLoaderSerial, "", 115200, true))
        << Lines(display_);
    EXPECT_EQ(std::vector<u32>(words, words + 4), std::vector<u32>(kImxWords.begin(), kImxWords.end()));
    EXPECT_EQ(app_.chipFamily, CHIP_FAMILY_IMX);
    ExpectLoaderInRam(rom);
    // With a start block the loader jumps to its address; otherwise to kLiveLoaderStart.
    EXPECT_EQ(rom.jumpAddress(),
              std::optional<u32>(source == kStoredWithStart ? 0x20001000u : kLiveLoaderStart));
    // The download ran muted; the display speaks again afterwards.
    EXPECT_EQ(display_.muted, 0);
    EXPECT_EQ(Lines(display_), "");
    // Restores the fixture's backend before the local `hid` goes out of scope.
    gv::platform::SetHidBackendForTesting(&hid_);
  }
}

TEST_F(ImxRecoveryTest, FingerprintWithAFileNeedsTheSerialNumber) {
  gvsim::device::LiveLoader live(kImxWords, usb_.backend(), &rom_);
  u32 words[4] = {};
  // A file without a serial number is refused before anything is sent to the ROM.
  EXPECT_FALSE(getChipFingerprint(app_, words, "USB", kLiveLoaderSerial, dir_.file("x.bird"), 115200,
                                  true));
  EXPECT_TRUE(SawError(display_,
                       "Add serial number or remove the bird filename to use a default recovery image."));
  EXPECT_TRUE(rom_.commands().empty());
}

TEST_F(ImxRecoveryTest, FingerprintOverTheSerialTransport) {
  gvsim::sdp::SerialRom rom;
  ASSERT_TRUE(rom.start());
  StoreLiveLoader(false);
  gvsim::device::LiveLoader live(kImxWords, usb_.backend(), &rom.core());
  u32 words[4] = {};
  std::string why;
  // Calls the i.MX fingerprint directly on the serial ROM's pty; `why` carries the reason for a
  // failure.
  ASSERT_TRUE(_get_fingerprint_imx(&display_, app_, rom.path(), 0, "", words, false, &why)) << why;
  EXPECT_EQ(std::vector<u32>(words, words + 4), std::vector<u32>(kImxWords.begin(), kImxWords.end()));
  ExpectLoaderInRam(rom.core());
  EXPECT_EQ(rom.core().jumpAddress(), std::optional<u32>(kLiveLoaderStart));
}

// The whole i.MX recovery over either transport of the boot ROM: the ISP
// probe goes unanswered, the live loader is loaded and found on USB, its
// words are checked again and the firmware lands in its flash.
TEST_F(ImxRecoveryTest, RecoveryWritesTheFirmwareThroughTheLiveLoader) {
  const Bytes image = PatternImage(5000, 21);
  const Bytes file = RecoveryFile({bird::firmwareBlock(0x4000, image)});
  server_.set_recovery(kImxWords, "40F5849A", "55");
  server_.set_builds(kSerial, {{"55", "1.2.3"}});
  server_.set_bird(kSerial, "55", file);
  // The same recovery is run once over USB HID and once over the serial ROM.
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial port" : "USB HID");
    TempDir store("gv_recovery_store_");
    app_.storageDir = store.path();
    StoreLiveLoader(false);
    gvsim::sdp::RomCore hidRom;
    gvsim::sdp::FakeHidBackend hid(&hidRom, kImxRomVendorId, kImxRomProductId);
    gv::platform::SetHidBackendForTesting(&hid);
    gvsim::sdp::SerialRom serialRom;
    ASSERT_TRUE(serialRom.start());
    // Checks are made against the ROM the chosen transport actually reaches.
    const gvsim::sdp::RomCore& rom = serial ? serialRom.core() : hidRom;
    gvsim::device::LiveLoader live(kImxWords, usb_.backend(), &rom);
    display_.calls.clear();
    ASSERT_TRUE(recoverDevice(app_, serial ? serialRom.path() : "USB", 0, 115200, 0, "", false))
        << Lines(display_);
    ExpectLoaderInRam(rom);
    // The live loader's flash at 0x4000 must hold the 5000-byte image.
    EXPECT_EQ(live.device().Flash(0x4000, 5000), image);
    // One reboot, and the loader no longer runs: the device was restarted into its firmware.
    EXPECT_EQ(live.device().reboots(), 1u);
    EXPECT_FALSE(live.device().loader_running());
    EXPECT_TRUE(display_.saw("Update time: "));
    gv::platform::SetHidBackendForTesting(&hid_);
  }
}

// Two SIGINTs while the live loader writes the flash: the recovery stops,
// saying how much of the firmware is written and how to run it again.
TEST_F(ImxRecoveryTest, SecondSignalStopsAndSaysWhatIsWritten) {
  // The threadsafe style re-executes the test binary for the child rather than only forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes image = PatternImage(5000, 21);
  server_.set_recovery(kImxWords, "40F5849A", "55");
  server_.set_builds(kSerial, {{"55", "1.2.3"}});
  server_.set_bird(kSerial, "55", RecoveryFile({bird::firmwareBlock(0x4000, image)}));
  StoreLiveLoader(false);
  // The block runs in a child process, so the signal ends only the child and the parent checks its
  // death and stderr.
  EXPECT_EXIT(
      {
        gvsim::device::LiveLoader live(kImxWords, usb_.backend(), &rom_);
        live.device().SetRequestHook([](u8 sub, u32 nth) {
          // Fires on the second upgrade-write request, so the recovery is interrupted while
          // writing the flash.
          if (sub != gvsim::device::kUpgradeWrite || nth != 2) return;
          ::raise(SIGINT);
          ::raise(SIGINT);
        });
        recoverDevice(app_, "USB", 0, 115200, 0, "", false);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT),
      "Stopping now would leave the chip without a whole firmware.*\n"
      "Stopped: the chip's firmware is partly written and 0 of 5004 bytes are written; run the "
      "recovery \\(-U -t RECOVER -s USB\\) again\n");
}

// Recovery with every kind of server reply and every state the store can be
// left in, for both the live loader's entry and the device's: it succeeds
// whenever a build can be had. A directory without LATEST_DOWNLOAD is what a
// failed get or any update leaves; a reply without a build (or build 0) means
// the server's current build.
TEST_F(ImxRecoveryTest, RecoveryTakesAnyReplyAndAnyStoreState) {
  enum Store { kEmpty, kBuildStored, kNoLatestDownload };
  struct Reply {
    const char* name;
    const char* buildLine;
  };
  // Three reply forms: a build, no build, and build 0, which the tool must treat as the server's
  // current build.
  const Reply replies[] = {{"serial and build", "55"}, {"serial only", ""}, {"build 0", "0"}};
  const std::pair<Store, const char*> stores[] = {
      {kEmpty, "empty store"},
      {kBuildStored, "build stored"},
      {kNoLatestDownload, "directories without LATEST_DOWNLOAD"}};
  const Bytes image = PatternImage(700, 31);
  const Bytes file = RecoveryFile({bird::firmwareBlock(0x4000, image)});
  server_.set_builds(kSerial, {{"55", "1.2.3"}});
  server_.set_bird(kSerial, "55", file);
  server_.set_builds(kLiveLoaderSerial, {{"7", "1.0.0"}});
  server_.set_bird(kLiveLoaderSerial, "7", LiveLoaderFile(false));
  for (const Reply& reply : replies) {
    // Every reply is crossed with every store state, nine runs in all.
    for (const auto& [state, storeName] : stores) {
      SCOPED_TRACE(std::string(reply.name) + ", " + storeName);
      server_.set_recovery(kImxWords, "40F5849A", reply.buildLine);
      TempDir store("gv_recovery_store_");
      app_.storageDir = store.path();
      if (state == kBuildStored) {
        StoreLiveLoader(false);
        FlasherStore files(app_.storageDir.c_str());
        StoreDeviceRecord device = files.openDevice(kSerial);
        ASSERT_EQ(device.saveFile("55.bird", file.data(), static_cast<u32>(file.size())), tErrNone);
        device.attributes.set(kAttrLatestDownload, "55.bird");
        ASSERT_EQ(device.attributes.save(nullptr), tErrNone);
      } else if (state == kNoLatestDownload) {
        FlasherStore files(app_.storageDir.c_str());
        for (u32 serial : {kLiveLoaderSerial, kSerial}) {
          StoreDeviceRecord device = files.openDevice(serial);
          // Another attribute is saved so each device directory exists without LATEST_DOWNLOAD.
          device.attributes.set("LAST_UPDATE_DATE", "yesterday");
          ASSERT_EQ(device.attributes.save(nullptr), tErrNone);
        }
      }
      gvsim::sdp::RomCore rom;
      gvsim::sdp::FakeHidBackend hid(&rom, kImxRomVendorId, kImxRomProductId);
      gv::platform::SetHidBackendForTesting(&hid);
      gvsim::device::LiveLoader live(kImxWords, usb_.backend(), &rom);
      display_.calls.clear();
      EXPECT_TRUE(recoverDevice(app_, "USB", 0, 115200, 0, "", false)) << Lines(display_);
      ExpectLoaderInRam(rom);
      EXPECT_EQ(live.device().Flash(0x4000, 700), image);
      // Build 0 must never be turned into a file name.
      EXPECT_FALSE(SawError(display_, "0.bird")) << Lines(display_);
      gv::platform::SetHidBackendForTesting(&hid_);
    }
  }
}

// The ISP probe's byte leaves the serial ROM mid-command; the fingerprint
// still gets through on the same port.
TEST_F(ImxRecoveryTest, ProbeThenSerialDownloadOnOnePort) {
  gvsim::sdp::SerialRom rom;
  ASSERT_TRUE(rom.start());
  StoreLiveLoader(false);
  gvsim::device::LiveLoader live(kImxWords, usb_.backend(), &rom.core());
  u32 words[4] = {};
  // The same serial port first receives the ISP probe and then the serial download.
  ASSERT_TRUE(getChipFingerprint(app_, words, rom.path(), 0, "", 115200, false)) << Lines(display_);
  EXPECT_EQ(std::vector<u32>(words, words + 4), std::vector<u32>(kImxWords.begin(), kImxWords.end()));
}


TEST_F(ImxRecoveryTest, ImxFailuresWriteNothing) {
  enum Fault { kNoLoaderFile, kRomSilent, kNeverOnUsb, kOtherChip };
  struct Case {
    const char* name;
    Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {"no live loader anywhere", kNoLoaderFile, "no live loader"},
      {"boot ROM silent", kRomSilent, "did not take the live loader"},
      {"live loader never appears", kNeverOnUsb, "did not appear on USB"},
      {"another chip answers on USB", kOtherChip, "is another chip"},
  };
  const Bytes file = RecoveryFile({bird::firmwareBlock(0x4000, PatternImage(600, 21))});
  server_.set_recovery(kImxWords, "40F5849A", "55");
  server_.set_builds(kSerial, {{"55", "1.2.3"}});
  server_.set_bird(kSerial, "55", file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store("gv_recovery_store_");
    app_.storageDir = store.path();
    // Only the no-loader case leaves the store empty; the server serves no live loader either.
    if (c.fault != kNoLoaderFile) StoreLiveLoader(false);
    gvsim::sdp::RomCore rom;
    gvsim::sdp::FakeHidBackend hid(&rom, kImxRomVendorId, kImxRomProductId);
    gv::platform::SetHidBackendForTesting(&hid);
    rom.setSilent(c.fault == kRomSilent);
    // Wiring the live loader to this ROM makes it never appear on USB, because this ROM is never
    // told to jump.
    gvsim::sdp::RomCore never;  // takes no jump: its loader is never plugged in
    gvsim::device::LiveLoader live(kImxWords, usb_.backend(), c.fault == kNeverOnUsb ? &never : &rom);
    if (c.fault == kOtherChip) {
      // The words change between the fingerprint and the write.
      live.device().ChangeWordsAfter(4, {1, 2, 3, 4});
    }
    display_.calls.clear();
    // Every fault must fail before the loader writes any firmware.
    EXPECT_FALSE(recoverDevice(app_, "USB", 0, 115200, 0, "", false));
    EXPECT_TRUE(SawError(display_, c.error)) << Lines(display_);
    // The mute count must return to zero even when the muted download fails.
    EXPECT_EQ(display_.muted, 0);
    EXPECT_EQ(live.device().writes(), 0u);
    gv::platform::SetHidBackendForTesting(&hid_);
  }
}

}  // namespace
