// Device sharing timing against the device simulator, production timing:
//   round trip: one echo request at a time, put on a link and awaited with a
//     match filter, on a direct TCP link to one simulated device, through a
//     local sharing server on another, and a bare ZeroMQ echo, alternating in
//     the same run; reports the mean round trips and the ratios of the shared
//     one to the direct one and to the floor (ZeroMQ echo + direct).
//   zeromq floor: a bare DEALER to ROUTER echo over TCP on loopback (the
//     router echoing on a thread of its own), the part of a shared round trip
//     that the transport between client and server costs by itself.
//   shared alone: 20000 shared round trips and nothing else, for counting
//     what one costs (strace -c -f gives the system calls of the process).
//   four clients: four client links of one server, each on its own thread,
//     one request at a time each; reports the requests per second of all four.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <czmq.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gridvault/tLink.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_sharing.h"
#include "tests/sim/device_sim_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using gvsim::device::DeviceCore;
using gvsim::device::TcpDevice;

constexpr u8 kDevice = 0x02;

// A simulated device on TCP that a server can serve.
struct Device {
  Device()
      : model(kDevice, 0x21), core(std::make_shared<DeviceCore>(kDevice)) {
    core->SetHandler(model.Handler());
    tcp = std::make_unique<TcpDevice>(core);
  }
  tLinkRef Link(u32 serial) { return tLink_CreateTCPIP(serial, TcpDevice::address(), tcp->port()); }
  gvsim::device::SharingModel model;
  std::shared_ptr<DeviceCore> core;
  std::unique_ptr<TcpDevice> tcp;
};

bool RoundTrip(tLinkRef link, u8 client, u16 sequence) {
  return gvsim::device::KeyedEchoRoundTrip(link, {kDevice, client, sequence}, 2000);
}

tLinkRef Serve(Device& device, u32 serial, u16* port = nullptr) {
  tLinkRef link = device.Link(serial);
  if (link == 0) return 0;
  u16 bound = 0;
  u32 iface = 0;
  tLinkRef served = tLink_CreateServer(link, &bound, &iface, 1);
  if (port != nullptr) *port = bound;
  if (served == 0) tLink_Destroy(&link);
  return served;
}

// A bare ZeroMQ DEALER to ROUTER echo over TCP on loopback, the router
// echoing on a thread of its own.
class ZeroMqEcho {
 public:
  ZeroMqEcho() {
    zsys_handler_set(nullptr);
    router_ = zsock_new(ZMQ_ROUTER);
    const int port = zsock_bind(router_, "tcp://127.0.0.1:*");
    dealer_ = zsock_new(ZMQ_DEALER);
    zsock_connect(dealer_, "tcp://127.0.0.1:%d", port);
    echo_ = std::thread([this] {
      zsock_set_rcvtimeo(router_, 100);
      while (!stop_) {
        zmsg_t* msg = zmsg_recv(router_);
        if (msg != nullptr) zmsg_send(&msg, router_);
      }
    });
  }
  ~ZeroMqEcho() {
    stop_ = true;
    echo_.join();
    zsock_destroy(&dealer_);
    zsock_destroy(&router_);
  }
  bool RoundTrip() {
    static const u8 frame[6] = {kDevice, 4, 23, 1, 2, 3};
    if (zsock_send(dealer_, "b", frame, sizeof frame) != 0) return false;
    zframe_t* back = zframe_recv(dealer_);
    const bool ok = back != nullptr;
    zframe_destroy(&back);
    return ok;
  }

 private:
  zsock_t* router_ = nullptr;
  zsock_t* dealer_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

// Direct, shared and the floor (a bare ZeroMQ echo plus a direct round trip)
// in alternating bursts of one run.
void BM_SharedVsDirectRoundTrip(benchmark::State& state) {
  Device direct;
  Device shared;
  ZeroMqEcho zeromq;
  tLinkRef directLink = direct.Link(0xB0C0);
  tLinkRef sharedLink = Serve(shared, 0xB0C1);
  if (directLink == 0 || sharedLink == 0) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  constexpr int kBurst = 100;
  u16 sequence = 0;
  double directSeconds = 0;
  double sharedSeconds = 0;
  double zeromqSeconds = 0;
  u64 trips = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      if (!RoundTrip(directLink, 1, sequence++)) state.SkipWithError("direct answer lost");
    }
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      if (!RoundTrip(sharedLink, 1, sequence++)) state.SkipWithError("shared answer lost");
    }
    Clock::time_point t2 = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      if (!zeromq.RoundTrip()) state.SkipWithError("zeromq echo lost");
    }
    Clock::time_point t3 = Clock::now();
    directSeconds += std::chrono::duration<double>(t1 - t0).count();
    sharedSeconds += std::chrono::duration<double>(t2 - t1).count();
    zeromqSeconds += std::chrono::duration<double>(t3 - t2).count();
    trips += kBurst;
  }
  const double directUs = directSeconds * 1e6 / static_cast<double>(trips);
  const double sharedUs = sharedSeconds * 1e6 / static_cast<double>(trips);
  const double zeromqUs = zeromqSeconds * 1e6 / static_cast<double>(trips);
  state.counters["direct_rtt_us"] = directUs;
  state.counters["shared_rtt_us"] = sharedUs;
  state.counters["zeromq_rtt_us"] = zeromqUs;
  state.counters["shared_over_direct"] = sharedUs / directUs;
  state.counters["shared_over_floor"] = sharedUs / (zeromqUs + directUs);
  tLink_Destroy(&directLink);
  tLink_Destroy(&sharedLink);
}
BENCHMARK(BM_SharedVsDirectRoundTrip)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Shared round trips alone, a fixed number, for counting what one costs
// (e.g. the system calls of the whole process under strace -c -f).
void BM_SharedRoundTripAlone(benchmark::State& state) {
  Device shared;
  tLinkRef sharedLink = Serve(shared, 0xB0C3);
  if (sharedLink == 0) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  u16 sequence = 0;
  for (auto _ : state) {
    if (!RoundTrip(sharedLink, 1, sequence++)) state.SkipWithError("shared answer lost");
  }
  tLink_Destroy(&sharedLink);
}
BENCHMARK(BM_SharedRoundTripAlone)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FourClientsThroughOneServer(benchmark::State& state) {
  Device device;
  u16 port = 0;
  tLinkRef served = Serve(device, 0xB0C2, &port);
  if (served == 0) {
    state.SkipWithError("no server");
    return;
  }
  constexpr int kClients = 4;
  constexpr u16 kPerClient = 500;
  std::vector<tLinkRef> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(tLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0));
    if (clients.back() == 0) {
      state.SkipWithError("no client link");
      return;
    }
  }
  u64 requests = 0;
  double seconds = 0;
  std::atomic<bool> lost{false};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (u16 n = 0; n < kPerClient; ++n) {
          if (!RoundTrip(clients[c], static_cast<u8>(c + 1), n)) lost = true;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    requests += kClients * kPerClient;
  }
  if (lost) state.SkipWithError("an answer was lost");
  state.counters["requests_per_s"] = static_cast<double>(requests) / seconds;
  for (tLinkRef& c : clients) tLink_Destroy(&c);
  tLink_Destroy(&served);
}
BENCHMARK(BM_FourClientsThroughOneServer)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ZeroMqEchoFloor(benchmark::State& state) {
  zsys_handler_set(nullptr);
  zsock_t* router = zsock_new(ZMQ_ROUTER);
  const int port = zsock_bind(router, "tcp://127.0.0.1:*");
  zsock_t* dealer = zsock_new(ZMQ_DEALER);
  zsock_connect(dealer, "tcp://127.0.0.1:%d", port);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    zsock_set_rcvtimeo(router, 100);
    while (!stop) {
      zmsg_t* msg = zmsg_recv(router);
      if (msg != nullptr) zmsg_send(&msg, router);
    }
  });
  const u8 frame[6] = {kDevice, 4, 23, 1, 2, 3};
  u64 trips = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    zsock_send(dealer, "b", frame, sizeof frame);
    zframe_t* back = zframe_recv(dealer);
    zframe_destroy(&back);
    ++trips;
  }
  state.counters["rtt_us"] =
      std::chrono::duration<double>(Clock::now() - start).count() * 1e6 / static_cast<double>(trips);
  stop = true;
  echo.join();
  zsock_destroy(&dealer);
  zsock_destroy(&router);
}
BENCHMARK(BM_ZeroMqEchoFloor)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
