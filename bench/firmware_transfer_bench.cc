// Firmware transfer (PREPARE, then pieces of DATA or one UEI set, SUM and
// WRITE) into the boot-loader simulator over TCP on loopback, with 0, 1 and
// 2 ms of reply delay injected by the device, in packet mode and UEI-data
// mode. Each figure is printed beside the bound the protocol allows at that
// delay, measured in the same run: the protocol waits for one reply per
// exchange, so at best it moves its bytes in (exchanges x bare round trip),
// the round trip being an echo packet on the same link with the same delay.
// In UEI-data mode a piece's data chunks stream without replies; the bound
// counts only its three exchanges (data set, SUM, WRITE).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gridvault/Link.h"
#include "tests/sim/loader_rig.h"
#include "tool/flasher_entity.h"

namespace {

using Clock = std::chrono::steady_clock;
using gvsim::device::LoaderDevice;

constexpr u32 kImageBytes = 16 * 1024;
constexpr u32 kAddress = 0x4000;
constexpr u16 kBlockSize = 512;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The mean echo round trip on the module's link, in seconds.
double EchoRoundTrip(Tessaron::GridVault::Module& module, int rounds) {
  Tessaron::GridVault::Link* link = module.getLink();
  Clock::duration total{};
  constexpr int kWarm = 20;  // not counted: the first round trips of a new link are slower
  for (int i = -kWarm; i < rounds; ++i) {
    const u8 tag[1] = {static_cast<u8>(i)};
    const u8 match[2] = {23, tag[0]};
    const auto start = Clock::now();
    if (link->sendPacket(2, 23, 1, tag) != tErrNone) return -1;
    u8 reply[TPACKET_MAX_DATA];
    u8 length = 2;
    if (link->receivePacket(2, match, &length, reply) != tErrNone) return -1;
    if (i >= 0) total += Clock::now() - start;
  }
  return Seconds(total) / rounds;
}

}  // namespace

int main() {
  const std::vector<u8> image = gvsim::PatternImage(kImageBytes, 5);
  std::vector<u8> block = {0, 0, static_cast<u8>(kAddress >> 8), static_cast<u8>(kAddress)};
  block.insert(block.end(), image.begin(), image.end());
  const u32 pieces = (kImageBytes + kBlockSize - 1) / kBlockSize;
  const u32 packetExchanges = pieces * ((kBlockSize + 25) / 26 + 2);
  const u32 ueiExchanges = pieces * 3;

  std::printf("firmware transfer of %u bytes in %u-byte pieces\n", kImageBytes, kBlockSize);
  std::printf("%-6s %-6s %12s %12s %8s %10s\n", "delay", "mode", "bytes/s", "bound B/s", "ratio",
              "rtt us");
  for (const u32 delay : {0u, 1u, 2u}) {
    for (const bool uei : {false, true}) {
      LoaderDevice::Config config;
      config.ueiData = uei;
      config.blockSize = kBlockSize;
      gvsim::LoaderRig rig(config);
      if (rig.connected != tErrNone) {
        std::fprintf(stderr, "no link to the simulator\n");
        return 1;
      }
      rig.device->SetReplyDelay(delay);
      const double rtt = EchoRoundTrip(rig.module, delay == 0 ? 2000 : 200);
      FlasherEntity entity;
      entity.init(&rig.module, 0, true, false);
      if (uei && entity.CheckUEIDataSupport() != tErrNone) {
        std::fprintf(stderr, "UEI data not offered\n");
        return 1;
      }
      // The device takes firmware only once its loader runs.
      const u8 loader[8] = {0x10, 0, 0, 0, 1, 2, 3, 4};
      u16 size = 0;
      if (entity.loaderInit() != tErrNone || entity.TransferPrepare(loader, 8, 0, &size) != tErrNone ||
          entity.loaderTransfer(loader, 8) != tErrNone || entity.loaderStart() != tErrNone) {
        std::fprintf(stderr, "loader run failed\n");
        return 1;
      }
      const auto start = Clock::now();
      tErr err = entity.TransferPrepare(block.data(), static_cast<s32>(block.size()), 0, &size);
      if (err == tErrNone) {
        err = entity.firmwareTransfer(block.data(), static_cast<u32>(block.size()), size, nullptr);
      }
      const double took = Seconds(Clock::now() - start);
      if (err != tErrNone || rig.device->Flash(kAddress, kImageBytes) != image) {
        std::fprintf(stderr, "transfer failed: %d\n", static_cast<int>(err));
        return 1;
      }
      const double rate = kImageBytes / took;
      const u32 exchanges = (uei ? ueiExchanges : packetExchanges) + 1;  // + PREPARE
      const double bound = kImageBytes / (exchanges * rtt);
      std::printf("%-6s %-6s %12.0f %12.0f %8.2f %10.1f\n",
                  (std::to_string(delay) + "ms").c_str(), uei ? "uei" : "packet", rate, bound,
                  rate / bound, rtt * 1e6);
    }
  }
  return 0;
}
