// The fingerprint and recovery commands run as a user runs them: the built
// flasher against a simulated LPC boot ROM on a pseudo-terminal and the
// update-server simulator on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/sim/bird_builder.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/lpc_isp_sim.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"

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

}  // namespace
