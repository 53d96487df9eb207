// The get command (`flasher -G`) beside curl fetching the same firmware reply
// from the same update-server simulator over plain HTTP on loopback, for bird
// files of 1 MiB and 16 MiB (random firmware images, so the file barely
// compresses and its body inflates to about its own size). Both clients run
// as child processes of a small parent (the simulator runs in a process of
// its own), one after the other, seven runs each, the median kept; each is
// timed from spawn to exit, and its peak resident memory is the child's
// ru_maxrss (its CPU time, user + system, is shown too: it does not depend
// on how busy the machine is). curl writes the reply to a file in the same directory the tool
// stores into. GV_BENCH_FLASHER, when set, names the flasher to run. Prints seconds, peak RSS, and the tool's ratios to curl and,
// for memory, to the file size.
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"

namespace {

constexpr u32 kSerial = 0x40F5849A;
constexpr int kRuns = 7;

struct Size {
  const char* name;
  size_t bytes;
  const char* build;
};
constexpr Size kSizes[] = {{"1 MiB", 1u << 20, "101"}, {"16 MiB", 16u << 20, "116"}};

struct Measure {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system
  long maxRssKiB = 0;
};

// A bird file of about `bytes` bytes around a random firmware image.
std::vector<u8> birdOfSize(size_t bytes) {
  std::mt19937_64 random(bytes);
  gvsim::bird::Firmware fw;
  fw.version = "2.1.0";
  fw.firmwareImage.resize(bytes - 512);
  for (size_t i = 0; i + 8 <= fw.firmwareImage.size(); i += 8) {
    const u64 v = random();
    for (int k = 0; k < 8; ++k) fw.firmwareImage[i + k] = static_cast<u8>(v >> (8 * k));
  }
  return gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw));
}

// Runs the simulator in a child process; returns its pid and writes its base
// address and the file sizes to `pipeFd`.
pid_t startServer(int* readFd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(fds[1]);
    *readFd = fds[0];
    return pid;
  }
  close(fds[0]);
  gvsim::server::UpdateServer server;
  std::vector<gvsim::server::BuildEntry> builds;
  std::string sizes;
  for (const Size& size : kSizes) {
    std::vector<u8> file = birdOfSize(size.bytes);
    sizes += " " + std::to_string(file.size());
    server.set_bird(kSerial, size.build, std::move(file));
    builds.push_back({size.build, "2.1.0"});
  }
  server.set_builds(kSerial, builds);
  server.set_current(kSerial, kSizes[0].build, "fw1");
  std::string line = server.start(false) + sizes + "\n";
  if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  close(fds[1]);
  for (;;) pause();  // ended by the parent's SIGKILL
}

Measure runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Measure m;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return m;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.maxRssKiB = usage.ru_maxrss;
  m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

Measure median(std::vector<Measure> runs) {
  for (const Measure& m : runs)
    if (!m.ok) return m;
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  Measure mid = runs[runs.size() / 2];
  std::vector<double> cpu;
  for (const Measure& m : runs) cpu.push_back(m.cpuSeconds);
  std::sort(cpu.begin(), cpu.end());
  mid.cpuSeconds = cpu[cpu.size() / 2];
  long rss = 0;
  for (const Measure& m : runs) rss = std::max(rss, m.maxRssKiB);
  mid.maxRssKiB = rss;  // the worst peak of the runs
  return mid;
}

}  // namespace

int main() {
  int readFd = -1;
  pid_t server = startServer(&readFd);
  if (server < 0) return 1;
  char text[512] = {0};
  ssize_t got = read(readFd, text, sizeof text - 1);
  close(readFd);
  if (got <= 0) {
    kill(server, SIGKILL);
    return 1;
  }
  std::string line(text, static_cast<size_t>(got));
  const std::string url = line.substr(0, line.find(' '));
  std::vector<size_t> fileSizes;
  for (size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1))
    fileSizes.push_back(std::strtoull(line.c_str() + at + 1, nullptr, 10));

  // GV_BENCH_FLASHER names another flasher (or a wrapper) to measure.
  const char* flasher = std::getenv("GV_BENCH_FLASHER");
  if (flasher == nullptr || *flasher == '\0') flasher = GV_FLASHER_PATH;
  gvsim::TempDir dir("gv-download-bench-");
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", kSerial);
  std::printf("flasher -G beside curl on the same reply (HTTP, loopback), median of %d runs, peak RSS"
              " the worst run\n",
              kRuns);
  std::printf("| file   | client  | seconds | time x curl | CPU s   | CPU x curl | peak RSS MiB | RSS x curl |"
              " RSS x file |\n");
  std::printf("|--------|---------|---------|-------------|---------|------------|--------------|------------|"
              "------------|\n");
  int failures = 0;
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    const Size& size = kSizes[i];
    const std::string birdUrl = url + "?bld=" + size.build + "&fw=fw1&no_cal=false&op=bird&sn=" +
                                serial + "&";
    std::vector<Measure> tool, peer;
    for (int run = 0; run < kRuns; ++run) {
      const std::string store = dir.file("store" + std::to_string(run));
      tool.push_back(runChild({flasher, "-G", "-d", serial, "-b", size.build, "-u", url,
                               "-i", store}));
      peer.push_back(runChild({"/usr/bin/curl", "-s", "-f", "-o",
                               dir.file("curl" + std::to_string(run) + ".txt"), birdUrl}));
      std::error_code ec;
      std::filesystem::remove_all(store, ec);
    }
    const Measure t = median(tool), c = median(peer);
    const double fileMiB = static_cast<double>(fileSizes[i]) / (1 << 20);
    auto row = [&](const char* client, const Measure& m, bool ratios) {
      if (!m.ok) {
        std::printf("| %-6s | %-7s | failed  |\n", size.name, client);
        ++failures;
        return;
      }
      const bool vs = ratios && c.ok;
      const double rssMiB = m.maxRssKiB / 1024.0;
      std::printf("| %-6s | %-7s | %7.3f |", size.name, client, m.seconds);
      if (vs) std::printf(" %11.2f |", m.seconds / c.seconds); else std::printf(" %11s |", "");
      std::printf(" %7.3f |", m.cpuSeconds);
      if (vs) std::printf(" %10.2f |", m.cpuSeconds / c.cpuSeconds); else std::printf(" %10s |", "");
      std::printf(" %12.1f |", rssMiB);
      if (vs)
        std::printf(" %10.2f |", static_cast<double>(m.maxRssKiB) / c.maxRssKiB);
      else
        std::printf(" %10s |", "");
      std::printf(" %10.2f |\n", rssMiB / fileMiB);
    };
    row("flasher", t, true);
    row("curl", c, false);
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return failures == 0 ? 0 : 1;
}
