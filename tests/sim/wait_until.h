// Bounded polling for tests that wait on state with no signal of its own.
#ifndef GRIDVAULT_TESTS_SIM_WAIT_UNTIL_H
#define GRIDVAULT_TESTS_SIM_WAIT_UNTIL_H

#include <chrono>
#include <functional>
#include <thread>

namespace gvsim {

// Polls `done` every 2 ms until it holds or `limit` passes; returns whether it
// held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_WAIT_UNTIL_H
