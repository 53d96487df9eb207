/*
 * Reads CLOCK_MONOTONIC as milliseconds, turns such a deadline into a poll() time-out, and sleeps
 * until an absolute monotonic deadline.
 */
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace gv::platform {

u64 MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<u64>(now.tv_sec) * 1000u + static_cast<u64>(now.tv_nsec) / 1000000u;
}

int MillisecondsUntil(u64 deadline) {
  const u64 now = MonotonicMilliseconds();
  // A deadline 3000 ms away gives 3000; a passed one gives 0, never a negative poll() time, and a
  // huge gap stops at INT_MAX.
  return now >= deadline ? 0 : static_cast<int>(std::min<u64>(deadline - now, INT_MAX));
}

void SleepMilliseconds(u32 ms) {
  if (ms == 0) return;
  // An absolute deadline keeps the total sleep right across EINTR restarts.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // E.g. .8 s plus 700 ms gives 1.5e9 ns, which is carried to one more second and .5 s, as
  // clock_nanosleep needs nanoseconds below one second.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace gv::platform
