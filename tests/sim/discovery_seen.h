// What a discovery call handed its callback, for the discovery tests: Record
// is the callback and its `ref` a Seen.
#ifndef GVSIM_DISCOVERY_SEEN_H
#define GVSIM_DISCOVERY_SEEN_H

#include <functional>
#include <vector>

#include "gridvault/tLinkSpec.h"

namespace gvsim::discovery {

struct Seen {
  std::vector<linkSpec> specs;   // every device given, in order
  u32 count_serial = 0;          // 0: count every device; else only this one
  bool stop = false;             // stop at the first device
  std::function<void()> during;  // runs inside the callback
};

inline bool Record(const linkSpec* spec, bool* counted, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  seen->specs.push_back(*spec);
  if (seen->during) seen->during();
  *counted = seen->count_serial == 0 || spec->serial_num == seen->count_serial;
  return !seen->stop;
}

}  // namespace gvsim::discovery

#endif
