// Collects what the tool's debug log writes while the object lives.
#ifndef GRIDVAULT_TESTS_SIM_DEBUG_LOG_CAPTURE_H
#define GRIDVAULT_TESTS_SIM_DEBUG_LOG_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "tool/debug_log.h"

namespace gvsim {

// Makes an in-memory stream the debug log with the debug mask set to exactly
// `mask`; the destructor silences the log and sets the mask back to 0. Use one
// per test, on the test's thread, while no other thread logs.
class DebugLogCapture {
 public:
  explicit DebugLogCapture(u32 mask) {
    stream_ = open_memstream(&buffer_, &size_);
    setDebugLogFile(stream_);
    resetDebugMaskForTest(mask);
  }
  ~DebugLogCapture() {
    setDebugLogFile(nullptr);
    resetDebugMaskForTest(0);
    std::fclose(stream_);
    free(buffer_);
  }
  DebugLogCapture(const DebugLogCapture&) = delete;
  DebugLogCapture& operator=(const DebugLogCapture&) = delete;

  // Returns everything logged so far.
  std::string text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_DEBUG_LOG_CAPTURE_H
