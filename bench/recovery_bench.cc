// End-to-end timing of the two boot-ROM clients on simulators that pace their
// line at 115200 baud (10 bits a byte), each beside Debian's public client
// writing the same 64 KiB image to the same kind of simulator:
//   ISP: sync, echo off, unlock, prepare, erase, then 4 KiB write + prepare +
//        copy per chunk, against lpc21isp -bin;
//   SDP: ERROR_STATUS, WRITE_FILE with its data, JUMP_ADDRESS, against imx_uart.
// Each run is timed from its start until the simulator has the last command
// that matters (ISP: the client's exit, or our last copy; SDP: the ROM taking
// JUMP_ADDRESS, the moment both clients have handed over the image), three
// runs each, the median kept. Prints a table of seconds, bytes per second, the
// ratio to the public client and to the line rate (11520 bytes/s). A client
// that is not installed is left out.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/lpc_isp_sim.h"
#include "tests/sim/sdp_rom_sim.h"
#include "tool/recovery/imx_serial_loader.h"
#include "tool/recovery/nxp_serial_loader.h"

namespace {

using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;
constexpr u32 kBaud = 115200;
constexpr double kLineBytesPerSecond = kBaud / 10.0;
constexpr size_t kImageSize = 64 * 1024;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

Bytes RandomImage(u32 seed) {
  Bytes image(kImageSize);
  std::mt19937 random(seed);
  for (u8& b : image) b = static_cast<u8>(random());
  return image;
}

std::string Program(const char* name) {
  const std::string path = std::string("/usr/bin/") + name;
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

// Runs the client until it exits or `done` holds; returns false when it
// failed or did not finish within `limitSeconds`.
bool RunClient(const std::vector<std::string>& argv, const std::function<bool()>& done,
               double limitSeconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return false;
  const Clock::time_point start = Clock::now();
  int status = 0;
  while (Seconds(start) < limitSeconds) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done && done()) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

std::string WriteTemp(const Bytes& bytes, const char* suffix) {
  std::string path = std::string("/tmp/gv-bench-XXXXXX") + suffix;
  const int fd = mkstemps(path.data(), static_cast<int>(strlen(suffix)));
  if (fd < 0) return "";
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

constexpr int kRuns = 3;

// The median of the runs that succeeded; nullopt when any failed.
std::optional<double> Median(std::vector<std::optional<double>> runs) {
  std::vector<double> ok;
  for (const auto& r : runs) {
    if (!r) return std::nullopt;
    ok.push_back(*r);
  }
  std::sort(ok.begin(), ok.end());
  return ok[ok.size() / 2];
}

void Row(const char* protocol, const char* client, std::optional<double> seconds,
         std::optional<double> publicSeconds) {
  if (!seconds) {
    printf("| %-4s | %-28s | %8s | %9s | %9s | %9s |\n", protocol, client, "failed", "-", "-", "-");
    return;
  }
  const double rate = kImageSize / *seconds;
  char vsPublic[16] = "-";
  if (publicSeconds) snprintf(vsPublic, sizeof vsPublic, "%.3f", *publicSeconds / *seconds);
  printf("| %-4s | %-28s | %8.3f | %9.0f | %9s | %9.3f |\n", protocol, client, *seconds, rate,
         vsPublic, rate / kLineBytesPerSecond);
}

bool OurIspWrite(const std::string& port, const Bytes& image) {
  NXPSerialLoader loader;
  if (loader.Open(port.c_str(), kBaud) || loader.ispSync() || loader.SetEcho(0) ||
      loader.Unlock() || loader.Prepare(0, 15) || loader.Erase(0, 15)) {
    return false;
  }
  constexpr u32 kRam = 0x10001000;
  for (u32 at = 0; at < image.size(); at += 4096) {
    const u32 sector = NXPSerialLoader::SectorOf(at);
    if (loader.Write(kRam, 4096, image.data() + at) || loader.Prepare(sector, sector) ||
        loader.Copy(at, kRam, 4096)) {
      return false;
    }
  }
  return true;
}

void BenchIsp() {
  Bytes image = RandomImage(1);
  gvsim::lpc::SetVectorChecksum(&image);  // so the public client keeps word 7

  gvsim::lpc::IspSimConfig config;
  config.baud = kBaud;
  std::vector<std::optional<double>> ours, peer;
  for (int run = 0; run < kRuns; ++run) {
    gvsim::lpc::IspSim sim(config);
    if (!sim.start()) return;
    const Clock::time_point start = Clock::now();
    const bool ok = OurIspWrite(sim.path(), image);
    const double seconds = Seconds(start);
    const Bytes flash = sim.flash();
    ours.push_back(ok && std::equal(image.begin(), image.end(), flash.begin())
                       ? std::optional<double>(seconds)
                       : std::nullopt);
  }
  const std::string client = Program("lpc21isp");
  const std::string file = WriteTemp(image, ".bin");
  std::optional<double> publicMedian;
  if (!client.empty() && !file.empty()) {
    for (int run = 0; run < kRuns; ++run) {
      gvsim::lpc::IspSim sim(config);
      if (!sim.start()) break;
      const Clock::time_point start = Clock::now();
      const bool ok = RunClient({client, "-donotstart", "-bin", file, sim.path(), "115200", "14746"},
                                nullptr, 120);
      const double seconds = Seconds(start);
      const Bytes flash = sim.flash();
      peer.push_back(ok && std::equal(image.begin(), image.end(), flash.begin())
                         ? std::optional<double>(seconds)
                         : std::nullopt);
    }
    publicMedian = peer.empty() ? std::nullopt : Median(peer);
  }
  if (!file.empty()) unlink(file.c_str());
  Row("ISP", "ours", Median(ours), publicMedian);
  if (publicMedian) Row("ISP", "lpc21isp", publicMedian, publicMedian);
}

void BenchSdp() {
  constexpr u32 kLoad = 0x20000000;
  Bytes image = RandomImage(2);
  gvsim::sdp::PutImageVectorTable(&image, kLoad);  // places the whole file at kLoad

  gvsim::sdp::RomConfig config;
  config.baud = kBaud;
  // To the ROM's taking of JUMP_ADDRESS, and to the return of our last call
  // (which then reads the jump's reply).
  std::vector<std::optional<double>> oursJump, oursReturn, peer;
  for (int run = 0; run < kRuns; ++run) {
    gvsim::sdp::SerialRom rom(config);
    if (!rom.start()) return;
    const Clock::time_point start = Clock::now();
    bool ok = false;
    {
      IMXSerialLoader loader;
      loader.setLoader(new Serial_SDPLoader(rom.path().c_str()));
      ok = loader.open() == tErrNone && loader.writeImage(image, kLoad) == 0;
      if (ok) loader.jumpToAddress(kLoad);
    }
    const double toReturn = Seconds(start);
    const Bytes ram = rom.core().ram();
    const auto jumped = rom.core().jumpTime();
    ok = ok && jumped && std::equal(image.begin(), image.end(), ram.begin());
    oursJump.push_back(ok ? std::optional<double>(
                                std::chrono::duration<double>(*jumped - start).count())
                          : std::nullopt);
    oursReturn.push_back(ok ? std::optional<double>(toReturn) : std::nullopt);
  }
  const std::string client = Program("imx_uart");
  const std::string conf = "/usr/share/imx-usb-loader/imx-loader.d/mx6_usb_work.conf";
  const std::string file = WriteTemp(image, ".imx");
  std::optional<double> publicMedian;
  if (!client.empty() && access(conf.c_str(), R_OK) == 0 && !file.empty()) {
    for (int run = 0; run < kRuns; ++run) {
      gvsim::sdp::SerialRom rom(config);
      if (!rom.start()) break;
      const Clock::time_point start = Clock::now();
      // The client waits after the jump for a status the ROM never sends;
      // the jump ends its run.
      const bool ok = RunClient({client, "-N", "-n", rom.path(), conf, file},
                                [&rom] { return rom.core().jumpAddress().has_value(); }, 120);
      const Bytes ram = rom.core().ram();
      const auto jumped = rom.core().jumpTime();
      peer.push_back(ok && jumped && std::equal(image.begin(), image.end(), ram.begin())
                         ? std::optional<double>(
                               std::chrono::duration<double>(*jumped - start).count())
                         : std::nullopt);
    }
    publicMedian = peer.empty() ? std::nullopt : Median(peer);
  }
  if (!file.empty()) unlink(file.c_str());
  Row("SDP", "ours (to jump taken)", Median(oursJump), publicMedian);
  Row("SDP", "ours (to last call's return)", Median(oursReturn), publicMedian);
  if (publicMedian) Row("SDP", "imx_uart (to jump taken)", publicMedian, publicMedian);
}

}  // namespace

int main() {
  printf("64 KiB image, simulators paced at %u baud (line rate %.0f B/s), median of %d runs\n",
         kBaud, kLineBytesPerSecond, kRuns);
  printf("| what | client                       | seconds  | bytes/s   | x public  | x line    |\n");
  printf("|------|------------------------------|----------|-----------|-----------|-----------|\n");
  BenchIsp();
  BenchSdp();
  return 0;
}
