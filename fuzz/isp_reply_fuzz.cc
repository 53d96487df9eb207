// Fuzzes the ISP client's handling of what a chip sends back: synchronisation,
// return-code lines, echo, part-id words and checksum replies. The serial
// stream and the clock are replaced here by a script of the fuzz input and a
// virtual clock, so every wait ends at once and nothing touches a port.
//
// Input: byte 0 picks the exchange, byte 1 its flags, the rest is what the
// chip sends (a read past the end answers "nothing yet", or an I/O error when
// flag 0x80 is set).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gridvault/tErr.h"
#include "gridvault/tStream.h"
#include "gridvault/tTime.h"
#include "tool/debug_log.h"
#include "tool/recovery/nxp_serial_loader.h"

namespace {

struct Script {
  const u8* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool failAtEnd = false;
  u32 waitMs = 0;
  u32 now = 0;
} g;

char g_streamToken;

}  // namespace

extern "C" {

tErr tStream_CreateSerial(const char* port, u32 baudIndex, u8, u32, u32, tStream** stream) {
  if (port == nullptr || stream == nullptr) return tErrParam;
  if (baudIndex > 7) return tErrRange;
  *stream = reinterpret_cast<tStream*>(&g_streamToken);
  return tErrNone;
}

tErr tStream_Destroy(tStream** stream) {
  *stream = nullptr;
  return tErrNone;
}

tErr tStream_SetReadTimeout(tStream*, u32 milliseconds) {
  g.waitMs = milliseconds > 1000 ? 1000 : milliseconds;
  return tErrNone;
}

tErr tStream_Read(tStream*, u8* buffer, u32 count) {
  if (count != 1) return tErrParam;
  if (g.pos < g.size) {
    *buffer = g.data[g.pos++];
    return tErrNone;
  }
  if (g.failAtEnd) return tErrIO;
  g.now += g.waitMs == 0 ? 1 : g.waitMs;  // the wait the kernel would have made
  return tErrNotReady;
}

tErr tStream_Write(tStream*, const u8* buffer, u32) { return buffer ? tErrNone : tErrParam; }

u32 tTime_GetMSTicks(void) { return g.now; }

tErr tTime_MSSleep(u32 ms) {
  g.now += ms;
  return tErrNone;
}

const char* tError_GetErrorText(tErr code) {
  return static_cast<unsigned>(code) <= tErrUnknown ? "tErr" : "tErrUnknown";
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    FILE* f = fopen("/dev/null", "w");
    setDebugLogFile(f);
    setDebugMask(0xFFFFFFFFu);  // every log line formats its buffers
    return f;
  }();
  (void)sink;
  if (size < 2) return 0;
  g = Script{};
  g.data = data + 2;
  g.size = size - 2;
  g.failAtEnd = (data[1] & 0x80) != 0;
  g.now = 0xFFFFF000u;  // wraps during the run

  NXPSerialLoader loader;
  if (loader.Open("fuzz", 115200) != tErrNone) return 0;
  if (data[1] & 0x01) loader.SetEcho(0);
  switch (data[0] % 5) {
    case 0:
      loader.ispSync();
      break;
    case 1:
      loader.ReadPartUID();
      break;
    case 2:
      loader.Unlock();
      loader.Prepare(0, 29);
      loader.Erase(0, 29);
      loader.Copy(0x1000, 0x10001000, 4096);
      break;
    case 3: {
      const u32 count = 4u * (1u + ((data[1] >> 1) & 0x3F)) * 8u;  // 32 .. 2048 bytes
      std::vector<u8> image(count, 0xA5);
      loader.Write(0x10001000, count, image.data());
      break;
    }
    default: {
      char line[16];
      u32 n = 0;
      loader.GetLine(line, sizeof line, &n, 100);
      loader.Response(line, sizeof line, &n, "Synchronized\r\n", 14);
      break;
    }
  }
  return 0;
}
