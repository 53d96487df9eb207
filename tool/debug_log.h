// The tool's process-wide debug log: debugLog writes a formatted message to one
// stream (standard error, set by the entry point) when its mask is 0 or shares a
// bit with the mask given by -X.
#ifndef GRIDVAULT_TOOL_DEBUG_LOG_H
#define GRIDVAULT_TOOL_DEBUG_LOG_H

#include <cstdio>

#include "gridvault/gv_defs.h"

// Debug mask bits, with the names the help text gives them. The value 0x10 and
// 0x100 are both called "DEBUG_Network" in the help; the second is named
// DEBUG_Network_Link here so both can be used in code.
constexpr u32 DEBUG_Flasher = 0x1;
constexpr u32 DEBUG_History = 0x2;
constexpr u32 DEBUG_Attributes = 0x4;
constexpr u32 DEBUG_BirdFile = 0x8;
constexpr u32 DEBUG_Network = 0x10;
constexpr u32 DEBUG_ServerComm = 0x20;
constexpr u32 DEBUG_Network_Link = 0x100;
constexpr u32 DEBUG_Network_SR = 0x200;
constexpr u32 DEBUG_Network_FIRM = 0x400;
constexpr u32 DEBUG_NXPSerial = 0x1000;
constexpr u32 DEBUG_NXPSerial_E = 0x2000;
constexpr u32 DEBUG_NXPSerial_SR = 0x4000;
constexpr u32 DEBUG_APP = 0x10000;
constexpr u32 DEBUG_iMXSerial = 0x10000000;

// ORs `mask` into the debug mask (the mask only grows). Thread-safe.
void setDebugMask(u32 mask);
// Returns the current debug mask. Thread-safe.
u32 getDebugMask();
// Makes `stream` (not owned; may be null to silence the log) the debug log
// stream. Call before other threads log.
void setDebugLogFile(FILE* stream);
// Returns true when a message of `mask` would be written (mask 0 or a shared
// bit with the debug mask). Thread-safe.
bool debugEnabled(u32 mask);
// Writes the formatted message (at most 2047 characters, no line break added)
// to the debug log stream when debugEnabled(mask). Callable from any thread;
// concurrent lines may interleave.
void debugLog(u32 mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test hook: sets the debug mask to exactly `mask` (the tool itself only ORs).
void resetDebugMaskForTest(u32 mask);

#endif
