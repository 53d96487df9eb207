// The device simulator's UDP discovery: answers the 16-byte discovery request
// to 232.2.2.2:9888 with a 16-byte reply to the requester's port 9889, as a
// TCP device of the family does. Runs on a thread of its own; create it
// inside the network namespace it should live in (netns.h).
#ifndef GVSIM_DEVICE_SIM_UDP_H
#define GVSIM_DEVICE_SIM_UDP_H

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gridvault/gv_defs.h"

namespace gvsim::device {

struct UdpIdentity {
  u32 address = 0;  // the device's IPv4 address (network byte order); replies come from it
  u32 serial = 0;
  u8 module = 0;
  u16 tcp_port = 0;
  u8 model = 0;
};

class UdpDiscoveryDevice {
 public:
  // Listens for requests on `identity.address`. ok() says whether it could.
  // `serialNow` (when set) gives the serial number the device answers to at
  // the moment of each reply (a started loader answers to the default one),
  // in place of identity.serial; it is called on this object's thread.
  explicit UdpDiscoveryDevice(const UdpIdentity& identity,
                              std::function<u32()> serialNow = {});
  ~UdpDiscoveryDevice();
  UdpDiscoveryDevice(const UdpDiscoveryDevice&) = delete;
  UdpDiscoveryDevice& operator=(const UdpDiscoveryDevice&) = delete;

  bool ok() const { return ok_; }
  u32 requests() const { return requests_.load(); }

  // Faults (any thread).
  void SetRepeats(u32 copies) { repeats_ = copies; }        // each request answered `copies` times
  void SetReplySize(u32 bytes) { reply_size_ = bytes; }     // replies cut (or padded with zeros) to this size
  void SetExtraDatagrams(std::vector<std::vector<u8>> datagrams);  // sent to the requester before each reply
  void SetSilent(bool silent) { silent_ = silent; }

 private:
  void Loop();

  const UdpIdentity identity_;
  const std::function<u32()> serial_now_;
  int socket_ = -1;
  int reply_socket_ = -1;
  int stop_fd_ = -1;
  bool ok_ = false;
  std::atomic<u32> requests_{0};
  std::atomic<u32> repeats_{1};
  std::atomic<u32> reply_size_{16};
  std::atomic<bool> silent_{false};
  std::mutex mutex_;
  std::vector<std::vector<u8>> extra_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace gvsim::device

#endif
