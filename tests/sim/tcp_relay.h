// A TCP relay on loopback for tests: it accepts one connection at a time on a
// port of its own and passes bytes both ways between it and a target port.
// Freezing it stands for a peer host that went silent: from then on nothing
// is read or passed on either way, and nothing is closed (no FIN, no reset).
#ifndef GVSIM_TCP_RELAY_H
#define GVSIM_TCP_RELAY_H

#include <atomic>
#include <thread>

#include "gridvault/gv_defs.h"

namespace gvsim {

class TcpRelay {
 public:
  // Listens on a free loopback port and relays each accepted connection to
  // 127.0.0.1:`target`. ok() is false when it could not listen.
  explicit TcpRelay(u16 target);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  u16 port() const { return port_; }
  // Relays connections accepted from now on to `target` (those made before
  // stay where they are). Any thread.
  void SetTarget(u16 target) { target_ = target; }
  // Stops passing bytes on and reading them, for good; the connections stay
  // open until the relay is destroyed. Any thread.
  void Freeze();

 private:
  void Loop();

  std::atomic<u16> target_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  u16 port_ = 0;
  std::atomic<bool> frozen_{false};
  std::thread thread_;
};

}  // namespace gvsim

#endif  // GVSIM_TCP_RELAY_H
