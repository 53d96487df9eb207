/*
 * Wraps IPv4 UDP on POSIX sockets behind the UdpSocket interface. OpenUdp makes a non-blocking,
 * close-on-exec socket, applies UdpOptions through Configure, and hands the descriptor to a
 * PosixUdpSocket, which closes it when destroyed. SendTo never blocks and turns a full send queue
 * into tErrNotReady. ReceiveFrom reads first and polls only when nothing is waiting, until one
 * deadline. ListIpv4Interfaces, Ipv4Text and ParseIpv4 convert between the kernel's structures and
 * network-byte-order u32 addresses, so errno is turned into a tErr or a bool before it leaves.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

namespace gv::platform {
namespace {

class PosixUdpSocket final : public UdpSocket {
 public:
  explicit PosixUdpSocket(int fd) : fd_(fd) {}
  ~PosixUdpSocket() override { ::close(fd_); }
  PosixUdpSocket(const PosixUdpSocket&) = delete;
  PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;

  int fd() const override { return fd_; }

  tErr SendTo(u32 address, u16 port, const u8* data, u32 size) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    // Retried only on EINTR. A datagram goes whole or not at all, so a short count is taken as
    // failure. ENOBUFS counts as a full queue, like EAGAIN.
    for (;;) {
      const ssize_t sent = ::sendto(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (sent == static_cast<ssize_t>(size)) return tErrNone;
      if (sent >= 0) return tErrIO;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? tErrNotReady : tErrIO;
    }
  }

  tErr ReceiveFrom(u8* buffer, u32 size, u32* received, u32* address, u16* port,
                   u32 timeout_ms) override {
    *received = 0;
    // The deadline is fixed once, so going round again after EINTR or an empty wakeup spends only
    // what is left of timeout_ms instead of starting it over.
    const u64 deadline = MonotonicMilliseconds() + timeout_ms;
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // Tried before polling, so a datagram already queued is returned even when timeout_ms is 0.
      // The rest of a datagram longer than size is dropped.
      const ssize_t got = ::recvfrom(fd_, buffer, size, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
      if (got >= 0) {
        *received = static_cast<u32>(got);
        if (address != nullptr) *address = from.sin_addr.s_addr;
        if (port != nullptr) *port = ntohs(from.sin_port);
        return tErrNone;
      }
      if (errno == EINTR) continue;
      // A failed earlier send can leave an error on the socket; it says
      // nothing about the datagrams still to come.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return tErrIO;
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
      // A result of 0 means the deadline passed with nothing readable. A positive result goes
      // round to recvfrom again.
      if (ready == 0) return tErrNotReady;
      if (ready < 0 && errno != EINTR) return tErrIO;
    }
  }

 private:
  const int fd_;
};

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool Configure(int fd, const UdpOptions& o) {
  // Reuse options are set before bind, since they only affect binding done after them.
  if (o.reuse_address && !SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return false;
  if (o.reuse_port && !SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) return false;
  if (o.broadcast && !SetInt(fd, SOL_SOCKET, SO_BROADCAST, 1)) return false;
  if (o.bind) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = o.bind_address;
    local.sin_port = htons(o.bind_port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  }
  // The join follows bind. A multicast_interface of 0 leaves the kernel to pick the interface for
  // the membership.
  if (o.join_group != 0) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = o.join_group;
    request.imr_interface.s_addr = o.multicast_interface;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return false;
  }
  if (o.multicast_interface != 0) {
    in_addr interface{};
    interface.s_addr = o.multicast_interface;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) return false;
  }
  // -1 keeps the kernel default; any value >= 0 is passed as it is.
  if (o.multicast_ttl >= 0 && !SetInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, o.multicast_ttl)) return false;
  if (o.multicast_loop >= 0 && !SetInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, o.multicast_loop)) return false;
  return true;
}

u32 AddressOf(const sockaddr* address) {
  // Returns 0 for a missing address or one that is not IPv4, so netmask or broadcast read as 0
  // where the kernel gives none.
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

}  // namespace

tErr OpenUdp(const UdpOptions& options, std::unique_ptr<UdpSocket>* socket) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return tErrIO;
  // Any failed option closes the descriptor, so the caller never receives a partly configured
  // socket.
  if (!Configure(fd, options)) {
    ::close(fd);
    return tErrIO;
  }
  *socket = std::make_unique<PosixUdpSocket>(fd);
  return tErrNone;
}

tErr ListIpv4Interfaces(std::vector<Ipv4Interface>* interfaces) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return tErrIO;
  // Entries are appended to whatever *interfaces already holds. Entries without an IPv4 address
  // are skipped, and an interface with two IPv4 addresses gives two entries.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Interface item;
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = AddressOf(entry->ifa_addr);
    item.netmask = AddressOf(entry->ifa_netmask);
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    item.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
    // ifa_broadaddr shares storage with the point-to-point destination, so it is read only when
    // IFF_BROADCAST says it is a broadcast address.
    if ((entry->ifa_flags & IFF_BROADCAST) != 0) item.broadcast = AddressOf(entry->ifa_broadaddr);
    interfaces->push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return tErrNone;
}

std::string Ipv4Text(u32 address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  // On failure the result is an empty string.
  if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return std::string();
  return text;
}

bool ParseIpv4(const std::string& text, u32* address) {
  in_addr a{};
  // inet_pton accepts only four dotted decimal parts, so forms such as a single number or
  // hexadecimal parts are refused.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

}  // namespace gv::platform
