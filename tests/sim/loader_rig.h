// A boot-loader device on TCP (127.0.0.1) and a Module connected to it
// directly, for the firmware-transfer tests and benchmark. The device's link
// drops close the TCP connection; the listener stays, so the host reconnects
// to the same port.
#ifndef GVSIM_LOADER_RIG_H
#define GVSIM_LOADER_RIG_H

#include <cstring>
#include <memory>
#include <vector>

#include "gridvault/Module.h"
#include "tests/sim/bird_builder.h"
#include "tests/sim/device_sim_loader.h"
#include "tests/sim/device_sim_transport.h"

namespace gvsim {

inline linkSpec LoaderTcpSpec(u32 serial, u16 port) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.ip_address = device::TcpDevice::address();
  spec.ip_port = port;
  return spec;
}

class LoaderRig {
 public:
  explicit LoaderRig(const device::LoaderDevice::Config& config = {})
      : device(std::make_shared<device::LoaderDevice>(config)), tcp(device), module(0x02, 0) {
    device->SetLinkDropHandler([this](u32) { tcp.CloseConnection(); });
    Tessaron::GridVault::tEtherConfig direct;
    direct.networking = 0;
    direct.fallback = 0;
    module.setConfig(direct);
    connected = module.connectFromSpec(LoaderTcpSpec(config.serial, tcp.port()));
  }
  ~LoaderRig() { device->SetLinkDropHandler(nullptr); }

  std::shared_ptr<device::LoaderDevice> device;
  device::TcpDevice tcp;
  Tessaron::GridVault::Module module;
  tErr connected = tErrUnknown;
};

// A firmware image of `size` bytes in a pattern that no shifted copy matches.
inline std::vector<u8> PatternImage(size_t size, u32 seed = 1) {
  std::vector<u8> out(size);
  u32 x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<u8>(x >> 16);
  }
  return out;
}

}  // namespace gvsim

#endif
