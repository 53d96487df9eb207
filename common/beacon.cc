/*
 * Runs a UDP broadcast beacon as a CZMQ actor. beaconActor builds a Beacon on the actor's pipe and
 * signals readiness before Run starts polling. Run waits on the pipe, and on the listening UDP
 * socket once CONFIGURE has opened one, sleeping until the next broadcast is due. Pipe commands
 * set the port, set or silence the payload and its interval, or set a prefix filter. CONFIGURE
 * must come first for anything to be sent or received, and it answers with the chosen hostname.
 * Matching datagrams from others go up the pipe as a sender-address frame followed by the payload.
 */
#include "common/beacon.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk_trace.h"
#include "platform/clock.h"
#include "platform/udp.h"

namespace gv {
namespace {

constexpr size_t kMaxBeaconBytes = 255;
constexpr int kDefaultIntervalMs = 1000;
// Datagrams taken per wake-up, so commands are never kept waiting long.
constexpr int kDatagramsPerPass = 64;
constexpr u32 kLoopbackBroadcast = 0xFFFFFF7F;  // 127.255.255.255, network byte order
constexpr u32 kLimitedBroadcast = 0xFFFFFFFF;

struct Binding {
  u32 listen = 0;   // address the receiving socket binds to
  u32 send_to = 0;  // broadcast address beacons go to
  u32 source = 0;   // address beacons come from (0: the kernel's choice)
  std::string hostname;
};

// Reads the first octet from the lowest byte, the same layout kLoopbackBroadcast uses.
bool IsLoopback(u32 address) { return (address & 0xFF) == 127; }

// Finds the interface `iface` names; false when there is none.
bool ChooseInterface(const std::string& iface, Binding* out) {
  u32 wanted = 0;
  const bool is_address = platform::ParseIpv4(iface, &wanted);
  // A loopback address uses the loopback broadcast for both sockets and sends from that very
  // address.
  if (is_address && IsLoopback(wanted)) {
    out->listen = kLoopbackBroadcast;
    out->send_to = kLoopbackBroadcast;
    out->source = wanted;
    out->hostname = iface;
    return true;
  }
  ziflist_t* list = ziflist_new();
  if (list == nullptr) return false;
  bool found = false;
  std::string first;
  // Stops at the first matching interface with a parseable address and broadcast. An empty iface
  // matches whichever comes first, while "*" matches none and only records the first address.
  for (const char* name = ziflist_first(list); name != nullptr && !found; name = ziflist_next(list)) {
    const char* address = ziflist_address(list);
    if (first.empty() && address != nullptr) first = address;
    if (iface != "*" && !iface.empty() && iface != name && !(address != nullptr && iface == address)) continue;
    if (iface == "*") continue;
    u32 local = 0;
    u32 broadcast = 0;
    if (address == nullptr || !platform::ParseIpv4(address, &local) ||
        !platform::ParseIpv4(ziflist_broadcast(list), &broadcast)) {
      continue;
    }
    out->listen = broadcast;
    out->send_to = broadcast;
    out->source = local;
    out->hostname = address;
    found = true;
  }
  ziflist_destroy(&list);
  if (iface == "*") {
    out->listen = 0;
    out->send_to = kLimitedBroadcast;
    out->source = 0;
    out->hostname = first.empty() ? "127.0.0.1" : first;
    return true;
  }
  return found;
}

class Beacon {
 public:
  Beacon(zsock_t* pipe, std::string iface) : pipe_(pipe), iface_(std::move(iface)) {}

  void Run() {
    while (!terminated_) {
      zmq_pollitem_t items[2] = {{zsock_resolve(pipe_), 0, ZMQ_POLLIN, 0},
                                 {nullptr, listen_ ? listen_->fd() : -1, ZMQ_POLLIN, 0}};
      const int count = listen_ ? 2 : 1;
      long timeout = -1;  // nothing to send: sleep until a command or a beacon comes
      if (!transmit_.empty() && send_) {
        const u64 now = platform::MonotonicMilliseconds();
        // Zero when the send is already overdue, so the poll returns at once.
        timeout = next_send_ > now ? static_cast<long>(next_send_ - now) : 0;
      }
      if (zmq_poll(items, count, timeout) < 0) {
        // A signal interrupting the poll just restarts the loop.
        if (zmq_errno() == EINTR) continue;
        break;  // the context is ending
      }
      if ((items[0].revents & ZMQ_POLLIN) != 0) HandleCommand();
      if (count == 2 && (items[1].revents & ZMQ_POLLIN) != 0) HandleDatagrams();
      // Checked after both handlers, so a PUBLISH just received, with next_send_ set to now, goes
      // out in this same pass.
      if (!transmit_.empty() && send_ && platform::MonotonicMilliseconds() >= next_send_) {
        send_->SendTo(binding_.send_to, port_, transmit_.data(), static_cast<u32>(transmit_.size()));
        // Spacing counts from the actual send, so a late wake-up shifts later beacons instead of
        // bunching them.
        next_send_ = platform::MonotonicMilliseconds() + interval_ms_;
      }
    }
  }

 private:
  static std::string PopText(zmsg_t* message) {
    char* text = zmsg_popstr(message);
    std::string out = text != nullptr ? text : "";
    zstr_free(&text);
    return out;
  }

  static std::vector<u8> PopBytes(zmsg_t* message) {
    zframe_t* frame = zmsg_pop(message);
    std::vector<u8> out;
    if (frame != nullptr) out.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return out;
  }

  void HandleCommand() {
    zmsg_t* message = zmsg_recv(pipe_);
    // A failed receive is treated as the pipe closing.
    if (message == nullptr) {
      terminated_ = true;
      return;
    }
    const std::string command = PopText(message);
    if (command == "$TERM") {
      terminated_ = true;
    } else if (command == "CONFIGURE") {
      Configure(std::atoi(PopText(message).c_str()));
    } else if (command == "PUBLISH") {
      std::vector<u8> data = PopBytes(message);
      const int interval = std::atoi(PopText(message).c_str());
      // An oversized payload is refused and the previous one keeps being sent.
      if (data.size() <= kMaxBeaconBytes) {
        transmit_ = std::move(data);
        // A zero, negative or unparseable interval falls back to 1000 ms.
        interval_ms_ = interval > 0 ? interval : kDefaultIntervalMs;
        next_send_ = platform::MonotonicMilliseconds();
      } else {
        SdkTrace(0x01, "beacon: payload of %zu bytes refused\n", data.size());
      }
    } else if (command == "SILENCE") {
      transmit_.clear();
    } else if (command == "SUBSCRIBE") {
      // Datagrams pass only when they start with these bytes, so an empty filter passes every one.
      filter_ = PopBytes(message);
      subscribed_ = true;
    } else if (command == "UNSUBSCRIBE") {
      filter_.clear();
      subscribed_ = false;
    }
    zmsg_destroy(&message);
  }

  void Configure(int port) {
    // Drops the old sockets and binding first, so a failed CONFIGURE leaves the actor neither
    // sending nor receiving.
    listen_.reset();
    send_.reset();
    binding_ = Binding();
    std::string hostname;
    // Only ports 1 to 65535 are accepted.
    if (port > 0 && port <= 0xFFFF && ChooseInterface(iface_, &binding_)) {
      port_ = static_cast<u16>(port);
      platform::UdpOptions listen;
      listen.bind = true;
      listen.bind_address = binding_.listen;
      listen.bind_port = port_;
      listen.reuse_address = true;
      listen.reuse_port = true;
      listen.broadcast = true;
      platform::UdpOptions send;
      send.bind = true;
      send.bind_address = binding_.source;
      send.broadcast = true;
      if (platform::OpenUdp(listen, &listen_) == tErrNone && platform::OpenUdp(send, &send_) == tErrNone) {
        hostname = binding_.hostname;
      } else {
        // Both sockets or neither: a half-opened pair is closed.
        listen_.reset();
        send_.reset();
      }
    }
    if (hostname.empty()) SdkTrace(0x01, "beacon: no interface for \"%s\"\n", iface_.c_str());
    // Replies on every CONFIGURE, with an empty string when setup failed.
    zstr_send(pipe_, hostname.c_str());
  }

  void HandleDatagrams() {
    u8 buffer[kMaxBeaconBytes];
    for (int i = 0; i < kDatagramsPerPass; ++i) {
      u32 size = 0;
      u32 sender = 0;
      // The pass ends at the first receive that fails.
      if (listen_->ReceiveFrom(buffer, sizeof buffer, &size, &sender, nullptr, 0) != tErrNone) return;
      // Unsubscribed datagrams are still read, so the socket is drained.
      if (!subscribed_) continue;
      if (size < filter_.size() || !std::equal(filter_.begin(), filter_.end(), buffer)) continue;
      // Our own broadcasts come back to us.
      if (!transmit_.empty() && std::equal(transmit_.begin(), transmit_.end(), buffer, buffer + size)) continue;
      // A full pipe drops the beacon rather than stalling the actor: beacons repeat.
      zframe_t* address = zframe_from(platform::Ipv4Text(sender).c_str());
      if (zframe_send(&address, pipe_, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&address);
        continue;
      }
      zframe_t* payload = zframe_new(buffer, size);
      zframe_send(&payload, pipe_, 0);
    }
  }

  zsock_t* const pipe_;
  const std::string iface_;
  bool terminated_ = false;
  Binding binding_;
  u16 port_ = 0;
  std::unique_ptr<platform::UdpSocket> listen_;
  std::unique_ptr<platform::UdpSocket> send_;
  std::vector<u8> transmit_;
  int interval_ms_ = kDefaultIntervalMs;
  u64 next_send_ = 0;
  bool subscribed_ = false;
  std::vector<u8> filter_;
};

}  // namespace

void beaconActor(zsock_t* pipe, void* args) {
  const char* iface = zsys_interface();
  Beacon beacon(pipe, iface != nullptr ? iface : "");
  // Signals the pipe before running, which zactor_new waits for before it returns.
  zsock_signal(pipe, 0);
  beacon.Run();
}

}  // namespace gv
