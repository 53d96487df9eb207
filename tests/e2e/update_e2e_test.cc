// The flasher binary updating and listing simulated devices found by UDP
// discovery: the flasher and the update-server simulator run in one network
// namespace, the devices (boot-loader simulators on TCP with their UDP
// discovery answers, or a router with modules on its bus) in another, joined
// by a veth pair. Nothing is sent on the machine's own interfaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/sim/bird_builder.h"
#include "tests/sim/device_sim_loader.h"
#include "tests/sim/device_sim_router.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/device_sim_udp.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/netns.h"
#include "tests/sim/patched_image.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/terminal_screen.h"
#include "tests/sim/update_server.h"
#include "tests/sim/wait_until.h"
#include "tool/attributes_file.h"
#include "tool/bird_file.h"
#include "tool/discover_commands.h"
#include "tool/flasher_entity.h"

namespace {

using gvsim::PatternImage;
using gvtest::RunResult;
using gvsim::device::BusModule;
using gvsim::device::LoaderDevice;
using gvsim::device::LoaderFault;
using gvsim::device::RouterDevice;
using gvsim::device::TcpDevice;
using gvsim::device::UdpDiscoveryDevice;
using gvsim::device::UdpIdentity;
using gvsim::netns::VethPair;

constexpr u32 kSerial = 0x40F5849A;
constexpr u32 kFirmwareAddress = 0x4000;
constexpr u32 kImageSize = 6000;

// A device in namespace b: its core, its TCP front end on b's address and its
// discovery answers. Made and destroyed inside b.
struct NetDevice {
  std::shared_ptr<LoaderDevice> core;
  std::unique_ptr<TcpDevice> tcp;
  std::unique_ptr<UdpDiscoveryDevice> udp;
};

// An interactive bash on a pseudo-terminal that is its session's controlling
// terminal, as a terminal window runs it. Closing the terminal (HangUp) makes
// the kernel and the shell send SIGHUP to the job that runs in it.
class TerminalShell {
 public:
  explicit TerminalShell(const std::string& home) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {"bash", "--norc", "--noprofile", "-i"};
    std::vector<std::string> env = gvtest::EnvironmentWithout({"HOME", "PS1", "TERM"});
    env.push_back("HOME=" + home);
    env.push_back("TERM=dumb");
    env.push_back("PS1=$ ");
    std::vector<char*> argv = gvtest::ExecArray(args);
    std::vector<char*> envp = gvtest::ExecArray(env);
    const int slave = slave_;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::execve("/bin/bash", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(slave_);
    slave_ = -1;
  }
  // Closes the terminal and waits for the shell to end after its hang-up
  // (killed when it does not within 30 s).
  ~TerminalShell() {
    HangUp();
    if (pid_ > 0) {
      const bool ended = gvsim::WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                          std::chrono::seconds(30));
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  TerminalShell(const TerminalShell&) = delete;
  TerminalShell& operator=(const TerminalShell&) = delete;

  bool ok() const { return master_ >= 0 && pid_ > 0; }

  // Types `line` and Enter.
  void Type(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads (and drops) what the terminal shows, so that no writer blocks,
  // until `done` holds (false after `limit`).
  bool DrainUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(master_, buf, sizeof buf) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return true;
  }

  // Closes the terminal, as closing its window does.
  void HangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
};

// Waits (bounded by `limit`) for the process `pid`, which need not be a child
// of this one, to end. False when it still runs.
bool WaitForProcessEnd(pid_t pid, std::chrono::seconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // gone already
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count() * 1000));
  ::close(fd);
  return ready > 0;
}

class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.ok()) << net_.error();
    ASSERT_TRUE(net_.a().Run([&] { url_ = server_.start(false); }));
    gvsim::bird::Firmware fw;
    fw.firmwareAddress = kFirmwareAddress;
    fw.firmwareImage = PatternImage(kImageSize, 8);
    fw.serialAddress = kFirmwareAddress + 0x40;
    fw.descriptorAddress = kFirmwareAddress + 0x80;
    fw.version = "2.11.0";
    file_ = gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw));
    server_.set_builds(kSerial, {{"321", "2.11.0"}});
    server_.set_current(kSerial, "321", "fw");
    server_.set_bird(kSerial, "321", file_);
  }

  void TearDown() override {
    RemoveDevices();
    server_.stop();
  }

  void RemoveDevices() {
    for (auto& device : devices_) {
      device->core->SetLinkDropHandler(nullptr);
      net_.b().Run([&] {
        device->udp.reset();
        device->tcp.reset();
      });
    }
    devices_.clear();
  }

  // Between the cases of a table: the devices and the tool's store go, so
  // the next case starts afresh.
  void StartAfresh() {
    RemoveDevices();
    std::filesystem::remove_all(dir_.file("flasher"));
  }

  // Starts a device in b on `address` (dotted) and returns its core.
  template <typename Core = LoaderDevice>
  std::shared_ptr<Core> AddDevice(const LoaderDevice::Config& config, const char* address = VethPair::kAddressB,
                                  u8 module = 2) {
    auto device = std::make_unique<NetDevice>();
    std::shared_ptr<Core> core;
    const u32 ip = VethPair::Address(address);
    EXPECT_TRUE(net_.b().Run([&] {
      core = std::make_shared<Core>(config, module);
      device->core = core;
      device->tcp = std::make_unique<TcpDevice>(core, ip);
      // A started loader answers discovery under the default serial number.
      device->udp = std::make_unique<UdpDiscoveryDevice>(
          UdpIdentity{ip, config.serial, module, device->tcp->port(), config.model},
          [core] { return core->current_serial(); });
    }));
    EXPECT_TRUE(device->udp->ok());
    TcpDevice* tcp = device->tcp.get();
    core->SetLinkDropHandler([tcp](u32) { tcp->CloseConnection(); });
    devices_.push_back(std::move(device));
    return core;
  }

  // Runs the flasher in namespace a with `args` and the store in the temp dir;
  // its standard output goes to the file `stdoutTo` when given.
  RunResult Flasher(std::vector<std::string> args, const std::string& stdoutTo = "") {
    args.push_back("-i");
    args.push_back(dir_.path());
    std::vector<std::string> argv = {"ip", "netns", "exec", net_.a().name(), GV_FLASHER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return gvtest::RunProgram(argv, gvtest::EnvironmentWithout({}), dir_.file("stdout.txt"),
                              dir_.file("stderr.txt"), stdoutTo);
  }

  // Starts the flasher as Flasher does without waiting for it; standard
  // output goes to `stdoutFd` when it is not -1.
  gvtest::StartedProgram StartFlasher(std::vector<std::string> args, int stdoutFd = -1,
                                      const std::string& tag = "") {
    args.push_back("-i");
    args.push_back(dir_.path());
    std::vector<std::string> argv = {"ip", "netns", "exec", net_.a().name(), GV_FLASHER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return gvtest::StartProgram(argv, gvtest::EnvironmentWithout({}),
                                dir_.file("stdout" + tag + ".txt"), dir_.file("stderr" + tag + ".txt"),
                                stdoutFd);
  }

  // The bird file on disk, for runs with -f.
  std::string BirdPath() {
    const std::string path = dir_.file("fw.bird");
    EXPECT_TRUE(gvsim::bird::writeFile(path, file_));
    return path;
  }

  std::vector<u8> Expected() const { return gvsim::PatchedFirmwareImage(file_, kSerial); }

  AttributesFile Settings() const {
    return AttributesFile((dir_.path() + "/flasher/40F5849A/.settings").c_str());
  }

  VethPair net_;
  gvsim::server::UpdateServer server_;
  std::string url_;
  gvsim::TempDir dir_{"gv_update_e2e_"};
  std::vector<u8> file_;
  std::vector<std::unique_ptr<NetDevice>> devices_;
};

TEST_F(UpdateE2ETest, GetAndUpdateFoundByDiscovery) {
  struct Case {
    const char* name;
    bool ueiData;
    LoaderDevice::LoadMode load;
  };
  const Case cases[] = {
      {"packets", false, LoaderDevice::LoadMode::kReply},
      {"uei data, load drops the link", true, LoaderDevice::LoadMode::kDrop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderDevice::Config config;
    config.serial = kSerial;
    config.ueiData = c.ueiData;
    config.loadMode = c.load;
    auto device = AddDevice(config);
    const RunResult r = Flasher({"-G", "-U", "-d", "40F5849A", "-u", url_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
    EXPECT_EQ(device->reboots(), 1u);
    EXPECT_EQ(device->uei_sets() > 0, c.ueiData);
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    AttributesFile settings = Settings();
    EXPECT_EQ(settings.getString("LATEST_TRANSFER", ""), "321.bird");
    EXPECT_EQ(settings.getString("LAST_TRANSFER_DATE", "").size(), 24u);
    RemoveDevices();
  }
}

// Every fault ends in a retry that succeeds or in exit status 1 with a
// message; never in success with a wrong image.
TEST_F(UpdateE2ETest, FaultsEndInARetryOrExitOne) {
  struct Case {
    const char* name;
    u8 sub;
    LoaderFault fault;
    u32 count;
    u32 skip;
    bool succeeds;
  };
  const Case cases[] = {
      {"link dropped mid-block", gvsim::device::kUpgradeData, LoaderFault::kDropLink, 1, 40, true},
      {"late data reply", gvsim::device::kUpgradeData, LoaderFault::kLateReply, 1, 10, true},
      {"wrong sum", gvsim::device::kUpgradeSum, LoaderFault::kWrongSum, 2, 3, true},
      {"write refused for good", gvsim::device::kUpgradeWrite, LoaderFault::kStatus1, 1000, 0, false},
      {"block size 0 once", gvsim::device::kUpgradePrepare, LoaderFault::kBlockSizeZero, 1, 0, true},
      {"block size 0 always", gvsim::device::kUpgradePrepare, LoaderFault::kBlockSizeZero, 1000, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderDevice::Config config;
    config.serial = kSerial;
    auto device = AddDevice(config);
    // Faults of the firmware run (the loader run's requests are let pass).
    const u32 loaderRequests = c.sub == gvsim::device::kUpgradeData ? 3 : 1;
    device->AddFault(c.sub, c.fault, c.count, c.skip + loaderRequests, 1300);
    const RunResult r = Flasher({"-G", "-U", "-d", "40F5849A", "-u", url_, "-m", "0"});
    if (c.succeeds) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
      EXPECT_EQ(Settings().getString("LATEST_TRANSFER", ""), "321.bird");
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_FALSE(r.err.empty());
      EXPECT_EQ(device->reboots(), 0u);
      EXPECT_EQ(Settings().getString("LATEST_TRANSFER", ""), "");
    }
    StartAfresh();
  }
}

// A get and an update drawn on an 80-column terminal, as a user runs them:
// the screen afterwards holds the information lines only, no leftover
// progress bar or activity line, and nothing wrapped on the way.
TEST_F(UpdateE2ETest, UpdateOnAnEightyColumnTerminalLeavesNoBarLines) {
  gvsim::PseudoTerminal pty(80);
  ASSERT_TRUE(pty.ok());
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  std::string bytes;
  std::thread reader([&] { bytes = pty.ReadToEndMarker(240000); });
  const RunResult r = Flasher({"-G", "-U", "-d", "40F5849A", "-u", url_}, pty.slavePath());
  pty.WriteEndMarker();
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
  EXPECT_NE(bytes.find("(100% ) "), std::string::npos) << bytes;  // the bar was drawn

  gvsim::TerminalScreen screen(80);
  screen.Feed(bytes);
  EXPECT_EQ(screen.unknown(), "");
  EXPECT_EQ(screen.wraps(), 0u);
  EXPECT_LE(screen.widest(), 79u);
  const std::vector<std::string> rows = screen.Rows();
  std::string shown;
  for (const std::string& row : rows) shown += row + "\n";
  // Bar rows hold the percent part or the ">" marker, activity rows dots.
  std::vector<std::string> leftovers;
  for (const std::string& row : rows) {
    if (row.find("% )") != std::string::npos || row.find('>') != std::string::npos ||
        row.find("..") != std::string::npos) {
      leftovers.push_back(row);
    }
  }
  EXPECT_TRUE(leftovers.empty()) << shown;
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rfind("Update time: ", 0), 0u) << shown;
  EXPECT_EQ(screen.column(), 0u);
}

// The pieces the device writes the image in (one WRITE each).
constexpr u32 kWrites = (kImageSize + 511) / 512;

// A signal at each point of an update: from the loader start on, SIGINT,
// SIGTERM and SIGHUP are held and the run finishes the update before it
// ends by the signal; otherwise (before the loader start, or SIGKILL) the
// next plain run finishes the job, also with the device left in its loader.
TEST_F(UpdateE2ETest, InterruptedUpdateIsFinishedByThisRunOrTheNext) {
  using namespace gvsim::device;
  struct Point {
    const char* name;
    u8 sub;  // the signal is sent when this request has been handled
    u32 nth;
    bool afterLoad;
  };
  const Point points[] = {
      {"before LOAD", kUpgradeData, 1, false},
      {"loader started", kUpgradeLoad, 1, true},
      {"firmware run", kUpgradeWrite, 4, true},
      {"after the last WRITE", kUpgradeWrite, kWrites, true},
  };
  struct Run {
    int sig;
    LoaderDevice::LoadMode load;
  };
  std::vector<std::pair<Point, Run>> cases;
  for (const Point& point : points) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      cases.push_back({point, {sig, LoaderDevice::LoadMode::kReply}});
    }
  }
  const std::string bird = BirdPath();
  for (const auto& [point, how] : cases) {
    {
      const int sig = how.sig;
      SCOPED_TRACE(std::string(point.name) + ", signal " + std::to_string(sig) +
                   (how.load == LoaderDevice::LoadMode::kReply ? "" : ", default serial"));
      LoaderDevice::Config config;
      config.serial = kSerial;
      config.loadMode = how.load;
      auto device = AddDevice(config);
      std::atomic<pid_t> pid{-1};
      std::atomic<bool> sent{false};
      device->SetRequestHook([&, point = point](u8 sub, u32 nth) {
        if (sub != point.sub || nth != point.nth || sent.exchange(true)) return;
        gvsim::WaitUntil([&] { return pid.load() > 0; });
        ::kill(pid.load(), sig);
      });
      gvtest::StartedProgram run = StartFlasher({"-U", "-d", "40F5849A", "-f", bird});
      pid.store(run.pid);
      int ended = 0;
      const RunResult first = run.Wait(&ended);
      device->SetRequestHook(nullptr);
      ASSERT_TRUE(sent.load());
      EXPECT_EQ(ended, sig) << first.out << first.err;
      if (point.afterLoad && sig != SIGKILL) {
        EXPECT_EQ(device->reboots(), 1u) << first.out << first.err;
        EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
        EXPECT_NE(first.err.find(sig == SIGHUP
                                     ? "Hang-up: the update goes on until the device restarts"
                                     : "Stopping now would leave the device in its loader"),
                  std::string::npos)
            << first.err;
        EXPECT_NE(first.out.find("Update time: "), std::string::npos) << first.out;
        EXPECT_NE(first.err.find("Device 40F5849A was updated: stopping now, as asked\n"),
                  std::string::npos)
            << first.err;
        EXPECT_EQ(Settings().getString("LATEST_TRANSFER", ""), bird);
      } else {
        EXPECT_EQ(device->reboots(), 0u);
        const RunResult second = Flasher({"-U", "-d", "40F5849A", "-f", bird});
        EXPECT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_EQ(device->reboots(), 1u);
        EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
        if (point.afterLoad) {
          // A running loader answers to the default serial number, which
          // shows what it is.
          EXPECT_NE(second.out.find("already runs its loader"), std::string::npos)
              << second.out;
        }
      }
      StartAfresh();
    }
  }
}

// A second signal while the device is written stops the run anyway, saying
// that the device is left in its loader; the next run finishes it.
TEST_F(UpdateE2ETest, SecondSignalStopsTheRunAndSaysWhatIsLeft) {
  using namespace gvsim::device;
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  std::atomic<pid_t> pid{-1};
  device->SetRequestHook([&](u8 sub, u32 nth) {
    if (sub != kUpgradeWrite || nth != 2) return;
    gvsim::WaitUntil([&] { return pid.load() > 0; });
    ::kill(pid.load(), SIGINT);
    // The second once the first was taken (its notice is on standard error).
    gvsim::WaitUntil([&] {
      return gvsim::readWholeFile(dir_.file("stderr.txt")).find("Stopping now") != std::string::npos;
    });
    ::kill(pid.load(), SIGINT);
  });
  const std::string bird = BirdPath();
  gvtest::StartedProgram run = StartFlasher({"-U", "-d", "40F5849A", "-f", bird});
  pid.store(run.pid);
  int ended = 0;
  const RunResult first = run.Wait(&ended);
  device->SetRequestHook(nullptr);
  EXPECT_EQ(ended, SIGINT);
  EXPECT_NE(first.err.find("Stopped: the device is left in its loader; run the update (-U) again"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(device->reboots(), 0u);
  EXPECT_TRUE(device->loader_running());
  const RunResult second = Flasher({"-U", "-d", "40F5849A", "-f", bird});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
}

// A run killed once the loader was started leaves the device in its loader,
// where it answers discovery and the serial read only under the default
// serial number. The next plain run finds it through the record in the
// device's store entry, says so and finishes the update under the device's
// own serial number. (A loader start that keeps the link is in the table
// above: its SIGKILL cases after LOAD end the same way.)
TEST_F(UpdateE2ETest, DeviceLeftInItsLoaderIsFoundByTheNextRun) {
  using namespace gvsim::device;
  struct Point {
    const char* name;
    u8 sub;  // the run is killed when this request has been handled
    u32 nth;
  };
  const Point points[] = {
      {"right after LOAD", kUpgradeLoad, 1},
      {"half the firmware", kUpgradeWrite, kWrites / 2},
      {"after the last WRITE", kUpgradeWrite, kWrites},
  };
  const std::string bird = BirdPath();
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    LoaderDevice::Config config;
    config.serial = kSerial;
    config.loadMode = LoaderDevice::LoadMode::kDrop;
    auto device = AddDevice(config);
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> sent{false};
    device->SetRequestHook([&](u8 sub, u32 nth) {
      if (sub != point.sub || nth != point.nth || sent.exchange(true)) return;
      gvsim::WaitUntil([&] { return pid.load() > 0; });
      ::kill(pid.load(), SIGKILL);
    });
    gvtest::StartedProgram run = StartFlasher({"-U", "-d", "40F5849A", "-f", bird});
    pid.store(run.pid);
    int ended = 0;
    run.Wait(&ended);
    device->SetRequestHook(nullptr);
    ASSERT_TRUE(sent.load());
    EXPECT_EQ(ended, SIGKILL);
    ASSERT_TRUE(device->loader_running());
    EXPECT_EQ(device->current_serial(), FlasherEntity::kDefaultSerial);
    EXPECT_EQ(Settings().getString("LOADER_STARTED", ""), "TCPIP 198.51.100.2");
    const RunResult second = Flasher({"-U", "-d", "40F5849A", "-f", bird});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Found device 40F5849A in its loader"), std::string::npos)
        << second.out;
    EXPECT_EQ(device->reboots(), 1u);
    EXPECT_EQ(device->loads(), 1u);
    EXPECT_EQ(device->current_serial(), kSerial);
    EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
    EXPECT_EQ(Settings().getString("LOADER_STARTED", "-"), "");
    StartAfresh();
  }
}

// With two devices answering as a loader of the file's model, the next run
// takes neither: it names both and writes nothing.
TEST_F(UpdateE2ETest, TwoDevicesInTheirLoaderAreBothNamedAndNeitherTaken) {
  using namespace gvsim::device;
  ASSERT_TRUE(net_.AddAddressB("198.51.100.3"));
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  std::atomic<pid_t> pid{-1};
  device->SetRequestHook([&](u8 sub, u32) {
    if (sub != kUpgradeLoad) return;
    gvsim::WaitUntil([&] { return pid.load() > 0; });
    ::kill(pid.load(), SIGKILL);
  });
  const std::string bird = BirdPath();
  gvtest::StartedProgram run = StartFlasher({"-U", "-d", "40F5849A", "-f", bird});
  pid.store(run.pid);
  int ended = 0;
  run.Wait(&ended);
  device->SetRequestHook(nullptr);
  ASSERT_EQ(ended, SIGKILL);
  // Another device of the model, in its loader too.
  LoaderDevice::Config otherConfig;
  otherConfig.serial = FlasherEntity::kDefaultSerial;
  auto other = AddDevice(otherConfig, "198.51.100.3");
  const u32 writesBefore = device->writes();
  const RunResult second = Flasher({"-U", "-d", "40F5849A", "-f", bird});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Tarn2 at 198.51.100.2"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("Tarn2 at 198.51.100.3"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("none was taken"), std::string::npos) << second.err;
  EXPECT_EQ(device->writes(), writesBefore);
  EXPECT_EQ(device->requests(kUpgradePrepare), 1u);  // the loader block of the first run
  EXPECT_EQ(other->received_count(), 0u);
  EXPECT_EQ(device->reboots() + other->reboots(), 0u);
}

// The terminal that runs the update is closed in the middle of the firmware
// run: the kernel and the shell each send SIGHUP, which never stop a held
// update, so the device ends rebooted with the whole image and the run says
// that it stops as asked. Under nohup the hang-ups stay ignored.
TEST_F(UpdateE2ETest, ClosedTerminalDoesNotStopTheUpdate) {
  using namespace gvsim::device;
  const std::string bird = BirdPath();
  for (const bool nohup : {false, true}) {
    SCOPED_TRACE(nohup ? "under nohup" : "plain");
    LoaderDevice::Config config;
    config.serial = kSerial;
    auto device = AddDevice(config);
    std::atomic<bool> reached{false};
    std::atomic<bool> hungUp{false};
    device->SetRequestHook([&](u8 sub, u32 nth) {
      if (sub != kUpgradeWrite || nth != 3) return;
      reached.store(true);
      gvsim::WaitUntil([&] { return hungUp.load(); }, std::chrono::seconds(60));
    });
    const std::string pidFile = dir_.file("flasher.pid");
    const std::string errFile = dir_.file("err.txt");
    const std::string nohupOut = dir_.file("nohup.out");
    std::filesystem::remove(pidFile);
    std::filesystem::remove(nohupOut);
    pid_t pid = -1;
    {
      TerminalShell shell(dir_.path());
      ASSERT_TRUE(shell.ok());
      shell.Type("cd " + dir_.path() + " && sh -c 'echo $$ > " + pidFile + "; exec " +
                 (nohup ? "nohup " : "") + "ip netns exec " + net_.a().name() + " " +
                 GV_FLASHER_PATH + " -U -d 40F5849A -f " + bird + " -i " + dir_.path() + " 2>" +
                 errFile + "'");
      const bool atWrite = shell.DrainUntil([&] { return reached.load(); }, std::chrono::seconds(60));
      if (atWrite) pid = std::atoi(gvsim::readWholeFile(pidFile).c_str());
      shell.HangUp();
      if (atWrite && pid > 0) {
        // The two hang-ups may arrive as one: one more comes, as a terminal
        // multiplexer sends, once the run has taken the first, while the
        // device still holds back its answer.
        const auto notices = [&] {
          const std::string err = gvsim::readWholeFile(errFile);
          size_t n = 0;
          for (size_t at = err.find("goes on until the device restarts"); at != std::string::npos;
               at = err.find("goes on until the device restarts", at + 1)) {
            ++n;
          }
          return std::make_pair(n, err.find("Stopped:") != std::string::npos);
        };
        if (!nohup) gvsim::WaitUntil([&] { return notices().first > 0; }, std::chrono::seconds(30));
        const size_t before = notices().first;
        ::kill(pid, SIGHUP);
        if (!nohup) {
          gvsim::WaitUntil([&] { return notices().first > before || notices().second; },
                           std::chrono::seconds(30));
        }
      }
      hungUp.store(true);
      ASSERT_TRUE(atWrite) << gvsim::readWholeFile(errFile);
    }
    ASSERT_GT(pid, 0);
    const bool ended = WaitForProcessEnd(pid, std::chrono::seconds(120));
    if (!ended) ::kill(pid, SIGKILL);
    device->SetRequestHook(nullptr);
    EXPECT_TRUE(ended);
    const std::string err = gvsim::readWholeFile(errFile);
    EXPECT_EQ(device->reboots(), 1u) << err;
    EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
    EXPECT_EQ(Settings().getString("LATEST_TRANSFER", ""), bird);
    EXPECT_EQ(err.find("Stopped:"), std::string::npos) << err;
    if (nohup) {
      // Nothing was taken: the hang-ups stayed ignored.
      EXPECT_EQ(err.find("goes on until the device restarts"), std::string::npos) << err;
      const std::string out = gvsim::readWholeFile(nohupOut);
      EXPECT_NE(out.find("Update time: "), std::string::npos) << out;
      EXPECT_EQ(err.find("stopping now, as asked"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("Hang-up: the update goes on until the device restarts"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("Device 40F5849A was updated: stopping now, as asked"), std::string::npos)
          << err;
    }
    StartAfresh();
  }
}

// Once REBOOT went out the device holds the new firmware: a second Ctrl-C
// then says that the device was updated and is restarting, and the transfer
// is recorded.
TEST_F(UpdateE2ETest, SecondSignalAfterTheRebootSaysTheDeviceWasUpdated) {
  using namespace gvsim::device;
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  const std::string bird = BirdPath();
  std::atomic<pid_t> pid{-1};
  device->SetRequestHook([&](u8 sub, u32) {
    if (sub != kUpgradeReboot) return;
    gvsim::WaitUntil([&] { return pid.load() > 0; });
    // The run records the transfer as soon as REBOOT went out.
    gvsim::WaitUntil([&] { return Settings().getString("LATEST_TRANSFER", "") == bird; },
                     std::chrono::seconds(30));
    ::kill(pid.load(), SIGINT);
    gvsim::WaitUntil(
        [&] {
          return gvsim::readWholeFile(dir_.file("stderr.txt")).find("The device was updated") !=
                 std::string::npos;
        },
        std::chrono::seconds(30));
    ::kill(pid.load(), SIGINT);
  });
  gvtest::StartedProgram run = StartFlasher({"-U", "-d", "40F5849A", "-f", bird});
  pid.store(run.pid);
  int ended = 0;
  const RunResult r = run.Wait(&ended);
  device->SetRequestHook(nullptr);
  EXPECT_EQ(ended, SIGINT);
  EXPECT_NE(r.err.find("Stopped: the device was updated and is restarting\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("left in its loader"), std::string::npos) << r.err;
  EXPECT_EQ(device->reboots(), 1u);
  EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
  EXPECT_EQ(Settings().getString("LATEST_TRANSFER", ""), bird);
}

// A Ctrl-C while the progress bar is drawn on a terminal: the notice starts
// a line of its own instead of following the bar.
TEST_F(UpdateE2ETest, HoldNoticeStartsItsOwnLineOnTheTerminal) {
  using namespace gvsim::device;
  gvsim::PseudoTerminal pty(200);
  ASSERT_TRUE(pty.ok());
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  std::atomic<pid_t> pid{-1};
  std::atomic<bool> sent{false};
  device->SetRequestHook([&](u8 sub, u32 nth) {
    if (sub != kUpgradeWrite || nth != 4 || sent.exchange(true)) return;
    gvsim::WaitUntil([&] { return pid.load() > 0; });
    // The bar's line is open while the run waits for this WRITE's answer.
    ::kill(pid.load(), SIGINT);
  });
  std::string bytes;
  std::thread reader([&] { bytes = pty.ReadToEndMarker(240000); });
  std::vector<std::string> argv = {"ip", "netns", "exec", net_.a().name(), GV_FLASHER_PATH,
                                   "-U", "-d", "40F5849A", "-f", BirdPath(), "-i", dir_.path()};
  // Standard output and error on the one terminal, as in a terminal window.
  gvtest::StartedProgram run = gvtest::StartProgram(argv, gvtest::EnvironmentWithout({}), "",
                                                    pty.slavePath(), pty.slave());
  run.errPath.clear();  // the terminal: nothing to read back
  pid.store(run.pid);
  int ended = 0;
  run.Wait(&ended);
  pty.WriteEndMarker();
  reader.join();
  device->SetRequestHook(nullptr);
  EXPECT_EQ(ended, SIGINT);
  EXPECT_EQ(device->reboots(), 1u);
  gvsim::TerminalScreen screen(200);
  screen.Feed(bytes);
  std::string shown;
  bool own = false;
  for (const std::string& row : screen.Rows()) {
    shown += row + "\n";
    own = own || row.rfind("Stopping now would leave the device in its loader", 0) == 0;
  }
  EXPECT_TRUE(own) << shown;
}

// Holds this device's replies at one request until Open() (or 20 s).
class ReplyGate {
 public:
  void Open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// `flasher -U | head -N`: the run goes on past the closed pipe, reboots the
// device and ends with exit status 1, saying standard output failed.
TEST_F(UpdateE2ETest, ClosedStandardOutputDoesNotStopTheUpdate) {
  using namespace gvsim::device;
  struct Case {
    u32 lines;  // lines read before the pipe is closed
    u8 sub;     // held back at this request until then (it comes after those lines)
    u32 nth;
  };
  const Case cases[] = {
      // (INIT is not held back: a run does not retry it.)
      {1, kUpgradePrepare, 1},
      {4, kUpgradePrepare, 1},
      {6, kUpgradeLoad, 1},
      {7, kUpgradeWrite, kWrites},
  };
  const std::string bird = BirdPath();
  for (const Case& c : cases) {
    SCOPED_TRACE("head -" + std::to_string(c.lines));
    LoaderDevice::Config config;
    config.serial = kSerial;
    auto device = AddDevice(config);
    ReplyGate gate;
    device->SetRequestHook([&](u8 sub, u32 nth) {
      if (sub == c.sub && nth == c.nth) gate.Wait();
    });
    int fds[2];
    // Close-on-exec: only the flasher's standard output may keep the pipe.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    gvtest::StartedProgram run = StartFlasher({"-U", "-d", "40F5849A", "-f", bird}, fds[1]);
    ::close(fds[1]);
    std::string seen;
    u32 lines = 0;
    char ch;
    while (lines < c.lines && ::read(fds[0], &ch, 1) == 1) {
      seen += ch;
      if (ch == '\n') ++lines;
    }
    ::close(fds[0]);
    gate.Open();
    int ended = 0;
    const RunResult r = run.Wait(&ended);
    device->SetRequestHook(nullptr);
    EXPECT_EQ(lines, c.lines) << seen;
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(r.status, 1) << seen << r.err;
    EXPECT_NE(r.err.find("Could not write to standard output"), std::string::npos) << r.err;
    EXPECT_EQ(device->reboots(), 1u);
    EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
    StartAfresh();
  }
}

// Two runs for one device, through one store or through two: the one that
// started first updates it, the other stops at once without touching it.
TEST_F(UpdateE2ETest, SecondRunForTheSameDeviceStopsAtOnce) {
  using namespace gvsim::device;
  const std::string bird = BirdPath();
  for (const bool otherStore : {false, true}) {
    SCOPED_TRACE(otherStore ? "another store" : "the same store");
    LoaderDevice::Config config;
    config.serial = kSerial;
    auto device = AddDevice(config);
    ReplyGate gate;
    device->SetRequestHook([&](u8 sub, u32 nth) {
      if (sub == kUpgradeWrite && nth == 1) gate.Wait();
    });
    gvtest::StartedProgram first = StartFlasher({"-U", "-d", "40F5849A", "-f", bird}, -1, "1");
    ASSERT_TRUE(gvsim::WaitUntil([&] { return device->requests(kUpgradeWrite) >= 1; },
                                 std::chrono::seconds(30)));
    RunResult second;
    if (otherStore) {
      // Flasher() would add this test's store: the store of the second run is another.
      const std::vector<std::string> argv = {"ip", "netns", "exec", net_.a().name(), GV_FLASHER_PATH,
                                             "-U", "-d", "40F5849A", "-f", bird,
                                             "-i", dir_.file("other-store")};
      second = gvtest::RunProgram(argv, gvtest::EnvironmentWithout({}), dir_.file("stdout.txt"),
                                  dir_.file("stderr.txt"), "");
    } else {
      second = Flasher({"-U", "-d", "40F5849A", "-f", bird});
    }
    gate.Open();
    const RunResult r = first.Wait();
    device->SetRequestHook(nullptr);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Device 40F5849A is being updated by another run"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(device->requests(kUpgradeInit), 1u);
    EXPECT_EQ(device->loads(), 1u);
    EXPECT_EQ(device->reboots(), 1u);
    EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
    StartAfresh();
  }
}

// The network goes away for 1.5 s in the middle of the firmware run: the
// tries of the block wait for it and the update succeeds.
TEST_F(UpdateE2ETest, ShortOutageDuringTheFirmwareRunIsRiddenOut) {
  using namespace gvsim::device;
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  std::thread outage;
  std::atomic<bool> down{false};
  device->SetRequestHook([&](u8 sub, u32 nth) {
    if (sub != kUpgradeWrite || nth != 3 || down.exchange(true)) return;
    ASSERT_TRUE(net_.b().Ip("link set " + net_.link_b() + " down"));
    outage = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      net_.b().Ip("link set " + net_.link_b() + " up");
      net_.b().Ip("route replace 232.0.0.0/8 dev " + net_.link_b());
    });
  });
  const RunResult r = Flasher({"-U", "-d", "40F5849A", "-f", BirdPath()});
  device->SetRequestHook(nullptr);
  if (outage.joinable()) outage.join();
  EXPECT_TRUE(down.load());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(device->reboots(), 1u);
  EXPECT_EQ(device->Flash(kFirmwareAddress, kImageSize), Expected());
}

// -G -U with the update server gone: the get fails with its cause and the
// run stops before the device, naming the stored build -U alone would write.
TEST_F(UpdateE2ETest, GetAndUpdateWithTheServerDownSendsNothing) {
  const RunResult got = Flasher({"-G", "-d", "40F5849A", "-u", url_});
  ASSERT_EQ(got.status, 0) << got.err;
  server_.stop();
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  const RunResult r = Flasher({"-G", "-U", "-d", "40F5849A", "-u", url_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Couldn't connect to server"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The newest build could not be fetched (the reason is above): nothing was "
                       "sent to the device\n-U without -G writes the stored build 321\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
  EXPECT_EQ(devices_.front()->tcp->accepted(), 0u);
  EXPECT_EQ(device->received_count(), 0u);
}

// A device that is not there: the connect failure names its cause.
TEST_F(UpdateE2ETest, ConnectFailureSaysWhy) {
  const RunResult r = Flasher({"-U", "-d", "40F5849A", "-f", BirdPath()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(std::string("Failed to connect to module [40F5849A]: ") +
                       tError_GetErrorText(tErrNotFound)),
            std::string::npos)
      << r.err;
}

TEST_F(UpdateE2ETest, DiscoverTableOverTcp) {
  LoaderDevice::Config config;
  config.serial = kSerial;
  auto device = AddDevice(config);
  device->SetBuild(4321);
  device->SetBytes(3, 32, 0, {'b', 'e', 'n', 'c', 'h'});
  const RunResult r = Flasher({"-D", "-t", "TCPIP"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Searching for GridVault devices\nDiscovered Devices: (TCPIP)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    40F5849A  02       00      Tarn2          2.10.4 (      4321)        "
                       "[198.51.100.2]     bench\n"),
            std::string::npos)
      << r.out;
}

TEST_F(UpdateE2ETest, DiscoverModulesBehindARouter) {
  LoaderDevice::Config routerConfig;
  routerConfig.serial = 0x0000A000;
  auto router = AddDevice<RouterDevice>(routerConfig);
  LoaderDevice::Config moduleConfig;
  moduleConfig.serial = 0x0000A010;
  auto module = std::make_shared<BusModule>(moduleConfig, 0x10);
  module->SetBuild(77);
  router->AddModule(0x10, module);
  const RunResult r = Flasher({"-D", "-r", "0000A000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Searching for GridVault Network devices connected to 0000A000\n"
                       "Discovered Devices: (Unknown)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    0000A010  10       00      Tarn2          2.10.4 (        77)        "
                       "[198.51.100.2]     \n"),
            std::string::npos)
      << r.out;
}

// A loader that comes back on another port under the default serial number
// is found by discovery and taken only when it alone answers to it.
TEST(LoaderStartOverTcp, DefaultSerialTakenOnlyWhenOneAnswers) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "two answer" : "one answers");
    VethPair net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.AddAddressB("198.51.100.3"));
    FlasherTiming timing;
    timing.reconnectDelayMs = 20;
    setFlasherTimingForTest(timing);
    LoaderDevice::Config config;
    config.serial = kSerial;
    config.loadMode = LoaderDevice::LoadMode::kDrop;
    const u32 ip = VethPair::AddressB();
    std::shared_ptr<LoaderDevice> core;
    std::unique_ptr<TcpDevice> tcp;
    std::unique_ptr<UdpDiscoveryDevice> udp;
    std::unique_ptr<UdpDiscoveryDevice> other;
    ASSERT_TRUE(net.b().Run([&] {
      core = std::make_shared<LoaderDevice>(config);
      tcp = std::make_unique<TcpDevice>(core, ip);
      udp = std::make_unique<UdpDiscoveryDevice>(UdpIdentity{ip, kSerial, 2, tcp->port(), 19});
      if (second) {
        other = std::make_unique<UdpDiscoveryDevice>(UdpIdentity{
            VethPair::Address("198.51.100.3"), FlasherEntity::kDefaultSerial, 2, 4000, 19});
      }
    }));
    std::atomic<u16> newPort{0};
    // The loader leaves: the old listener goes, a new one answers elsewhere
    // under the default serial number (on the device's own thread, in b).
    core->SetLinkDropHandler([&](u32 serial) {
      if (serial != FlasherEntity::kDefaultSerial) return;
      udp.reset();
      tcp.reset();
      tcp = std::make_unique<TcpDevice>(core, ip);
      newPort.store(tcp->port());
      udp = std::make_unique<UdpDiscoveryDevice>(UdpIdentity{ip, serial, 2, tcp->port(), 19});
    });
    bool connected = false;
    linkSpec after{};
    ASSERT_TRUE(net.a().Run([&] {
      Tessaron::GridVault::Module module(2, 0);
      applyNetworkConfig(&module, nullptr);
      ASSERT_EQ(module.connect(TCPIP, kSerial), tErrNone);
      FlasherEntity entity;
      entity.init(&module, 0, true, false);
      entity.setDefaultSerialCheck([](u32 model) { return model == 19; });
      const u8 block[8] = {0x10, 0, 0, 0, 1, 2, 3, 4};
      u16 size = 0;
      ASSERT_EQ(entity.loaderInit(), tErrNone);
      ASSERT_EQ(entity.TransferPrepare(block, 8, 0, &size), tErrNone);
      ASSERT_EQ(entity.loaderTransfer(block, 8), tErrNone);
      // The loader announces nothing after the reconnect: a time-out either way.
      EXPECT_EQ(entity.loaderStart(), tErrTimeout);
      connected = module.isConnected();
      module.getLinkSpecifier(&after);
    }));
    EXPECT_EQ(connected, !second);
    if (!second) {
      EXPECT_EQ(after.serial_num, FlasherEntity::kDefaultSerial);
      EXPECT_EQ(after.ip_port, newPort.load());
    }
    core->SetLinkDropHandler(nullptr);
    setFlasherTimingForTest(FlasherTiming{});
    net.b().Run([&] {
      other.reset();
      udp.reset();
      tcp.reset();
    });
  }
}

}  // namespace
