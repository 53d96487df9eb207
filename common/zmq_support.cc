#include "common/zmq_support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "common/coding.h"
#include "gridvault/gv_defs.h"
#include "platform/descriptors.h"

namespace gv {

void ZmqSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must precede zsys_init, which every first socket or actor runs.
    zsys_handler_set(nullptr);
    void* context = zsys_init();
    // Sockets are bounded by the descriptors the process may open (checked
    // before each maker), not by a fixed count. The context takes this only
    // before its first socket; a program that made sockets of its own first
    // keeps its own setting (czmq's own setter would abort then).
    if (context != nullptr) {
      zmq_ctx_set(context, ZMQ_MAX_SOCKETS, zmq_ctx_get(context, ZMQ_SOCKET_LIMIT));
    }
  });
}

std::string UniqueInprocEndpoint(const char* what) {
  static std::atomic<u64> next{1};
  char name[96];
  std::snprintf(name, sizeof name, "inproc://gridvault-%s-%llu", what,
                static_cast<unsigned long long>(next.fetch_add(1)));
  return name;
}

bool JoinPair(zsock_t* a, zsock_t* b, const char* what) {
  if (a == nullptr || b == nullptr) return false;
  const std::string endpoint = UniqueInprocEndpoint(what);
  if (zsock_bind(a, "%s", endpoint.c_str()) != 0) return false;
  return zsock_connect(b, "%s", endpoint.c_str()) == 0;
}

bool ZmqDescriptorsFree(u32 count) {
  return platform::FreeDescriptors() >= static_cast<u64>(count) + kDescriptorReserve;
}

std::mutex& ZmqCreationMutex() {
  static auto* m = new std::mutex;
  return *m;
}

int SocketEvents(zsock_t* socket) {
  int events = 0;
  size_t size = sizeof events;
  if (zmq_getsockopt(zsock_resolve(socket), ZMQ_EVENTS, &events, &size) != 0) return 0;
  return events;
}

int SocketDescriptor(zsock_t* socket) {
  int fd = -1;
  size_t size = sizeof fd;
  if (zmq_getsockopt(zsock_resolve(socket), ZMQ_FD, &fd, &size) != 0) return -1;
  return fd;
}

void PackDeviceName(u64 name, u8 out[kDeviceNameSize]) {
  StoreLE32(out, static_cast<u32>(name >> 32));
  StoreLE32(out + 4, static_cast<u32>(name));
}

u64 UnpackDeviceName(const u8 bytes[kDeviceNameSize]) {
  return DeviceName(LoadLE32(bytes), LoadLE32(bytes + 4));
}

u64 MonotonicMs() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

}  // namespace gv

namespace {
std::mutex& InterruptMutex() {
  static auto* m = new std::mutex;
  return *m;
}
bool g_interruptRaised = false;  // under InterruptMutex
}  // namespace

void raiseConsoleInterrupt(void) {
  if (zsys_interrupted == 0) return;
  std::lock_guard<std::mutex> lock(InterruptMutex());
  if (g_interruptRaised) return;
  g_interruptRaised = true;
  std::raise(SIGINT);
}
