// Joins a test's helper thread when the scope ends, also when an assertion
// returns early: a std::thread still joinable at its destruction would end
// the whole test binary instead of failing the one test.
#ifndef GRIDVAULT_TESTS_SIM_JOIN_ON_EXIT_H
#define GRIDVAULT_TESTS_SIM_JOIN_ON_EXIT_H

#include <functional>
#include <thread>
#include <utility>

namespace gvsim {

class JoinOnExit {
 public:
  // `stop` tells the thread to finish; it runs only when the thread is still
  // joinable at the end of the scope.
  JoinOnExit(std::thread& thread, std::function<void()> stop)
      : thread_(thread), stop_(std::move(stop)) {}
  ~JoinOnExit() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;

 private:
  std::thread& thread_;
  std::function<void()> stop_;
};

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_JOIN_ON_EXIT_H
