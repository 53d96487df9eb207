// A TCP relay on loopback for tests: it accepts connections on a port of its
// own and passes bytes both ways between each and a target port, so a test
// can move what a fixed address and port reaches.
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

 private:
  void Loop();

  std::atomic<u16> target_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  u16 port_ = 0;
  std::thread thread_;
};

}  // namespace gvsim

#endif  // GVSIM_TCP_RELAY_H
