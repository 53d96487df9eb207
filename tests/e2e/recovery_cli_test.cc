// The fingerprint and recovery commands run as a user runs them: the built
// flasher against a simulated LPC boot ROM on a pseudo-terminal and the
// update-server simulator on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/sim/bird_builder.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/lpc_isp_sim.h"
#include "tests/sim/sdp_rom_sim.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"
#include "tests/sim/wait_until.h"

namespace {

using Bytes = std::vector<u8>;
using gvtest::RunResult;

// Runs the flasher with `args` and HOME in `dir`; output goes to files there.
RunResult RunFlasher(const gvsim::TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {GV_FLASHER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = gvtest::EnvironmentWithout({"HOME"});
  env.push_back("HOME=" + dir.path());
  return gvtest::RunProgram(argv, env, dir.file("stdout.txt"), dir.file("stderr.txt"));
}

// Starts the flasher as RunFlasher does without waiting for it.
gvtest::StartedProgram StartFlasher(const gvsim::TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {GV_FLASHER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = gvtest::EnvironmentWithout({"HOME"});
  env.push_back("HOME=" + dir.path());
  return gvtest::StartProgram(argv, env, dir.file("stdout.txt"), dir.file("stderr.txt"));
}

TEST(RecoveryCliTest, FingerprintPrintsTheLpcChipsFourWords) {
  gvsim::TempDir dir("gv_recovery_cli_");
  gvsim::lpc::IspSim sim;
  ASSERT_TRUE(sim.start());
  const RunResult r = RunFlasher(dir, {"-N", "-s", sim.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n[ 11223344 55667788 99AABBCC DDEEFF00 ]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sim.eraseCount(), 0);
}

TEST(RecoveryCliTest, RecoverRewritesTheLpcFlashWithTheServersBuild) {
  gvsim::TempDir dir("gv_recovery_cli_");
  gvsim::server::UpdateServer server;
  const std::string url = server.start(false);
  const Bytes image = gvsim::PatternImage(40000, 4);
  const Bytes file = gvsim::bird::buildFile(
      {gvsim::bird::firmwareBlock(0, image),
       gvsim::bird::descriptorBlock("GV", "1.2.3", "40F5849A", "Tarn2")});
  server.set_recovery({0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00}, "40F5849A", "321");
  server.set_builds(0x40F5849A, {{"321", "1.2.3"}});
  server.set_bird(0x40F5849A, "321", file);
  gvsim::lpc::IspSim sim;
  ASSERT_TRUE(sim.start());
  sim.setFlash(0, Bytes(4096, 0x00));  // the broken firmware
  const RunResult r = RunFlasher(dir, {"-U", "-t", "RECOVER", "-s", sim.path(), "-u", url});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Bytes flash = sim.flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(), [](u8 b) { return b == 0xFF; }));
  EXPECT_EQ(sim.goAddress(), std::optional<u32>(0));
  EXPECT_NE(r.out.find("Transferred 1 blocks, 40000 total bytes\nRebooting Device\nUpdate time: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(RecoveryCliTest, RecoverOfASilentChipExitsOneAndErasesNothing) {
  gvsim::TempDir dir("gv_recovery_cli_");
  gvsim::server::UpdateServer server;
  const std::string url = server.start(false);
  gvsim::lpc::IspSim sim;
  ASSERT_TRUE(sim.start());
  const Bytes old = gvsim::PatternImage(4096, 6);
  sim.setFlash(0, old);
  sim.setSilent(true);
  const RunResult r = RunFlasher(dir, {"-U", "-t", "RECOVER", "-s", sim.path(), "-u", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No LPC boot ROM answered on " + sim.path()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not get Device Identifier\n"), std::string::npos) << r.err;
  EXPECT_EQ(sim.eraseCount(), 0);
  const Bytes flash = sim.flash();
  EXPECT_TRUE(std::equal(old.begin(), old.end(), flash.begin()));
}

// Signals that come after the chip was erased: the recovery is held until
// the chip is started and then ends by the signal, saying so; a second
// SIGINT stops it and says what is left and how to go on. A hang-up never
// stops it.
TEST(RecoveryCliTest, SignalsAfterTheEraseFinishTheChipOrSayWhatIsLeft) {
  struct Case {
    std::vector<int> signals;
    bool finished;
  };
  const Case cases[] = {
      {{SIGINT}, true},
      {{SIGHUP}, true},
      {{SIGHUP, SIGHUP}, true},
      {{SIGINT, SIGINT}, false},
  };
  const Bytes image = gvsim::PatternImage(40000, 4);
  const Bytes file = gvsim::bird::buildFile(
      {gvsim::bird::firmwareBlock(0, image),
       gvsim::bird::descriptorBlock("GV", "1.2.3", "40F5849A", "Tarn2")});
  for (const Case& c : cases) {
    std::string name;
    for (int sig : c.signals) name += std::to_string(sig) + " ";
    SCOPED_TRACE("signals " + name);
    gvsim::TempDir dir("gv_recovery_cli_");
    const std::string path = dir.file("fw.bird");
    ASSERT_TRUE(gvsim::bird::writeFile(path, file));
    gvsim::lpc::IspSim sim;
    ASSERT_TRUE(sim.start());
    sim.setFlash(0, Bytes(4096, 0x00));
    // The signals arrive while the chip erases.
    sim.setEraseDelayMs(3000);
    gvtest::StartedProgram run =
        StartFlasher(dir, {"-U", "-t", "RECOVER", "-s", sim.path(), "-d", "40F5849A", "-f", path});
    ASSERT_TRUE(gvsim::WaitUntil([&] { return sim.eraseCount() > 0; }, std::chrono::seconds(60)));
    for (size_t i = 0; i < c.signals.size(); ++i) {
      ::kill(run.pid, c.signals[i]);
      if (i + 1 == c.signals.size()) break;
      // The next signal once this one was taken (its notice is on standard error).
      const std::string notice = c.signals[i] == SIGHUP ? "Hang-up: the recovery goes on"
                                                        : "Stopping now would leave the chip erased";
      const size_t sent = static_cast<size_t>(
          std::count(c.signals.begin(), c.signals.begin() + static_cast<long>(i) + 1, c.signals[i]));
      ASSERT_TRUE(gvsim::WaitUntil(
          [&] {
            const std::string err = gvsim::readWholeFile(dir.file("stderr.txt"));
            size_t seen = 0;
            for (size_t at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1)) {
              ++seen;
            }
            return seen >= sent;
          },
          std::chrono::seconds(30)))
          << notice;
    }
    int ended = 0;
    const RunResult r = run.Wait(&ended);
    EXPECT_EQ(ended, c.signals.front()) << r.out << r.err;
    const Bytes flash = sim.flash();
    if (c.finished) {
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
      EXPECT_EQ(sim.goAddress(), std::optional<u32>(0));
      EXPECT_NE(r.out.find("Rebooting Device\nUpdate time: "), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("The chip was recovered: stopping now, as asked"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("Stopped:"), std::string::npos) << r.err;
    } else {
      EXPECT_FALSE(sim.goAddress().has_value());
      EXPECT_NE(r.err.find("Stopped: the chip is erased and 0 of 40000 bytes are written; run the "
                           "recovery (-U -t RECOVER -s " +
                           sim.path() + ") again\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// The padding that completes the LPC probe for an i.MX serial download ROM
// is answered by the ROM: that answer is read, so no later run takes it for
// an LPC boot ROM's.
TEST(RecoveryCliTest, SerialDownloadRomIsNeverTakenForAnLpcOne) {
  gvsim::TempDir dir("gv_recovery_cli_");
  gvsim::server::UpdateServer server;  // no live loader to fetch: each run fails on the i.MX path
  const std::string url = server.start(false);
  gvsim::sdp::SerialRom rom;
  ASSERT_TRUE(rom.start());
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunResult r = RunFlasher(dir, {"-N", "-s", rom.path(), "-u", url});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("An LPC boot ROM answered"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No LPC boot ROM answered on " + rom.path()), std::string::npos) << r.err;
  }
}

}  // namespace
