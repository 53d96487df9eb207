// Link engine timing against the device simulator, production timing:
//   round trips: a packet put on the link's outbound queue, echoed by the
//     simulator, awaited on the inbound queue with a match filter on its tag;
//     over TCP on loopback and over a pseudo-terminal with the packetized
//     framing. "window" packets are in flight at once (1: one at a time, so
//     rtt_us is the mean round-trip latency). Reports packets/s and rtt_us.
//   idle: the CPU time the whole process (link threads and the simulator's)
//     uses over 2 s while one link to the simulator sits idle.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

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
