// Probes for transport tests: reading a stream as a link does, and the CPU
// time a thread has used (to show that an idle wait sleeps).
#ifndef GRIDVAULT_TESTS_SIM_STREAM_PROBE_H
#define GRIDVAULT_TESTS_SIM_STREAM_PROBE_H

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "gridvault/tStream.h"

namespace gvsim {

// Returns the user plus system CPU time the calling thread has used, in
// microseconds.
inline long threadCpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// Reads up to `count` bytes from `stream` one per read, as a link does; stops
// at the first answer other than tErrNone / tErrNotReady, or after a generous
// bound of 5 s. Returns the bytes that came; `*last` (when not null) gets the
// final answer. Call from the thread that owns the stream's reading side.
inline std::vector<u8> readBytesOneByOne(tStream* stream, size_t count, tErr* last = nullptr) {
  std::vector<u8> bytes;
  tErr error = tErrNone;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bytes.size() < count && std::chrono::steady_clock::now() < give_up) {
    u8 byte = 0;
    error = tStream_Read(stream, &byte, 1);
    if (error == tErrNone) bytes.push_back(byte);
    else if (error != tErrNotReady) break;
  }
  if (last != nullptr) *last = error;
  return bytes;
}

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_STREAM_PROBE_H
