// Object-layer costs against the device simulator over TCP on loopback, each
// printed beside its peer measured in the same run:
//   - a UEI get round trip (EntityClass::getUEI32) beside a bare packet round
//     trip on the same link (tLink_PutPacket + tLink_AwaitFirst of the echo),
//     without and then with a stream subscriber on the same link (the Link
//     class's stream filter on the link);
//   - a 4 KiB EntityClass::getUEIBytes beside the same 171 chunk packets
//     taken off the link raw, the bound set by 24 string bytes per packet.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/link_engine.h"
#include "gridvault/EntityClass.h"
#include "gridvault/Link.h"
#include "gridvault/Module.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/device_sim_uei.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tessaron::GridVault::EntityClass;
using Tessaron::GridVault::Link;
using Tessaron::GridVault::Module;
using Tessaron::GridVault::tEtherConfig;

constexpr u8 kModule = 0x02;
constexpr u8 kClass = 37;
constexpr u8 kIndex = 1;
constexpr u8 kValueOption = 3;
constexpr u8 kBytesOption = 4;
constexpr u32 kBytes = 4096;
constexpr u32 kChunks = (kBytes + 23) / 24;

// The link id behind a Module, for the bare packet peer: a second holder of
// the same device link.
tLinkRef SecondHolder(u16 port) {
  return tLink_CreateTCPIP(0xBE0C, gvsim::device::TcpDevice::address(), port);
}

struct Tag {
  u8 tag;
};

u8 EchoOf(const tPacket* packet, const void* ref) {
  return packet->address == kModule && packet->length == 2 && packet->data[0] == 23 &&
         packet->data[1] == static_cast<const Tag*>(ref)->tag;
}

u8 ChunkOf(const tPacket* packet, const void*) {
  return packet->address == kModule && packet->length >= 4 && packet->data[0] == kClass &&
         packet->data[1] == kBytesOption;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  auto device = std::make_shared<gvsim::device::UeiDevice>(kModule);
  gvsim::device::TcpDevice tcp(device);
  device->SetValue(kClass, kValueOption, kIndex, 4, 0x12345678);
  device->SetValue(3, 9, 0, 4, 0xBE0C);  // its serial number (system entity, option 9)
  std::vector<u8> image(kBytes);
  for (u32 i = 0; i < kBytes; ++i) image[i] = static_cast<u8>(i);
  device->SetBytes(kClass, kBytesOption, kIndex, image);

  Module module(kModule, 0);
  tEtherConfig config;
  config.networking = 0;
  config.fallback = 0;
  module.setConfig(config);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = 0xBE0C;
  spec.ip_address = gvsim::device::TcpDevice::address();
  spec.ip_port = tcp.port();
  if (module.connectFromSpec(spec) != tErrNone) {
    std::fprintf(stderr, "no link to the simulator\n");
    return 1;
  }
  tLinkRef raw = SecondHolder(tcp.port());
  if (raw == 0) {
    std::fprintf(stderr, "no second holder of the link\n");
    return 1;
  }
  EntityClass entity;
  entity.init(&module, kClass, kIndex);

  constexpr int kRounds = 2000;
  constexpr int kWarm = 100;
  double lastBareUs = 0;
  for (const bool subscribed : {false, true}) {
    if (subscribed) {
      const auto ignore = [](const tPacket*, void*) -> u8 { return 0; };
      const tErr err = module.getLink()->registerStreamCallback(kModule, kClass, 9, kIndex, true,
                                                                 ignore, nullptr);
      if (err != tErrNone) {
        std::fprintf(stderr, "subscribe failed: %d\n", static_cast<int>(err));
        return 1;
      }
    }
    // Bare packet and UEI get round trips, interleaved so that both see the
    // same machine state.
    Clock::duration bare{};
    Clock::duration get{};
    for (int i = 0; i < kRounds + kWarm; ++i) {
      const Tag tag{static_cast<u8>(i)};
      const u8 data[2] = {23, tag.tag};
      tPacket* packet = tPacket_CreateWithData(kModule, 2, data);
      Clock::time_point start = Clock::now();
      tLink_PutPacket(raw, packet);
      tPacket* echo = tLink_AwaitFirst(raw, EchoOf, const_cast<Tag*>(&tag), 2000);
      if (i >= kWarm) bare += Clock::now() - start;
      tPacket_Destroy(&packet);
      if (echo == nullptr) {
        std::fprintf(stderr, "echo lost\n");
        return 1;
      }
      tPacket_Destroy(&echo);

      u32 value = 0;
      start = Clock::now();
      const tErr err = entity.getUEI32(kValueOption, &value);
      if (i >= kWarm) get += Clock::now() - start;
      if (err != tErrNone || value != 0x12345678) {
        std::fprintf(stderr, "get failed: %d\n", static_cast<int>(err));
        return 1;
      }
    }
    const double bareUs = Micros(bare) / kRounds;
    lastBareUs = bareUs;
    const double getUs = Micros(get) / kRounds;
    std::printf("%s\n", subscribed ? "with a stream subscriber on the link:" : "no stream subscriber:");
    std::printf("bare packet round trip      %8.1f us\n", bareUs);
    std::printf("UEI get round trip          %8.1f us   ratio to bare %.2f\n", getUs, getUs / bareUs);
  }

  // 4 KiB byte strings: through getUEIBytes, and the same chunks raw.
  constexpr int kTransfers = 200;
  std::vector<u8> buffer(kBytes + 64);
  Clock::duration bytes{};
  Clock::duration chunks{};
  for (int i = 0; i < kTransfers; ++i) {
    u32 count = 0;
    Clock::time_point start = Clock::now();
    const tErr err = entity.getUEIBytes(kBytesOption, buffer.data(), kBytes + 64, &count);
    bytes += Clock::now() - start;
    if (err != tErrNone || count != kBytes) {
      std::fprintf(stderr, "getUEIBytes failed: %d (%u bytes)\n", static_cast<int>(err), count);
      return 1;
    }

    const u8 request[3] = {kClass, kBytesOption | 0x40, kIndex | 0x20};
    tPacket* packet = tPacket_CreateWithData(kModule, 3, request);
    start = Clock::now();
    tLink_PutPacket(raw, packet);
    tPacket_Destroy(&packet);
    for (u32 c = 0; c < kChunks; ++c) {
      tPacket* chunk = tLink_AwaitFirst(raw, ChunkOf, nullptr, 2000);
      if (chunk == nullptr) {
        std::fprintf(stderr, "chunk lost\n");
        return 1;
      }
      tPacket_Destroy(&chunk);
    }
    chunks += Clock::now() - start;
  }
  const double bytesUs = Micros(bytes) / kTransfers;
  const double chunksUs = Micros(chunks) / kTransfers;
  std::printf("4 KiB raw chunks (%u pkts)  %8.1f us   %.1f MB/s\n", kChunks, chunksUs,
              kBytes / chunksUs);
  std::printf("4 KiB getUEIBytes           %8.1f us   %.1f MB/s   ratio to raw chunks %.2f\n",
              bytesUs, kBytes / bytesUs, bytesUs / chunksUs);
  std::printf("4 KiB getUEIBytes per chunk %8.2f us   ratio to a bare round trip %.3f\n",
              bytesUs / kChunks, bytesUs / kChunks / lastBareUs);
  tLink_Destroy(&raw);
  return 0;
}
