// A full recovery of a 256 KiB image into the simulated LPC boot ROM, its line
// paced at 115200 baud (10 bits a byte, 11520 bytes/s each way), timed by
// phase from the command's own display lines:
//   sync  : ISP synchronisation, identification words and the server's answer
//   erase : loading the firmware file, unlock, prepare and erase of sectors 0..29
//   write : the 4 KiB chunks (UU-encoded write to RAM, prepare, copy)
//   start : the go command
// Each phase is printed beside its line-rate bound: the bytes the tool sent to
// the chip during the phase over 11520 bytes/s (the simulator erases at once,
// so the erase phase is line time and turnaround only). Then lpc21isp (when
// installed) writes the same image to the same kind of simulator, timed from
// its start to its exit, beside our own sync + erase + write.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/lpc_isp_sim.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"
#include "tool/flasher_store.h"
#include "tool/recovery_commands.h"

namespace {

using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;
constexpr u32 kBaud = 115200;
constexpr double kLineBytesPerSecond = kBaud / 10.0;
constexpr size_t kImageSize = 256 * 1024;
constexpr u32 kSerial = 0x40F5849A;

double Since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// Records when each line arrived and how many bytes the chip had received
// by then.
class PhaseDisplay final : public FlasherDisplayInterface {
 public:
  explicit PhaseDisplay(const gvsim::lpc::IspSim* sim) : sim_(sim) {}
  struct Mark {
    std::string text;
    Clock::time_point at;
    size_t received;
  };
  void clear(bool) override {}
  void showProgress(double, const char*) override {}
  void showActivity(bool, const char*) override {}
  void info(const char* text) override { mark(text); }
  void error(const char* text) override {
    fprintf(stderr, "error: %s\n", text);
    mark(text);
  }
  std::optional<Mark> first(const std::string& prefix) const {
    for (const Mark& m : marks) {
      if (m.text.rfind(prefix, 0) == 0) return m;
    }
    return std::nullopt;
  }
  std::vector<Mark> marks;

 private:
  void mark(const char* text) { marks.push_back({text, Clock::now(), sim_->received().size()}); }
  const gvsim::lpc::IspSim* sim_;
};

void Row(const char* phase, double seconds, size_t bytes) {
  const double bound = bytes / kLineBytesPerSecond;
  printf("| %-24s | %8.3f | %9zu | %8.3f | %7.3f |\n", phase, seconds, bytes, bound,
         bound > 0 ? seconds / bound : 0.0);
}

std::optional<double> RunLpc21isp(const Bytes& image) {
  const std::string client = "/usr/bin/lpc21isp";
  if (access(client.c_str(), X_OK) != 0) return std::nullopt;
  gvsim::TempDir dir("gv-bench-");
  const std::string file = dir.file("image.bin");
  if (!gvsim::bird::writeFile(file, image)) return std::nullopt;
  gvsim::lpc::IspSimConfig config;
  config.baud = kBaud;
  gvsim::lpc::IspSim sim(config);
  if (!sim.start()) return std::nullopt;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(client.c_str(), client.c_str(), "-donotstart", "-bin", file.c_str(), sim.path().c_str(),
          "115200", "14746", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Since(start, Clock::now());
  const Bytes flash = sim.flash();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !std::equal(image.begin(), image.end(), flash.begin())) {
    fprintf(stderr, "lpc21isp failed (status %d)\n", status);
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

int main() {
  Bytes image = gvsim::PatternImage(kImageSize, 7);
  gvsim::lpc::SetVectorChecksum(&image);  // so lpc21isp writes it unchanged
  const Bytes file = gvsim::bird::buildFile(
      {gvsim::bird::firmwareBlock(0, image),
       gvsim::bird::descriptorBlock("GV", "1.2.3", "40F5849A", "Tarn2")});

  gvsim::TempDir dir("gv-bench-");
  gvsim::server::UpdateServer server;
  const std::string url = server.start(false);
  gvsim::lpc::IspSimConfig config;
  config.baud = kBaud;
  gvsim::lpc::IspSim sim(config);
  if (!sim.start()) return 1;
  server.set_recovery({config.uid[0], config.uid[1], config.uid[2], config.uid[3]}, "40F5849A",
                      "321");
  {
    // The build is in the store already: the run times the chip, not a download.
    FlasherStore store(dir.path().c_str());
    StoreDeviceRecord device = store.openDevice(kSerial);
    if (device.saveFile("321.bird", file.data(), static_cast<u32>(file.size())) != tErrNone) return 1;
  }

  PhaseDisplay display(&sim);
  FlasherApp app;
  app.display = &display;
  app.storageDir = dir.path();
  app.serverUrl = url;
  const Clock::time_point t0 = Clock::now();
  const bool ok = recoverDevice(app, sim.path(), 0, kBaud, 0, "", false);
  const Clock::time_point t1 = Clock::now();
  const Bytes flash = sim.flash();
  if (!ok || !std::equal(image.begin(), image.end(), flash.begin())) {
    fprintf(stderr, "recovery failed\n");
    return 1;
  }
  const auto loaded = display.first("Recovering firmware with build");
  const auto writing = display.first("Transferring firmware block 1 ");
  const auto written = display.first("Transferred ");
  const auto started = display.first("Update time");
  if (!loaded || !writing || !written || !started) return 1;
  const size_t total = sim.received().size();

  printf("Full recovery of a %zu KiB image, simulated LPC boot ROM paced at %u baud (%.0f bytes/s "
         "each way)\n",
         kImageSize / 1024, kBaud, kLineBytesPerSecond);
  printf("| %-24s | %8s | %9s | %8s | %7s |\n", "phase", "seconds", "bytes out", "bound s",
         "x bound");
  printf("|--------------------------|----------|-----------|----------|---------|\n");
  Row("sync (+ words, server)", Since(t0, loaded->at), loaded->received);
  Row("erase (+unlock, prepare)", Since(loaded->at, writing->at), writing->received - loaded->received);
  Row("write", Since(writing->at, written->at), written->received - writing->received);
  Row("start", Since(written->at, started->at), started->received - written->received);
  Row("whole recovery", Since(t0, t1), total);
  printf("write rate: %.0f image bytes/s = %.3f of the line rate (UU encoding sends 4 characters "
         "per 3 bytes, plus line ends and checksums)\n",
         kImageSize / Since(writing->at, written->at),
         kImageSize / Since(writing->at, written->at) / kLineBytesPerSecond);

  const double ours = Since(t0, written->at);
  const std::optional<double> peer = RunLpc21isp(image);
  if (peer) {
    printf("same image, same simulator: ours (sync + erase + write) %.3f s, lpc21isp %.3f s, "
           "ratio lpc21isp/ours %.3f\n",
           ours, *peer, *peer / ours);
  } else {
    printf("lpc21isp not run (not installed or failed)\n");
  }
  return 0;
}
