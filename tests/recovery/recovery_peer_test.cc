// The boot-ROM simulators checked against Debian's public clients, run as
// child processes: lpc21isp against the ISP ROM, imx_uart against the serial
// download ROM. Skipped when a client is not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/lpc_isp_sim.h"
#include "tests/sim/sdp_rom_sim.h"
#include "tests/sim/temp_dir.h"

namespace {

using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;

std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs `argv` with stdin from /dev/null and stdout+stderr into `logPath`.
// Waits until it exits or `done` holds (then ends it), at most `limit`.
// Returns the exit status (-1 when it had to be ended).
int RunPeer(const std::vector<std::string>& argv, const std::string& logPath,
            const std::function<bool()>& done, std::chrono::seconds limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return -2;
  const Clock::time_point deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if ((done && done()) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Give the client a moment to finish on its own, then end it.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

Bytes RandomImage(size_t size, u32 seed) {
  Bytes image(size);
  std::mt19937 random(seed);
  for (u8& b : image) b = static_cast<u8>(random());
  return image;
}

// An image whose vector table carries the valid-code checksum, so a client
// that patches it leaves it be.
Bytes LpcImage(size_t size) {
  Bytes image = RandomImage(size, 21);
  gvsim::lpc::SetVectorChecksum(&image);
  return image;
}

TEST(NxpIspPeerTest, Lpc21ispDetectsTheSimulatedPart) {
  const std::string client = FindProgram("lpc21isp");
  if (client.empty()) GTEST_SKIP() << "lpc21isp is not installed";
  gvsim::TempDir dir("gv-peer-");
  ASSERT_FALSE(dir.path().empty());
  const std::string image = dir.file("image.bin");
  dir.write("image.bin", AsText(LpcImage(4096)));
  gvsim::lpc::IspSim sim;
  ASSERT_TRUE(sim.start());
  const std::string log = dir.file("log.txt");
  const int rc = RunPeer({client, "-detectonly", "-bin", image, sim.path(), "115200", "14746"}, log,
                         nullptr, std::chrono::seconds(30));
  const std::string output = gvsim::readWholeFile(log);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("0x26013F37"), std::string::npos) << output;
  EXPECT_TRUE(sim.synchronized());
}

TEST(NxpIspPeerTest, Lpc21ispWritesAnImageIntoSimulatedFlash) {
  const std::string client = FindProgram("lpc21isp");
  if (client.empty()) GTEST_SKIP() << "lpc21isp is not installed";
  gvsim::TempDir dir("gv-peer-");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("image.bin");
  const Bytes image = LpcImage(64 * 1024);
  dir.write("image.bin", AsText(image));
  gvsim::lpc::IspSim sim;
  ASSERT_TRUE(sim.start());
  const std::string log = dir.file("log.txt");
  const int rc = RunPeer({client, "-donotstart", "-bin", path, sim.path(), "115200", "14746"}, log,
                         nullptr, std::chrono::seconds(60));
  EXPECT_EQ(rc, 0) << gvsim::readWholeFile(log);
  const Bytes flash = sim.flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(), [](u8 b) { return b == 0xFF; }));
}

// An image whose vector table places the whole file at `load`.
Bytes ImxImage(size_t size, u32 load) {
  Bytes image = RandomImage(size, 22);
  gvsim::sdp::PutImageVectorTable(&image, load);
  return image;
}

TEST(SdpPeerTest, ImxUartWritesAnImageIntoSimulatedRam) {
  const std::string client = FindProgram("imx_uart");
  const std::string config = "/usr/share/imx-usb-loader/imx-loader.d/mx6_usb_work.conf";
  if (client.empty() || access(config.c_str(), R_OK) != 0) GTEST_SKIP() << "imx_uart is not installed";
  gvsim::TempDir dir("gv-peer-");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("image.imx");
  const Bytes image = ImxImage(64 * 1024, 0x20000000);
  dir.write("image.imx", AsText(image));
  gvsim::sdp::SerialRom rom;
  ASSERT_TRUE(rom.start());
  const std::string log = dir.file("log.txt");
  // After the jump the client waits for a status the ROM never sends (the
  // code runs); the jump ends the check.
  RunPeer({client, "-N", "-n", rom.path(), config, path}, log,
          [&rom] { return rom.core().jumpAddress().has_value(); }, std::chrono::seconds(60));
  // (The client's buffered output is lost when it is ended; the ROM's state
  // is the evidence.)
  const std::string output = gvsim::readWholeFile(log);
  EXPECT_EQ(rom.core().jumpAddress(), std::optional<u32>(0x20000000)) << output;
  const Bytes ram = rom.core().ram();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ram.begin())) << output;
}

}  // namespace
