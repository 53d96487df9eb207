/*
 * Holds the process-wide debug mask and log stream in atomics, so any thread can test a mask or
 * log. Each message is formatted into a 2048-byte stack buffer and written with one fwrite.
 */
#include "tool/debug_log.h"

#include <atomic>
#include <cstdarg>

namespace {

std::atomic<u32> g_debugMask{0};
std::atomic<FILE*> g_debugStream{nullptr};

}  // namespace

void setDebugMask(u32 mask) { g_debugMask.fetch_or(mask, std::memory_order_relaxed); }

u32 getDebugMask() { return g_debugMask.load(std::memory_order_relaxed); }

void resetDebugMaskForTest(u32 mask) { g_debugMask.store(mask, std::memory_order_relaxed); }

void setDebugLogFile(FILE* stream) { g_debugStream.store(stream, std::memory_order_release); }

bool debugEnabled(u32 mask) {
  return mask == 0 || (mask & g_debugMask.load(std::memory_order_relaxed)) != 0;
}

void debugLog(u32 mask, const char* format, ...) {
  if (!debugEnabled(mask)) return;
  FILE* stream = g_debugStream.load(std::memory_order_acquire);
  if (stream == nullptr) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf returns the full length, so a 3000-character message writes only the 2047 characters
  // the buffer holds.
  size_t len = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  fwrite(buffer, 1, len, stream);
}
