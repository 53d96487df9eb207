/*
 * Carries a simulated device's frames over TCP, a pseudo-terminal or a fake USB backend. FrontEnd
 * owns one loop thread that polls an eventfd, the core's wake descriptor and the front end's own
 * descriptors, passes host bytes to the core through HandlePoll and sends the frames TakeDue
 * returns through SendFrame. The same eventfd stops the loop and wakes it for work queued by
 * RunOnLoop, which is how fault methods reach loop-only state such as connection_fd_ and
 * master_fd_. Derived constructors finish setup before Start and destructors call Stop before
 * releasing descriptors, because the loop calls their virtual hooks.
 */
#include "tests/sim/device_sim_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

#include "common/cobs.h"
#include "common/crc8.h"

namespace gvsim::device {
namespace {

// Gap between the two halves of a split frame; it sleeps on the loop thread, so nothing else is
// served meanwhile.
constexpr auto kSplitPause = std::chrono::milliseconds(20);
// Upper bound on a poll wait, so the loop rechecks the core's due frames at least this often.
constexpr int kLongestLoopWaitMs = 100;

// Sets O_NONBLOCK while keeping the descriptor's other status flags.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// ---------------------------------------------------------------- FrontEnd

FrontEnd::FrontEnd(std::shared_ptr<DeviceCore> core)
    : core_(std::move(core)), stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Stop runs first so the loop thread no longer polls stop_fd_ when it is closed.
FrontEnd::~FrontEnd() {
  Stop();
  ::close(stop_fd_);
}

void FrontEnd::Start() { thread_ = std::thread([this] { Loop(); }); }

// Does nothing when the loop never started or was already joined. stopping_ is set before the
// eventfd write so the loop sees it when that write wakes it.
void FrontEnd::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

// Runs work inline when there is no loop thread or when already on it, since waiting for the loop
// from the loop itself would never return. Otherwise it queues work with a promise and blocks
// until the loop has run it, so `work` may capture the caller's locals by reference.
void FrontEnd::RunOnLoop(const std::function<void()>& work) {
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard guard(work_mutex_);
    work_.push_back([work, done] {
      work();
      done->set_value();
    });
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
  finished.wait();
}

// A zero-byte write or EAGAIN waits for POLLOUT; a poll timeout or failure gives false just as a
// hard write error does, while EINTR simply retries.
bool FrontEnd::WriteAll(int fd, const u8* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put > 0) {
      data += put;
      size -= static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) return false;
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 1000) <= 0) return false;
  }
  return true;
}

void FrontEnd::Loop() {
  // Holds the previous TakeDue result; starting at 0 makes the first poll return at once.
  int wait_ms = 0;
  for (;;) {
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {core_->wake_fd(), POLLIN, 0}};
    AddPollFds(&fds);
    // A negative wait or one over 100 ms becomes 100 ms.
    const int timeout = wait_ms < 0 || wait_ms > kLongestLoopWaitMs ? kLongestLoopWaitMs : wait_ms;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    // One read clears the eventfd counter, however many stop and work writes accumulated; the
    // queue is then swapped out and run without holding work_mutex_, so items may queue more.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t drained = 0;
      [[maybe_unused]] const ssize_t got = ::read(stop_fd_, &drained, sizeof drained);
      std::deque<std::function<void()>> work;
      {
        std::lock_guard guard(work_mutex_);
        work.swap(work_);
      }
      for (auto& item : work) item();
      if (stopping_) break;
    }
    // Front-end entries start at index 2, after the eventfd and the wake descriptor; work run just
    // above may have changed them, which HandlePoll checks.
    if (ready > 0) HandlePoll(fds, 2);
    std::vector<Bytes> frames;
    // Due frames are collected after every wake, timeouts included.
    wait_ms = core_->TakeDue(&frames);
    for (const Bytes& frame : frames) SendFrame(frame);
  }
  // Whoever still waits on the loop gets its work done here.
  std::lock_guard guard(work_mutex_);
  for (auto& item : work_) item();
  work_.clear();
}

// ---------------------------------------------------------------- TcpDevice

TcpDevice::TcpDevice(std::shared_ptr<DeviceCore> core, u32 bindAddress, u16 port)
    : FrontEnd(std::move(core)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // bindAddress is used as given, already in network byte order.
  local.sin_addr.s_addr = bindAddress;
  local.sin_port = htons(port);
  if (listen_fd_ >= 0) {
    // A device that takes the place of this one binds its port while the
    // closed connections of this one linger.
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  socklen_t length = sizeof local;
  // Any failure of socket, bind, listen or getsockname ends in the same exception, and the loop is
  // then never started.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    throw std::runtime_error("TcpDevice: cannot listen");
  }
  // With port 0 the kernel chose the port; getsockname read it back so port() reports it.
  port_ = ntohs(local.sin_port);
  Start();
}

TcpDevice::~TcpDevice() {
  Stop();
  if (connection_fd_ >= 0) ::close(connection_fd_);
  ::close(listen_fd_);
}

u32 TcpDevice::address() { return htonl(INADDR_LOOPBACK); }

void TcpDevice::AddPollFds(std::vector<pollfd>* fds) {
  fds->push_back({listen_fd_, POLLIN, 0});
  if (connection_fd_ >= 0) {
    // When paused the connection stays polled with no events; poll still reports POLLHUP and
    // POLLERR, which HandlePoll accepts, so a hangup is still noticed.
    fds->push_back({connection_fd_, static_cast<short>(read_paused_ ? 0 : POLLIN), 0});
  }
}

// fds[first] is the listening socket and fds[first + 1], when present, the connection.
void TcpDevice::HandlePoll(const std::vector<pollfd>& fds, size_t first) {
  if ((fds[first].revents & POLLIN) != 0) {
    const int accepted = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      // Only one connection is kept: the previous one is closed at once, without draining or
      // lingering.
      if (connection_fd_ >= 0) ::close(connection_fd_);
      const int on = 1;
      ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connection_fd_ = accepted;
      {
        std::lock_guard guard(connections_mutex_);
        // One byte record per accepted connection, added before the core learns of it, so the
        // newest record belongs to the current connection.
        connections_.emplace_back();
      }
      core().OnNewConnection();
      connected_ = true;
      ++accepted_;
      return;  // the polled entry of the old connection is stale now
    }
  }
  // Skips when the connection was not polled, or was closed or replaced by work run earlier in
  // this iteration.
  if (fds.size() <= first + 1 || fds[first + 1].fd != connection_fd_) return;
  if ((fds[first + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  u8 buffer[4096];
  const ssize_t got = ::recv(connection_fd_, buffer, sizeof buffer, 0);
  if (got > 0) {
    {
      constexpr size_t kKept = 65536;
      std::lock_guard guard(connections_mutex_);
      Bytes& kept = connections_.back();
      // Keeps at most 64 KiB per connection: with 65000 bytes kept and 1000 received, 536 more are
      // kept, yet all 1000 reach the core.
      const size_t take = std::min(kKept - std::min(kKept, kept.size()), static_cast<size_t>(got));
      kept.insert(kept.end(), buffer, buffer + take);
    }
    core().OnBytes(buffer, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    DropConnection(false);  // the host went away
  }
}

void TcpDevice::SendFrame(const Bytes& frame) {
  if (connection_fd_ < 0) return;  // nobody to send to: the frame is lost, as on a wire
  size_t first = frame.size();
  // A 9-byte frame goes out as 4 bytes, a 20 ms pause, then 5; one-byte frames are never split.
  if (split_frames() && frame.size() > 1) first = frame.size() / 2;
  bool ok = WriteAll(connection_fd_, frame.data(), first);
  if (ok && first < frame.size()) {
    std::this_thread::sleep_for(kSplitPause);
    ok = WriteAll(connection_fd_, frame.data() + first, frame.size() - first);
  }
  // A failed or stalled write drops the connection in an orderly way.
  if (!ok) DropConnection(false);
}

void TcpDevice::DropConnection(bool reset) {
  if (connection_fd_ < 0) return;
  if (reset) {
    // Lingering on with a zero timeout makes close discard pending data and send a reset.
    const linger abortive{1, 0};
    ::setsockopt(connection_fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  } else {
    // An orderly close: the host reads an end of stream first, and what it
    // sent is read, so closing does not turn into a reset (which the kernel
    // sends when a socket closes with bytes unread).
    ::shutdown(connection_fd_, SHUT_WR);
    u8 unread[4096];
    // Reads at most 64 buffers without waiting, stopping at the first empty or failed read.
    for (int i = 0; i < 64 && ::recv(connection_fd_, unread, sizeof unread, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  ::close(connection_fd_);
  connection_fd_ = -1;
  connected_ = false;
}

void TcpDevice::CloseConnection() {
  RunOnLoop([this] { DropConnection(false); });
}

void TcpDevice::ResetConnection() {
  RunOnLoop([this] { DropConnection(true); });
}

void TcpDevice::SetReadPaused(bool paused) {
  RunOnLoop([this, paused] { read_paused_ = paused; });
}

void TcpDevice::SetReceiveBuffer(int bytes) {
  // Set on the listening socket, whose value sockets accepted later inherit; the current
  // connection keeps its buffer.
  RunOnLoop([this, bytes] { ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); });
}

Bytes TcpDevice::ConnectionBytes(size_t index) const {
  std::lock_guard guard(connections_mutex_);
  return index < connections_.size() ? connections_[index] : Bytes{};
}

bool TcpDevice::WriteRaw(const Bytes& bytes) {
  bool ok = false;
  // `ok` and `bytes` are captured by reference, which holds because RunOnLoop returns only after
  // the work ran.
  RunOnLoop([&] { ok = connection_fd_ >= 0 && WriteAll(connection_fd_, bytes.data(), bytes.size()); });
  return ok;
}

// ---------------------------------------------------------------- SerialDevice

SerialDevice::SerialDevice(std::shared_ptr<DeviceCore> core) : FrontEnd(std::move(core)) {
  char name[128] = {};
  // openpty writes the slave's path into name, which becomes path() for the host.
  if (::openpty(&master_fd_, &slave_fd_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("SerialDevice: openpty failed");
  }
  path_ = name;
  // Raw from the start, so nothing is echoed or changed before the host
  // configures the line itself.
  termios settings{};
  ::tcgetattr(slave_fd_, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(slave_fd_, TCSANOW, &settings);
  ::fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_fd_, F_SETFD, FD_CLOEXEC);
  // Only the master becomes non-blocking; the loop reads and writes it, while the slave is not
  // used after setup.
  SetNonBlocking(master_fd_);
  Start();
}

SerialDevice::~SerialDevice() {
  Stop();
  if (master_fd_ >= 0) ::close(master_fd_);
  if (slave_fd_ >= 0) ::close(slave_fd_);
}

void SerialDevice::AddPollFds(std::vector<pollfd>* fds) {
  // Nothing is added after Hangup, so the loop then serves only due frames and queued work.
  if (master_fd_ >= 0) fds->push_back({master_fd_, static_cast<short>(read_paused_ ? 0 : POLLIN), 0});
}

void SerialDevice::SetReadPaused(bool paused) {
  RunOnLoop([this, paused] { read_paused_ = paused; });
}

void SerialDevice::HandlePoll(const std::vector<pollfd>& fds, size_t first) {
  // The entry check skips an iteration in which Hangup ran before HandlePoll.
  if (fds.size() <= first || fds[first].fd != master_fd_) return;
  if ((fds[first].revents & POLLIN) == 0) return;
  u8 buffer[1024];
  // A failed read returns a negative count, so the loop below does nothing.
  const ssize_t got = ::read(master_fd_, buffer, sizeof buffer);
  for (ssize_t i = 0; i < got; ++i) {
    // Zero bytes end wire frames; other bytes join line_ up to 64. The 65th non-zero byte counts a
    // bad frame and clears the line, so bytes up to the next zero are decoded as a fresh frame.
    if (buffer[i] != 0) {
      if (line_.size() < 64) line_.push_back(buffer[i]);
      else bad_frames_++, line_.clear();
      continue;
    }
    WireFrameEnded();
  }
}

void SerialDevice::WireFrameEnded() {
  // Back-to-back zeros give an empty line, which is ignored rather than counted.
  if (line_.empty()) return;
  u8 body[31];
  size_t size = 0;
  // A decoded frame is at most 31 bytes: address, length, data and CRC-8, its size equal to the
  // length byte plus 3. Example: 2 data bytes decode to 5 bytes, the last being the CRC-8 of the
  // first four.
  const bool decoded = gv::CobsDecode(line_.data(), line_.size(), body, sizeof body, &size);
  line_.clear();
  if (!decoded || size < 3 || size != static_cast<size_t>(body[1]) + 3 ||
      gv::Crc8(body, size - 1) != body[size - 1]) {
    ++bad_frames_;
    return;
  }
  // The core receives the frame without its CRC byte.
  core().OnFrame(Bytes(body, body + size - 1));
}

void SerialDevice::SendFrame(const Bytes& frame) {
  if (master_fd_ < 0) return;
  Bytes body = frame;
  u8 crc = gv::Crc8(body.data(), body.size());
  u32 corrupt = corrupt_crc_.load();
  // Takes one from the count only while it is above zero, retrying when another thread changed it
  // meanwhile; `corrupt` keeps the value seen before the decrement.
  while (corrupt > 0 && !corrupt_crc_.compare_exchange_weak(corrupt, corrupt - 1)) {
  }
  // XORs the CRC with a fixed mask so it no longer matches the frame.
  if (corrupt > 0) crc ^= 0x5A;
  body.push_back(crc);
  // Sized for the largest encoding plus the trailing zero delimiter, then cut to what was encoded.
  Bytes wire(gv::CobsMaxEncodedSize(body.size()) + 1);
  const size_t encoded = gv::CobsEncode(body.data(), body.size(), wire.data(), wire.size() - 1);
  wire.resize(encoded);
  wire.push_back(0);
  size_t first = wire.size();
  if (split_frames()) first = wire.size() / 2;
  // Write results are ignored: a full or closed line loses the frame without further effect.
  WriteAll(master_fd_, wire.data(), first);
  if (first < wire.size()) {
    std::this_thread::sleep_for(kSplitPause);
    WriteAll(master_fd_, wire.data() + first, wire.size() - first);
  }
}

// Replaces any count still pending rather than adding to it.
void SerialDevice::CorruptNextCrc(u32 frames) { corrupt_crc_ = frames; }

void SerialDevice::WriteRaw(const Bytes& bytes) {
  RunOnLoop([&] {
    if (master_fd_ >= 0) WriteAll(master_fd_, bytes.data(), bytes.size());
  });
}

// Closes both ends on the loop thread so no poll or read is using them meanwhile; later frames and
// raw writes are dropped.
void SerialDevice::Hangup() {
  RunOnLoop([this] {
    if (master_fd_ >= 0) ::close(master_fd_);
    if (slave_fd_ >= 0) ::close(slave_fd_);
    master_fd_ = slave_fd_ = -1;
  });
}

// ---------------------------------------------------------------- UsbDevice

UsbDevice::UsbDevice(std::shared_ptr<DeviceCore> core, std::shared_ptr<usb::FakeUsbBackend> backend,
                     u32 serial, u8 model, u32 in_packet, u32 out_packet)
    : FrontEnd(core), backend_(std::move(backend)) {
  // FrontEnd got a copy of core rather than a moved pointer, since the OUT handler below keeps its
  // own.
  device_ = backend_->AddDevice(serial, model, in_packet, out_packet);
  // OUT transfers arrive on the host's writing thread; the core is thread-safe.
  device_->SetOutHandler([core](const u8* data, size_t size) { core->OnBytes(data, size); });
  Start();
}

UsbDevice::~UsbDevice() {
  Stop();
  device_->SetOutHandler(nullptr);
  backend_->RemoveDevice(device_->serial());
}

void UsbDevice::SendFrame(const Bytes& frame) {
  // Two IN transfers: the first half, a 20 ms pause on the loop thread, then the rest.
  if (split_frames() && frame.size() > 1) {
    const size_t first = frame.size() / 2;
    device_->QueueIn(Bytes(frame.begin(), frame.begin() + first));
    std::this_thread::sleep_for(kSplitPause);
    device_->QueueIn(Bytes(frame.begin() + first, frame.end()));
    return;
  }
  device_->QueueIn(frame);
}

}  // namespace gvsim::device
