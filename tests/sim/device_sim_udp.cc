/*
 * Simulates one device's UDP discovery responder. The constructor opens a shared listening socket
 * on the request port and joins the multicast group on the device's interface. It also opens a
 * reply socket bound to the device's own address, then starts Loop on a thread. Loop waits on the
 * listening socket and an eventfd, counts each valid request, and answers it with any extra
 * datagrams followed by the built reply, shaped by the atomic fault settings. The destructor
 * signals the eventfd, joins the thread and closes the descriptors.
 */
#include "tests/sim/device_sim_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "common/coding.h"

namespace gvsim::device {
namespace {

constexpr u32 kGroup = 0x020202E8;  // 232.2.2.2
constexpr u16 kRequestPort = 9888;
constexpr u16 kReplyPort = 9889;

// Returns a bound UDP socket or -1, closing the socket if bind fails; bind_address is in network
// byte order, port in host order.
int Open(u32 bind_address, u16 port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = bind_address;
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

UdpDiscoveryDevice::UdpDiscoveryDevice(const UdpIdentity& identity, std::function<u32()> serialNow)
    : identity_(identity), serial_now_(std::move(serialNow)) {
  // Several simulated devices share one namespace, so the request port is shared.
  socket_ = Open(INADDR_ANY, kRequestPort, true);
  // Port 0 gives an ephemeral port; binding to the device's address makes replies carry that
  // source address.
  reply_socket_ = Open(identity.address, 0, false);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On any failure ok_ stays false and no thread starts; the destructor still closes whichever
  // descriptors did open.
  if (socket_ < 0 || reply_socket_ < 0 || stop_fd_ < 0) return;
  ip_mreq join{};
  join.imr_multiaddr.s_addr = kGroup;
  join.imr_interface.s_addr = identity.address;
  if (::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return;
  ok_ = true;
  thread_ = std::thread([this] { Loop(); });
}

UdpDiscoveryDevice::~UdpDiscoveryDevice() {
  // The eventfd write wakes poll in Loop, which then returns; joining before closing keeps the
  // thread from polling closed descriptors.
  if (thread_.joinable()) {
    const u64 one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {socket_, reply_socket_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void UdpDiscoveryDevice::SetExtraDatagrams(std::vector<std::vector<u8>> datagrams) {
  std::lock_guard guard(mutex_);
  extra_ = std::move(datagrams);
}

void UdpDiscoveryDevice::Loop() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A failed poll is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    u8 request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Only 16-byte datagrams whose first byte is 0x01 are requests; anything else is dropped
    // uncounted.
    if (got != 16 || request[0] != 0x01) continue;
    ++requests_;
    // A silent device still counts the request.
    if (silent_) continue;
    sockaddr_in to = from;
    to.sin_port = htons(kReplyPort);
    std::vector<std::vector<u8>> extra;
    {
      std::lock_guard guard(mutex_);
      // Copied under the lock so the sends below run without holding mutex_ while
      // SetExtraDatagrams may be called.
      extra = extra_;
    }
    for (const auto& datagram : extra) {
      ::sendto(reply_socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::vector<u8> reply(16, 0);
    reply[1] = identity_.module;
    gv::StoreLE16(reply.data() + 2, identity_.tcp_port);
    gv::StoreLE32(reply.data() + 4,
                  serial_now_ ? serial_now_() : identity_.serial);
    reply[12] = identity_.model;
    // Bytes 0, 8-11 and 13-15 stay zero; a size of 10 cuts off the model byte, 20 appends four
    // zeros.
    reply.resize(reply_size_.load(), 0);
    for (u32 i = 0; i < repeats_.load(); ++i) {
      ::sendto(reply_socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
}

}  // namespace gvsim::device
