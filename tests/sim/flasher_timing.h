// Short waits for the tool's reconnect and reboot loops, and link waits ten
// times faster, for as long as the object lives; the defaults come back when
// it is destroyed. One at a time: the settings are process-wide.
#ifndef GVSIM_FLASHER_TIMING_H
#define GVSIM_FLASHER_TIMING_H

#include "common/link_engine.h"
#include "tool/flasher_entity.h"

namespace gvsim {

class FastFlasherTiming {
 public:
  explicit FastFlasherTiming(u32 rebootDeadlineMs = 1500, u32 returnDelayMs = 50) {
    FlasherTiming t;
    t.reconnectDelayMs = 30;
    t.rebootPollMs = 10;
    t.rebootDeadlineMs = rebootDeadlineMs;
    t.returnDelayMs = returnDelayMs;
    t.retryDelayMs = 20;
    setFlasherTimingForTest(t);
    gv::SetLinkTimeDivisor(10);
  }
  ~FastFlasherTiming() {
    setFlasherTimingForTest(FlasherTiming{});
    gv::SetLinkTimeDivisor(1);
  }
  FastFlasherTiming(const FastFlasherTiming&) = delete;
  FastFlasherTiming& operator=(const FastFlasherTiming&) = delete;
};

}  // namespace gvsim

#endif
