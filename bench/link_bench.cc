// Link engine timing against the device simulator, production timing:
//   round trips: a packet put on the link's outbound queue, echoed by the
//     simulator, awaited on the inbound queue with a match filter on its tag;
//     over TCP on loopback and over a pseudo-terminal with the packetized
//     framing. "window" packets are in flight at once (1: one at a time, so
//     rtt_us is the mean round-trip latency). Reports packets/s and rtt_us.
//   idle: the CPU time the whole process (link threads and the simulator's)
//     uses over 2 s while one link to the simulator sits idle.
//   versus bare socket: in one run, the same round trips through a link and
//     through a bare TCP socket whose client and echo peer wake each other
//     directly (a blocking recv on each side, no poll), both against one
//     minimal echo peer in a process of its own (one send per read; link
//     frames ignored): the median and 90th percentile of 4000 round trips
//     each, taken in alternating turns, and the ratio of the medians, for 1
//     and 16 packets in flight, pooled writes off and on, unpinned and with
//     every thread and the peer on one CPU.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gridvault/tLink.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using gvsim::device::DeviceCore;

constexpr u8 kDevice = 0x02;

enum Transport { kTcp = 0, kPty = 1 };

// A simulated device and a link to it over one transport.
class Rig {
 public:
  explicit Rig(Transport transport) : core_(std::make_shared<DeviceCore>(kDevice)) {
    if (transport == kTcp) {
      tcp_ = std::make_unique<gvsim::device::TcpDevice>(core_);
      link_ = tLink_CreateTCPIP(0xB0B0, gvsim::device::TcpDevice::address(), tcp_->port());
    } else {
      pty_ = std::make_unique<gvsim::device::SerialDevice>(core_);
      link_ = tLink_CreateSerial(0xB0B1, pty_->path().c_str(), 230400);
    }
  }
  ~Rig() {
    if (link_ != 0) tLink_Destroy(&link_);
  }
  tLinkRef link() const { return link_; }

 private:
  std::shared_ptr<DeviceCore> core_;
  std::unique_ptr<gvsim::device::TcpDevice> tcp_;
  std::unique_ptr<gvsim::device::SerialDevice> pty_;
  tLinkRef link_ = 0;
};

// Accepts the echo of the packet tagged *ref (the tag: two data bytes).
u8 TagIs(const tPacket* packet, const void* ref) {
  const u16 tag = *static_cast<const u16*>(ref);
  return packet->address == kDevice && packet->length == 4 && packet->data[0] == (tag >> 8) &&
         packet->data[1] == (tag & 0xFF);
}

bool Send(tLinkRef link, u16 tag) {
  const u8 data[4] = {static_cast<u8>(tag >> 8), static_cast<u8>(tag), 0x5A, 0xA5};
  tPacket* packet = tPacket_CreateWithData(kDevice, 4, data);
  const tErr err = tLink_PutPacket(link, packet);
  tPacket_Destroy(&packet);
  return err == tErrNone;
}

bool Receive(tLinkRef link, u16 tag) {
  tPacket* echo = tLink_AwaitFirst(link, TagIs, &tag, 2000);
  if (echo == nullptr) return false;
  tPacket_Destroy(&echo);
  return true;
}

void BM_LinkRoundTrip(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  const u16 window = static_cast<u16>(state.range(1));
  Rig rig(transport);
  if (rig.link() == 0) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  u16 tag = 0;
  u64 packets = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    const u16 first = tag;
    for (u16 i = 0; i < window; ++i) Send(rig.link(), tag++);
    for (u16 i = 0; i < window; ++i) {
      if (!Receive(rig.link(), static_cast<u16>(first + i))) {
        state.SkipWithError("echo lost");
        return;
      }
    }
    packets += window;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets) / seconds);
  if (window == 1) state.counters["rtt_us"] = seconds * 1e6 / static_cast<double>(packets);
  state.SetLabel(transport == kTcp ? "tcp loopback" : "pty packetized");
}
BENCHMARK(BM_LinkRoundTrip)
    ->ArgNames({"pty", "window"})
    ->Args({kTcp, 1})
    ->Args({kTcp, 16})
    ->Args({kPty, 1})
    ->Args({kPty, 16})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The cheapest device there is, in a process of its own: accepts
// connections on 127.0.0.1 one at a time and echoes every frame addressed to
// an even address (the link's own sync and route frames have odd addresses
// and are dropped), with a blocking recv and one send per read. The process
// inherits the CPU affinity of the thread that makes it.
class EchoProcess {
 public:
  EchoProcess() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof here;
    if (::bind(listen_, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&here), &length) != 0) {
      return;
    }
    port_ = ntohs(here.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) Serve(listen_);  // never returns
  }
  ~EchoProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return pid_ > 0; }
  u16 port() const { return port_; }

 private:
  // The child: system calls and its own static buffers only (another thread
  // of the parent may have held the allocator's lock at the fork).
  [[noreturn]] static void Serve(int listen) {
    static u8 pending[8192];
    static u8 out[8192];
    for (;;) {
      const int fd = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) _exit(0);
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      size_t have = 0;
      for (;;) {
        const ssize_t got = ::recv(fd, pending + have, sizeof pending - have, 0);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
        size_t at = 0;
        size_t send = 0;
        while (have - at >= 2 && have - at >= 2u + pending[at + 1]) {
          const size_t size = 2u + pending[at + 1];
          if ((pending[at] & 1) == 0) {
            std::memcpy(out + send, pending + at, size);
            send += size;
          }
          at += size;
        }
        std::memmove(pending, pending + at, have - at);
        have -= at;
        if (send != 0 && ::send(fd, out, send, MSG_NOSIGNAL) < 0) break;
      }
      ::close(fd);
    }
  }

  int listen_ = -1;
  u16 port_ = 0;
  pid_t pid_ = -1;
};

// A blocking TCP client that sends frames and reads their echoes with a
// blocking recv (no poll).
class BareClient {
 public:
  explicit BareClient(u16 port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = gvsim::device::TcpDevice::address();
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BareClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const u8* bytes, size_t size) {
    return ::send(fd_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  bool Receive(size_t size) {
    u8 buffer[256];
    while (size > 0) {
      const ssize_t got = ::recv(fd_, buffer, size < sizeof buffer ? size : sizeof buffer, 0);
      if (got <= 0) return false;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `rounds` round trips of `window` packets each through a bare socket to
// `peer`, each round's time in microseconds appended to `samples`; false on
// failure.
bool BareRoundTrips(const EchoProcess& peer, u16 window, int rounds, std::vector<double>* samples) {
  BareClient client(peer.port());
  if (!client.ok()) return false;
  u16 tag = 0;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    for (u16 i = 0; i < window; ++i, ++tag) {
      const u8 frame[6] = {kDevice, 4, static_cast<u8>(tag >> 8), static_cast<u8>(tag), 0x5A, 0xA5};
      if (!client.Send(frame, sizeof frame)) return false;
    }
    if (!client.Receive(6u * window)) return false;
    samples->push_back(MicrosSince(start));
  }
  return true;
}

// The same through a link.
bool LinkRoundTrips(const EchoProcess& peer, u16 window, bool pooled, int rounds,
                    std::vector<double>* samples) {
  tLinkRef link = tLink_CreateTCPIP(0xB0B2, gvsim::device::TcpDevice::address(), peer.port());
  if (link == 0) return false;
  struct Closer {
    tLinkRef* link;
    ~Closer() { tLink_Destroy(link); }
  } closer{&link};
  if (pooled) tLink_EnablePooledPackets(link, 1);
  u16 tag = 0;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    const u16 first = tag;
    for (u16 i = 0; i < window; ++i) {
      if (!Send(link, tag++)) return false;
    }
    for (u16 i = 0; i < window; ++i) {
      if (!Receive(link, static_cast<u16>(first + i))) return false;
    }
    samples->push_back(MicrosSince(start));
  }
  return true;
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

// Keeps the calling thread, and every thread and process it starts
// meanwhile, on one CPU.
class PinToOneCpu {
 public:
  explicit PinToOneCpu(bool pin) : pinned_(pin) {
    if (!pinned_) return;
    sched_getaffinity(0, sizeof saved_, &saved_);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~PinToOneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  bool pinned_;
  cpu_set_t saved_{};
};

// In one run, round trips through a link and through a bare socket, both to
// the same echo process: median (and 90th percentile) round-trip time of
// each, in alternating turns so that a change of machine load hits both
// alike, and the ratio of the medians.
void BM_LinkVersusBareSocket(benchmark::State& state) {
  const u16 window = static_cast<u16>(state.range(0));
  const bool pooled = state.range(1) != 0;
  const bool pinned = state.range(2) != 0;
  constexpr int kTurns = 8;
  constexpr int kRoundsPerTurn = 500;  // 4000 round trips each
  PinToOneCpu pin(pinned);
  EchoProcess peer;
  if (!peer.ok()) {
    state.SkipWithError("no echo process");
    return;
  }
  std::vector<double> bare;
  std::vector<double> link;
  bool ok = true;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns && ok; ++turn) {
      ok = BareRoundTrips(peer, window, kRoundsPerTurn, &bare) &&
           LinkRoundTrips(peer, window, pooled, kRoundsPerTurn, &link);
    }
  }
  if (!ok) {
    state.SkipWithError("round trips failed");
    return;
  }
  const double bareMedian = Percentile(bare, 0.5);
  const double linkMedian = Percentile(link, 0.5);
  const double ratio = linkMedian / bareMedian;
  state.counters["bare_rtt_us"] = bareMedian;
  state.counters["link_rtt_us"] = linkMedian;
  state.counters["bare_p90_us"] = Percentile(bare, 0.9);
  state.counters["link_p90_us"] = Percentile(link, 0.9);
  state.counters["ratio"] = ratio;
  char label[128];
  std::snprintf(label, sizeof label, "%s, pooled %s, %u in flight: link %.2fx bare socket",
                pinned ? "one CPU" : "unpinned", pooled ? "on" : "off", window, ratio);
  state.SetLabel(label);
}
BENCHMARK(BM_LinkVersusBareSocket)
    ->ArgNames({"window", "pooled", "pinned"})
    ->ArgsProduct({{1, 16}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_IdleLinkCpu(benchmark::State& state) {
  Rig rig(static_cast<Transport>(state.range(0)));
  if (rig.link() == 0) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start-up settles
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = ProcessCpuSeconds() - cpuBefore;
  }
  state.counters["cpu_ms"] = cpu * 1e3;
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.SetLabel(state.range(0) == kTcp ? "tcp loopback" : "pty packetized");
}
BENCHMARK(BM_IdleLinkCpu)
    ->ArgName("pty")
    ->Arg(kTcp)
    ->Arg(kPty)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
