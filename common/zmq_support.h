// What the SDK's ZeroMQ users share: czmq set up without its signal handler,
// names for in-process socket pairs, and passing on an interrupt czmq caught.
#ifndef GRIDVAULT_COMMON_ZMQ_SUPPORT_H
#define GRIDVAULT_COMMON_ZMQ_SUPPORT_H

#include <czmq.h>

#include <mutex>
#include <string>

#include "gridvault/gv_defs.h"

namespace gv {

// Switches czmq's own SIGINT/SIGTERM handler off (so signals reach the
// program) before czmq first starts. Call before making any czmq socket or
// actor; cheap after the first call. Any thread.
void ZmqSetUp();

// A new "inproc://" endpoint name, unique within the process. Any thread.
std::string UniqueInprocEndpoint(const char* what);

// Binds `a` and connects `b` over a new in-process endpoint; false when
// either step fails. Both must be sockets of the caller's thread.
bool JoinPair(zsock_t* a, zsock_t* b, const char* what);

// Descriptors a client stream and a sharing server need at once (their
// ZeroMQ sockets, the pipes of their tasks, TCP and UDP sockets, and the
// context's own the first time), and how many are kept free beyond that for
// the rest of the program (device links among them).
constexpr u32 kClientStreamDescriptors = 24;
constexpr u32 kServerDescriptors = 20;
constexpr u32 kDescriptorReserve = 16;

// True when `count` descriptors and the reserve are free now. czmq aborts
// the process when a socket cannot be made, so every maker of sockets asks
// first, under ZmqCreationMutex. Any thread.
bool ZmqDescriptorsFree(u32 count);

// Held while sockets are counted and made, so that two makers do not both
// take the last free descriptors.
std::mutex& ZmqCreationMutex();

// A socket's pending events (ZMQ_POLLIN, ZMQ_POLLOUT); 0 when they cannot
// be read. Asking re-arms the socket's descriptor, so the caller holds
// whatever lock guards the socket.
int SocketEvents(zsock_t* socket);

// The socket's descriptor (ZMQ_FD), readable when its state may have
// changed; -1 when it cannot be read.
int SocketDescriptor(zsock_t* socket);

// How a sharing server names the device it serves to a client: the served
// link's type and the device's serial number. A client asks with an empty
// frame, the first message of its connection; the server answers with a
// two-part message [kDeviceNameTag][the name, kDeviceNameSize bytes: type,
// serial, each u32 little-endian], before anything else it sends that client.
constexpr u8 kDeviceNameTag = 0x4E;
constexpr size_t kDeviceNameSize = 8;
// The name as a number (never 0: a served link's type is never 0), and its
// bytes.
inline u64 DeviceName(u32 linkType, u32 serial) {
  return static_cast<u64>(linkType) << 32 | serial;
}
void PackDeviceName(u64 name, u8 out[kDeviceNameSize]);
u64 UnpackDeviceName(const u8 bytes[kDeviceNameSize]);

// Milliseconds of a monotonic clock.
u64 MonotonicMs();

}  // namespace gv

// When czmq's interrupt flag is set, raises SIGINT in this process, once per
// process, so that the program's own handling sees the interrupt czmq caught.
// Called by every sharing task after each wait. Any thread.
void raiseConsoleInterrupt(void);

#endif
