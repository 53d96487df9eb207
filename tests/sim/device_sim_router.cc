/*
 * RouterDevice answers by address: frames to a module's bus address go to that BusModule's Answer,
 * an I2C command to the router is answered from the module map, and the rest go to LoaderDevice.
 * bus_mutex_ guards both maps; a module answers after the lock is released, its shared_ptr keeping
 * it alive if AddModule replaces it meanwhile.
 */
#include "tests/sim/device_sim_router.h"

namespace gvsim::device {
namespace {
constexpr u8 kI2CCommand = 8;
constexpr u8 kBusError = 0x80 | 6;  // error bit with tErrIO
}  // namespace

void RouterDevice::AddModule(u8 busAddress, std::shared_ptr<BusModule> module) {
  std::lock_guard guard(bus_mutex_);
  modules_[busAddress] = std::move(module);
}

u32 RouterDevice::probes(u8 busAddress) const {
  std::lock_guard guard(bus_mutex_);
  auto it = probes_.find(busAddress);
  return it == probes_.end() ? 0 : it->second;
}

std::vector<Bytes> RouterDevice::Answer(const Bytes& frame) {
  if (frame.size() < 3) return LoaderDevice::Answer(frame);
  std::shared_ptr<BusModule> module;
  bool present = false;
  {
    std::lock_guard guard(bus_mutex_);
    if (frame[0] != address()) {
      auto it = modules_.find(frame[0]);
      // No module at that address: no answer at all.
      if (it == modules_.end()) return {};
      module = it->second;
    } else if (frame[2] == kI2CCommand && frame.size() >= 7) {
      // [8, index, bus address, length, speed, data...]
      const u8 bus = frame[4];
      // Probes count whether or not a module sits there; the reply echoes the index and bus
      // address.
      ++probes_[bus];
      present = modules_.count(bus) != 0;
      return {MakeFrame(address(), {kI2CCommand, frame[3], bus, 0,
                                    static_cast<u8>(present ? 0 : kBusError)})};
    }
  }
  if (module) return module->Answer(frame);
  return LoaderDevice::Answer(frame);
}

}  // namespace gvsim::device
