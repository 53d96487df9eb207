#include "tests/sim/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <czmq.h>

#include "common/zmq_support.h"

namespace gvsim::netns {
namespace {

// Shared by namespace and link names; atomic so that threads building namespaces at the same time
// never draw the same number.
std::atomic<u32> g_counter{0};

// Runs a shell command quietly; true when it exited with 0.
bool Shell(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  const int status = ::system(quiet.c_str());
  // system() gives -1 when no shell could be started; a shell killed by a signal fails WIFEXITED,
  // so it counts as failure too.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> ListNamespaces() {
  std::vector<std::string> names;
  FILE* list = ::popen("ip netns list 2>/dev/null", "r");
  if (list == nullptr) return names;
  char line[256];
  while (::fgets(line, sizeof line, list) != nullptr) {
    char name[128] = {};
    // Only the first word of each line is kept, so anything printed after a name is dropped.
    if (::sscanf(line, "%127s", name) == 1) names.push_back(name);
  }
  ::pclose(list);
  return names;
}

// A crashed test leaves its namespaces behind; the next one sweeps them.
void SweepStale() {
  static std::once_flag once;
  std::call_once(once, SweepStaleNamespaces);
}

}  // namespace

void SweepStaleNamespaces() {
  for (const std::string& name : ListNamespaces()) {
    unsigned pid = 0;
    unsigned index = 0;
    // Only names of the form gvt<pid>n<index> are considered; for example "gvt4321n2" yields pid
    // 4321.
    if (::sscanf(name.c_str(), "gvt%un%u", &pid, &index) != 2) continue;
    if (pid == static_cast<unsigned>(::getpid())) continue;
    // Signal 0 only probes. A name is deleted only on ESRCH (no such process), so EPERM, a live
    // process of another user, keeps it.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    Shell("ip netns del " + name);
  }
}

void StartZmqContextHere() {
  gv::ZmqSetUp();
  zsock_t* socket = zsock_new(ZMQ_PAIR);  // the context starts its threads with its first socket
  zsock_destroy(&socket);
}

bool NamespaceExists(const std::string& name) {
  for (const std::string& listed : ListNamespaces()) {
    if (listed == name) return true;
  }
  return false;
}

Namespace::Namespace() {
  SweepStale();
  // For example, pid 4321 and counter 2 give "gvt4321n2"; the counter advances even when the later
  // steps fail.
  name_ = "gvt" + std::to_string(::getpid()) + "n" + std::to_string(g_counter++);
  if (::geteuid() != 0) {
    error_ = "network namespaces need root";
    return;
  }
  if (!Shell("ip netns add " + name_)) {
    error_ = "ip netns add " + name_ + " failed";
    return;
  }
  ok_ = true;
  if (!Ip("link set lo up")) {
    error_ = "cannot bring lo up in " + name_;
    ok_ = false;
  }
}

Namespace::~Namespace() {
  // Deleting the namespace deletes its links too (and so a veth pair).
  if (ok_ || !error_.empty()) Shell("ip netns del " + name_);
}

bool Namespace::Ip(const std::string& arguments) const {
  return Shell("ip -n " + name_ + " " + arguments);
}

bool Namespace::Run(const std::function<void()>& work) const {
  if (!ok_) return false;
  bool entered = false;
  // setns moves only the calling thread, so a throwaway thread leaves the caller's namespace
  // alone; join() completes before `entered` is read.
  std::thread thread([&] {
    const std::string path = "/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) work();
  });
  thread.join();
  return entered;
}

VethPair::VethPair() {
  if (!a_.ok() || !b_.ok()) {
    error_ = !a_.ok() ? a_.error() : b_.error();
    return;
  }
  const u32 index = g_counter++;
  // For example, pid 4321 and counter 3 give the links "gv4321x3a" and "gv4321x3b".
  const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(index);
  link_a_ = "gv" + tag + "a";
  link_b_ = "gv" + tag + "b";
  // The && chain stops at the first failing step. Each veth end is created directly inside its
  // namespace, so deleting the namespaces removes any partial setup.
  const bool made =
      Shell("ip link add " + link_a_ + " netns " + a_.name() + " type veth peer name " + link_b_ + " netns " +
            b_.name()) &&
      a_.Ip("addr add " + std::string(kAddressA) + "/24 dev " + link_a_) &&
      b_.Ip("addr add " + std::string(kAddressB) + "/24 dev " + link_b_) && a_.Ip("link set " + link_a_ + " up") &&
      b_.Ip("link set " + link_b_ + " up") && a_.Ip("route add 232.0.0.0/8 dev " + link_a_) &&
      b_.Ip("route add 232.0.0.0/8 dev " + link_b_);
  if (!made) {
    error_ = "cannot set up the veth pair " + link_a_ + "/" + link_b_;
    return;
  }
  ok_ = true;
}

u32 VethPair::Address(const char* text) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

u32 VethPair::AddressA() { return Address(kAddressA); }
u32 VethPair::AddressB() { return Address(kAddressB); }

bool VethPair::AddAddressB(const char* address) const {
  return b_.Ip("addr add " + std::string(address) + "/24 dev " + link_b_);
}

}  // namespace gvsim::netns
