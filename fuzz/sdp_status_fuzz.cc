// Fuzzes the serial download client's handling of what a ROM sends back: the
// status parsers of both transports, the HID transport's report reading and
// the write sequence's decisions, with the fuzz input as the ROM's replies.
//
// Input: byte 0 picks the path and the status index, the rest is a series of
// replies, each a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gridvault/tTime.h"
#include "platform/hid_backend.h"
#include "tool/debug_log.h"
#include "tool/recovery/imx_serial_loader.h"
#include "tool/recovery/sdp_loader.h"
#include "tool/recovery/sdp_wire.h"

namespace {

std::deque<std::vector<u8>> g_replies;
u32 g_now = 0;

std::vector<u8> NextReply() {
  if (g_replies.empty()) return {};
  std::vector<u8> r = std::move(g_replies.front());
  g_replies.pop_front();
  return r;
}

// A serial-form transport answering from the script.
class ScriptLoader final : public SDPLoader_Interface {
 public:
  bool open() override { return true; }
  int write(const std::vector<u8>& report) override { return static_cast<int>(report.size()); }
  int read(std::vector<u8>& reply, u32) override {
    const std::vector<u8> r = NextReply();
    reply.insert(reply.end(), r.begin(), r.end());
    return static_cast<int>(r.size());
  }
  bool parseStatus(const std::vector<u8>& reply, u32 index, u32* status) override {
    return sdp::ParseSerialStatus(reply, index, status);
  }
};

// A HID device answering input reports from the script.
class ScriptHidDevice final : public gv::platform::HidDevice {
 public:
  int write(const u8*, size_t length) override { return static_cast<int>(length); }
  int read(u8* data, size_t size, int) override {
    const std::vector<u8> r = NextReply();
    const size_t n = r.size() < size ? r.size() : size;
    if (n > 0) memcpy(data, r.data(), n);
    return static_cast<int>(n);
  }
};

class ScriptHidBackend final : public gv::platform::HidBackend {
 public:
  int init() override { return 0; }
  void exit() override {}
  std::vector<std::string> enumerate(u16, u16) override { return {"script"}; }
  std::unique_ptr<gv::platform::HidDevice> open(const std::string&) override {
    return std::make_unique<ScriptHidDevice>();
  }
} g_backend;

}  // namespace

extern "C" u32 tTime_GetMSTicks(void) { return g_now; }
extern "C" tErr tTime_MSSleep(u32 ms) {
  g_now += ms;
  return tErrNone;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    FILE* f = fopen("/dev/null", "w");
    setDebugLogFile(f);
    setDebugMask(0xFFFFFFFFu);
    gv::platform::SetHidBackendForTesting(&g_backend);
    return f;
  }();
  (void)sink;
  if (size < 1) return 0;
  g_replies.clear();
  std::vector<u8> whole(data + 1, data + size);
  for (size_t at = 1; at < size;) {
    const size_t n = data[at++];
    const size_t take = n < size - at ? n : size - at;
    g_replies.emplace_back(data + at, data + at + take);
    at += take;
  }
  const u32 index = data[0] >> 3;

  u32 status = 0;
  sdp::ParseHidStatus(whole, index, &status);
  sdp::ParseSerialStatus(whole, index, &status);

  IMXSerialLoader loader;
  if (data[0] & 1) {
    loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
  } else {
    loader.setLoader(new ScriptLoader);
  }
  if (loader.open() != tErrNone) return 0;
  const std::vector<u8> image(3000, 0x5A);
  loader.writeImage(image, 0x20000000);
  loader.jumpToAddress(0x20000400);
  return 0;
}
