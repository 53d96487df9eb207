/*
 * Relays TCP on loopback for tests. The constructor listens on a free port, makes an eventfd to
 * signal a stop and starts Loop on a thread of its own. Loop polls the stop signal, the listener
 * and each relayed socket. It pairs every accepted connection with a new connection to the current
 * target and copies bytes between the two with Pass. The destructor signals the eventfd, joins the
 * thread and closes both descriptors.
 */
#include "tests/sim/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace gvsim {
namespace {

sockaddr_in Loopback(u16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Passes what `from` has to `to`; false when `from` ended or either failed.
bool Pass(int from, int to) {
  char buffer[4096];
  const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
  // A return of 0 means the peer closed, so the pair ends. EINTR or EAGAIN keeps the pair, and any
  // other error ends it.
  if (got <= 0) return got < 0 && (errno == EINTR || errno == EAGAIN);
  for (ssize_t sent = 0; sent < got;) {
    // With MSG_NOSIGNAL a peer that has gone away gives EPIPE instead of a SIGPIPE that would kill
    // the test process.
    const ssize_t put = ::send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += put;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(u16 target) : target_(target) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Loopback(0);
  socklen_t size = sizeof local;
  // On any failure listen_fd_ becomes -1, so ok() is false and no thread starts.
  if (listen_fd_ < 0 || stop_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one.
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TcpRelay::~TcpRelay() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // The eventfd write wakes the poll in Loop, which sees POLLIN on fds[0] and leaves.
    [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TcpRelay::Loop() {
  // Pairs of [accepted, towards the target], kept open until the end (or
  // until one side ends).
  std::vector<int> ends;
  for (;;) {
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int fd : ends) fds.push_back({fd, POLLIN, 0});
    // The poll waits without a timeout; after EINTR all revents are zero, so the pass does nothing
    // and polls again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) break;  // a stop
    if ((fds[1].revents & POLLIN) != 0) {
      const int accepted = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int onward = accepted >= 0 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      // The target is read at accept time, which is why SetTarget affects only later connections.
      const sockaddr_in to = Loopback(target_.load());
      if (onward >= 0 &&
          ::connect(onward, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        // TCP_NODELAY on both sides forwards small messages without Nagle's delay.
        const int on = 1;
        ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(onward, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ends.push_back(accepted);
        ends.push_back(onward);
      } else {
        // When the target refuses, the accepted socket is closed, so the client sees its
        // connection end.
        if (accepted >= 0) ::close(accepted);
        if (onward >= 0) ::close(onward);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // fds holds stop and listen first, so entry i matches ends[i - 2]. Pairs sit at even and odd
      // indexes, so index ^ 1 finds the partner: 3 gives 2.
      const size_t index = i - 2;
      // fds still holds the old descriptor of a partner that was closed earlier in this pass.
      if (ends[index] < 0) continue;  // its pair ended in this pass
      if (Pass(ends[index], ends[index ^ 1])) continue;
      // An end on one side ends both (entries of -1 are not polled).
      ::close(ends[index]);
      ::close(ends[index ^ 1]);
      ends[index] = ends[index ^ 1] = -1;
    }
  }
  // Any pair still open at the stop is closed here.
  for (int fd : ends) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace gvsim
