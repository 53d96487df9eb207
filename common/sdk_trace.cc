/*
 * Keeps the trace switch and mask in atomics, so any thread can test a bit and print one formatted
 * line to standard output.
 */
#include "common/sdk_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace gv {
namespace {
std::atomic<bool> g_enabled{false};
std::atomic<u32> g_mask{0};
}  // namespace

void SetSdkTrace(bool enabled, u32 mask) {
  // The mask is stored before the switch, so a thread that sees the trace switched on also sees
  // the new mask.
  g_mask.store(mask);
  g_enabled.store(enabled);
}

bool SdkTraceOn(u32 bit) { return g_enabled.load() && (g_mask.load() & bit) != 0; }

u32 SdkTraceMask() { return g_enabled.load() ? g_mask.load() : 0; }

void SdkTrace(u32 bit, const char* format, ...) {
  if (!SdkTraceOn(bit)) return;
  char line[2048];
  va_list args;
  va_start(args, format);
  // A line longer than 2047 characters is cut short; vsnprintf still ends it with a terminator.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fputs(line, stdout);
  fflush(stdout);
}

}  // namespace gv
