// Holding, configuring and draining a terminal device: shared by the SDK's
// serial port and the tool's serial download port. Header-only because the
// two are linked into different binaries (the SDK's library and the tool) and
// neither may reach the other's internals. Included only by the Linux layer.
#ifndef GRIDVAULT_PLATFORM_TTY_CONTROL_H
#define GRIDVAULT_PLATFORM_TTY_CONTROL_H

#include <errno.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <atomic>

#include "gridvault/gv_defs.h"

namespace gv::platform::tty {

// What Take took of a terminal, so that Release gives back only that.
struct Hold {
  bool locked = false;          // this descriptor holds the flock
  bool set_exclusive = false;   // this descriptor set TIOCEXCL
};

// Takes the terminal open as `fd` for this handle alone: an
// flock(LOCK_EX | LOCK_NB) that every handle of this system takes (TIOCEXCL
// does not stop a process with CAP_SYS_ADMIN), and TIOCEXCL against other
// openers unless it is set already (then it is not this handle's to clear).
// False when another handle holds the lock or the terminal refuses; nothing
// is left taken then.
inline bool Take(int fd, Hold* hold) {
  *hold = Hold{};
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  hold->locked = true;
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
  if (exclusive == 0) {
    if (::ioctl(fd, TIOCEXCL) != 0) {
      ::flock(fd, LOCK_UN);
      hold->locked = false;
      return false;
    }
    hold->set_exclusive = true;
  }
  return true;
}

// Gives back what Take took: TIOCNXCL only when Take set it, then the lock.
inline void Release(int fd, Hold* hold) {
  if (hold->set_exclusive) ::ioctl(fd, TIOCNXCL);
  if (hold->locked) ::flock(fd, LOCK_UN);
  *hold = Hold{};
}

// True when `got` holds what `want` asked for in the settings that decide how
// bytes cross the line: both speeds, character size, parity, stop bits, and
// raw mode (no line editing, echo, signals, translation or software flow
// control).
inline bool SameLineSettings(const termios& want, const termios& got) {
  constexpr tcflag_t kControl = CSIZE | PARENB | PARODD | CSTOPB;
  constexpr tcflag_t kInput = INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF;
  constexpr tcflag_t kOutput = OPOST;
  constexpr tcflag_t kLocal = ICANON | ECHO | ISIG | IEXTEN;
  return ::cfgetispeed(&want) == ::cfgetispeed(&got) &&
         ::cfgetospeed(&want) == ::cfgetospeed(&got) &&
         (want.c_cflag & kControl) == (got.c_cflag & kControl) &&
         (want.c_iflag & kInput) == (got.c_iflag & kInput) &&
         (want.c_oflag & kOutput) == (got.c_oflag & kOutput) &&
         (want.c_lflag & kLocal) == (got.c_lflag & kLocal);
}

// Sets `want` at once and reads the settings back: tcsetattr succeeds when
// any one change took effect, so a driver that kept its own speed or
// framing is only seen this way. True when every setting that matters took.
inline bool Apply(int fd, const termios& want) {
  if (::tcsetattr(fd, TCSANOW, &want) != 0) return false;
  termios got{};
  return ::tcgetattr(fd, &got) == 0 && SameLineSettings(want, got);
}

// Bytes waiting in the output queue of the terminal `fd`, or a negative
// value when the driver cannot tell.
using OutputQueueProbe = int (*)(int fd);

inline int KernelOutputQueue(int fd) {
  int queued = 0;
  return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

inline std::atomic<OutputQueueProbe> g_output_queue_probe{nullptr};

// Makes DrainOutput ask `probe` instead of the driver (null: the driver
// again). For tests only; call while no port is closing.
inline void SetOutputQueueProbeForTesting(OutputQueueProbe probe) {
  g_output_queue_probe.store(probe, std::memory_order_release);
}

inline int OutputQueued(int fd) {
  const OutputQueueProbe probe = g_output_queue_probe.load(std::memory_order_acquire);
  return probe != nullptr ? probe(fd) : KernelOutputQueue(fd);
}

// False only while a UART reports that its transmitter still holds bits
// (the bytes in its hardware FIFO, which the output queue no longer counts).
inline bool TransmitterEmpty(int fd) {
  int lsr = 0;
  if (::ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return true;  // not a UART that tells
  return (lsr & TIOCSER_TEMT) != 0;
}

inline u64 NowMilliseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

inline void SleepFor(u64 ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Room for the bytes of a UART's hardware FIFO beyond the output queue, and
// the margin for scheduling, in the bound of DrainOutput.
constexpr u32 kHardwareFifoBytes = 64;
constexpr u32 kDrainMarginMs = 200;

// The longest DrainOutput waits with `queued` bytes waiting on a line of
// `baud` bits a second and `bits` bits a character: their line time, with
// the hardware FIFO's, plus a margin.
inline u64 DrainBoundMs(u32 queued, u32 baud, u32 bits) {
  if (baud == 0) baud = 1;
  return (static_cast<u64>(queued) + kHardwareFifoBytes) * bits * 1000u / baud + kDrainMarginMs;
}

// Waits until every byte written to `fd` has left it (the output queue is
// empty and a UART's transmitter too), at most DrainBoundMs of what is
// queued when it starts, so a stalled line (flow control, a peer that does
// not read) cannot hold the close. `bits` is start + data + parity + stop
// bits of one character. Returns true when the queue emptied in time.
inline bool DrainOutput(int fd, u32 baud, u32 bits) {
  int queued = OutputQueued(fd);
  if (queued < 0) return true;  // the driver cannot tell: nothing to wait for
  const u64 deadline =
      NowMilliseconds() + DrainBoundMs(static_cast<u32>(queued), baud, bits);
  for (;;) {
    if (queued <= 0 && TransmitterEmpty(fd)) return true;
    const u64 now = NowMilliseconds();
    if (now >= deadline) return false;
    // The queue empties at the line's pace: sleep about as long as the bytes
    // need, at least 1 ms, never past the deadline.
    u64 ms = queued > 0 ? static_cast<u64>(queued) * bits * 1000u / (baud ? baud : 1) : 0;
    if (ms < 1) ms = 1;
    if (ms > deadline - now) ms = deadline - now;
    SleepFor(ms);
    queued = OutputQueued(fd);
    if (queued < 0) return true;
  }
}

// Bits of one character on the line: start, data, parity and stop bits.
inline u32 BitsPerCharacter(bool seven_data_bits, bool parity, bool two_stop_bits) {
  return 1u + (seven_data_bits ? 7u : 8u) + (parity ? 1u : 0u) + (two_stop_bits ? 2u : 1u);
}

}  // namespace gv::platform::tty

#endif
