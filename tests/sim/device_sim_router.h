// A router device for tests: a boot-loader device of its own (usually at
// address 2) that carries modules behind it on its I2C bus. Frames the host
// addresses to a module's address are answered by that module, on the
// router's link; an I2C write to a bus address answers success where a module
// sits and a bus error elsewhere.
#ifndef GVSIM_DEVICE_SIM_ROUTER_H
#define GVSIM_DEVICE_SIM_ROUTER_H

#include <map>
#include <memory>
#include <mutex>

#include "tests/sim/device_sim_loader.h"

namespace gvsim::device {

// A module behind a router: its answers are computed for the router.
class BusModule : public LoaderDevice {
 public:
  using LoaderDevice::LoaderDevice;
  using LoaderDevice::Answer;
};

class RouterDevice : public LoaderDevice {
 public:
  using LoaderDevice::LoaderDevice;

  // Puts `module` on the bus at `busAddress` (its module address, even).
  void AddModule(u8 busAddress, std::shared_ptr<BusModule> module);
  // I2C writes received, by bus address.
  u32 probes(u8 busAddress) const;

 protected:
  std::vector<Bytes> Answer(const Bytes& frame) override;

 private:
  mutable std::mutex bus_mutex_;
  std::map<u8, std::shared_ptr<BusModule>> modules_;
  std::map<u8, u32> probes_;
};

}  // namespace gvsim::device

#endif
