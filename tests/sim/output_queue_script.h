// Plays a terminal's output queue for tests: a pseudo-terminal hands written
// bytes on at once, so a close that waits for the queue to empty is shown by
// answering the queue question from a script instead of the driver.
#ifndef GRIDVAULT_TESTS_SIM_OUTPUT_QUEUE_SCRIPT_H
#define GRIDVAULT_TESTS_SIM_OUTPUT_QUEUE_SCRIPT_H

#include <termios.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/tty_control.h"

namespace gvsim {

// While it lives, every question about a port's output queue is answered
// from `counts` in turn (the last one for ever), and the output speed the
// port had at each question is recorded. One at a time; not thread-safe.
class OutputQueueScript {
 public:
  explicit OutputQueueScript(std::vector<int> counts) {
    counts_ = std::move(counts);
    speeds_.clear();
    gv::platform::tty::SetOutputQueueProbeForTesting(Probe);
  }
  ~OutputQueueScript() { gv::platform::tty::SetOutputQueueProbeForTesting(nullptr); }
  OutputQueueScript(const OutputQueueScript&) = delete;
  OutputQueueScript& operator=(const OutputQueueScript&) = delete;

  // The output speed of the port at each question, in order.
  static const std::vector<speed_t>& speeds() { return speeds_; }

 private:
  static int Probe(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    speeds_.push_back(cfgetospeed(&t));
    return counts_[std::min(speeds_.size(), counts_.size()) - 1];
  }
  static inline std::vector<int> counts_;
  static inline std::vector<speed_t> speeds_;
};

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_OUTPUT_QUEUE_SCRIPT_H
