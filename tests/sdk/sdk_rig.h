// A simulated UEI device on TCP and a Module connected to it, directly
// (networking off) or through a local sharing server on the direct link
// (networking on), for the object-layer tests.
#ifndef GRIDVAULT_TESTS_SDK_SDK_RIG_H
#define GRIDVAULT_TESTS_SDK_SDK_RIG_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "common/link_engine.h"
#include "gridvault/EntityClass.h"
#include "gridvault/Link.h"
#include "gridvault/Module.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/device_sim_uei.h"

namespace gvtest {

using Tessaron::GridVault::EntityClass;
using Tessaron::GridVault::Link;
using Tessaron::GridVault::Module;
using Tessaron::GridVault::tEtherConfig;
using Tessaron::GridVault::uei;

constexpr u8 kModule = 0x02;

// The configuration of a direct link: no sharing server, no fallback.
inline tEtherConfig DirectConfig() {
  tEtherConfig config;
  config.networking = 0;
  config.fallback = 0;
  return config;
}

// How a rig's Module reaches its device.
enum class Transport {
  kDirect,  // a TCP link of its own
  kServed,  // a client link of a local-only sharing server on the TCP link
};

inline const char* TransportText(Transport transport) {
  return transport == Transport::kDirect ? "Direct" : "Served";
}
inline void PrintTo(Transport transport, std::ostream* os) { *os << TransportText(transport); }
inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return TransportText(info.param);
}

#define GV_INSTANTIATE_TRANSPORTS(Suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Transports, Suite,                                             \
                           ::testing::Values(Transport::kDirect, Transport::kServed),     \
                           TransportName)

// The configuration for `transport`: networking on and local only for a
// served link, no fallback either way.
inline tEtherConfig ConfigFor(Transport transport) {
  tEtherConfig config = DirectConfig();
  if (transport == Transport::kServed) {
    config.networking = 1;
    config.localOnly = 1;
  }
  return config;
}

// A device's heartbeat period on a served link: the server passes stream
// packets on in batches at each heartbeat, as a device's own heartbeat does.
constexpr u32 kServedHeartbeatMs = 20;

inline linkSpec TcpSpec(u32 serial, u16 port) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.ip_address = gvsim::device::TcpDevice::address();
  spec.ip_port = port;
  return spec;
}

// Gives the simulated device a serial number (the system entity's option
// 9), which a Module bound to a serial number confirms on every connection.
inline void SetSerialNumber(gvsim::device::UeiDevice& device, u32 serial) {
  device.SetValue(3, 9, 0, 4, serial);
}

// An entity whose protected primitives the tests reach.
class TestEntity : public EntityClass {
 public:
  using EntityClass::awaitUEI32Val;
  using EntityClass::getUEI;
  using EntityClass::receivePacket;
  using EntityClass::sendPacket;
  using EntityClass::setUEI;
};

// Runs the link engine's own waits (reads, stops) ten times faster while it
// lives, so link teardown does not dominate the tests.
struct FastLinks {
  FastLinks() { gv::SetLinkTimeDivisor(10); }
  ~FastLinks() { gv::SetLinkTimeDivisor(1); }
};

class SdkRig {
 public:
  explicit SdkRig(u32 serial = 0x5151, u8 address = kModule, Transport transport = Transport::kDirect)
      : fast(), device(std::make_shared<gvsim::device::UeiDevice>(address)), tcp(device), module(address, 0) {
    if (transport == Transport::kServed) device->SetHeartbeat(kServedHeartbeatMs);
    SetSerialNumber(*device, serial);
    EXPECT_EQ(module.setConfig(ConfigFor(transport)), tErrNone);
    EXPECT_EQ(module.connectFromSpec(TcpSpec(serial, tcp.port())), tErrNone);
  }
  explicit SdkRig(Transport transport) : SdkRig(0x5151, kModule, transport) {}

  FastLinks fast;
  std::shared_ptr<gvsim::device::UeiDevice> device;
  gvsim::device::TcpDevice tcp;
  Module module;
};

}  // namespace gvtest

#endif
