// Network namespaces for tests that need multicast, broadcast or a
// non-loopback interface, so nothing is ever sent on the machine's own
// interfaces and parallel tests never hear each other. Needs root and
// iproute2's `ip`.
//
// Names carry the process id ("gvt<pid>n<k>", links "gv<pid>a<k>"), so
// processes never clash; the destructor removes what it made, and a harness
// that starts removes what processes that are gone left behind (a test that
// crashed).
#ifndef GVSIM_NETNS_H
#define GVSIM_NETNS_H

#include <functional>
#include <string>

#include "gridvault/gv_defs.h"

namespace gvsim::netns {

// Removes the namespaces ("gvt<pid>n<k>") of processes that are gone. The
// first Namespace of a process calls it.
void SweepStaleNamespaces();

// Whether a namespace of that name exists.
bool NamespaceExists(const std::string& name);

// Starts the process's ZeroMQ context (with the SDK's settings) from the
// calling thread. Its I/O threads, which open the TCP connections of every
// ZeroMQ socket, belong to the network namespace of the thread that started
// it, for the life of the process: a test whose ZeroMQ connections must stay
// in one namespace calls this there before anything else of ZeroMQ runs.
// Once started, the context stays where it is.
void StartZmqContextHere();

// One namespace of its own with its loopback up.
class Namespace {
 public:
  Namespace();
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Whether the namespace exists (false when not root or `ip` failed; error()
  // says why).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // Runs `work` on a new thread inside the namespace and waits for it.
  // Sockets it opens and threads it starts (czmq actors included) belong to
  // the namespace, also after it returns. False when the namespace could not
  // be entered (then `work` did not run).
  bool Run(const std::function<void()>& work) const;

  // Runs "ip -n <name> <arguments>"; true when it succeeded.
  bool Ip(const std::string& arguments) const;

 private:
  std::string name_;
  std::string error_;
  bool ok_ = false;
};

// Two namespaces joined by a veth pair: a's link holds 198.51.100.1/24, b's
// 198.51.100.2/24, both up, each with a route for 232.0.0.0/8 through its
// link (the discovery multicast group).
class VethPair {
 public:
  VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  const Namespace& a() const { return a_; }
  const Namespace& b() const { return b_; }
  const std::string& link_a() const { return link_a_; }
  const std::string& link_b() const { return link_b_; }

  static constexpr const char* kAddressA = "198.51.100.1";
  static constexpr const char* kAddressB = "198.51.100.2";
  // The same in network byte order, as discovery takes them.
  static u32 AddressA();
  static u32 AddressB();
  // Dotted text to network byte order.
  static u32 Address(const char* text);

  // Adds another address of 198.51.100.0/24 to b's link.
  bool AddAddressB(const char* address) const;

 private:
  Namespace a_;
  Namespace b_;
  std::string link_a_;
  std::string link_b_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace gvsim::netns

#endif
