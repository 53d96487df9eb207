// UDP sockets and the host's IPv4 interfaces, for discovery (IPv4 only).
// errno never leaves this layer: every result is a tErr.
#ifndef GRIDVAULT_PLATFORM_UDP_H
#define GRIDVAULT_PLATFORM_UDP_H

#include <memory>
#include <string>
#include <vector>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

namespace gv::platform {

// How to set up a UDP socket. Addresses are IPv4 in network byte order, ports
// in host order.
struct UdpOptions {
  bool bind = false;            // bind to bind_address:bind_port (else the first send picks a port)
  u32 bind_address = 0;         // 0: every address
  u16 bind_port = 0;            // 0: a port the kernel chooses
  bool reuse_address = false;   // SO_REUSEADDR
  bool reuse_port = false;      // SO_REUSEPORT (every socket bound to a broadcast or group address hears it)
  bool broadcast = false;       // SO_BROADCAST: may send to broadcast addresses
  u32 multicast_interface = 0;  // when nonzero: IP_MULTICAST_IF, and the interface a join uses
  u32 join_group = 0;           // when nonzero: joins this multicast group
  int multicast_ttl = -1;       // when >= 0: IP_MULTICAST_TTL
  int multicast_loop = -1;      // when >= 0: IP_MULTICAST_LOOP
};

// One open UDP socket (non-blocking, close-on-exec), closed by the destructor.
// One thread may receive while another sends.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // The descriptor, for waiting on it beside other descriptors; owned by the
  // socket.
  virtual int fd() const = 0;

  // Sends one datagram of `size` bytes to `address`:`port`. tErrNone when it
  // went whole; tErrNotReady when there is no room now; tErrIO otherwise.
  virtual tErr SendTo(u32 address, u16 port, const u8* data, u32 size) = 0;

  // Waits at most `timeout_ms` for one datagram and takes it: up to `size`
  // bytes in `buffer` (a longer datagram is cut), its length in `*received`,
  // its sender in `*address` and `*port` (either may be null). tErrNone;
  // tErrNotReady when the time passed; tErrIO on failure.
  virtual tErr ReceiveFrom(u8* buffer, u32 size, u32* received, u32* address, u16* port,
                           u32 timeout_ms) = 0;
};

// Opens a UDP socket set up as `options` say. tErrNone and `*socket` set;
// tErrIO (nothing left open) when any step fails.
tErr OpenUdp(const UdpOptions& options, std::unique_ptr<UdpSocket>* socket);

// One IPv4 address of one of the host's interfaces (network byte order).
struct Ipv4Interface {
  std::string name;
  u32 address = 0;
  u32 netmask = 0;
  u32 broadcast = 0;  // 0 when the interface has no broadcast address
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool point_to_point = false;
};

// The host's IPv4 addresses, in the order the kernel lists them (one entry
// per address). tErrNone (possibly empty) or tErrIO when they cannot be read.
// Seen from the calling thread's network namespace.
tErr ListIpv4Interfaces(std::vector<Ipv4Interface>* interfaces);

// IPv4 dotted text of `address` (network byte order).
std::string Ipv4Text(u32 address);
// Reads dotted IPv4 text into `*address` (network byte order); false (and
// `*address` untouched) for anything else.
bool ParseIpv4(const std::string& text, u32* address);

}  // namespace gv::platform

#endif
