// A simulated i.MX boot ROM in serial download mode.
//
// RomCore is the protocol: 16-byte commands (ERROR_STATUS, WRITE_FILE with its
// data phase, JUMP_ADDRESS, READ_REGISTER), a RAM model and the replies as
// 32-bit words: the security (HAB) mode word, then a status word. The front
// ends carry it: SerialRom on a pseudo-terminal (commands and data as raw
// bytes, replies as little-endian words) and FakeHidBackend (fake_hid.h) as
// HID reports 1 and 2 in, 3 (mode) and 4 (status, 64 bytes) out.
//
// Fault switches: silence, a reply in the middle of the data phase, a wrong
// completion word, the closed (production) security mode.
#ifndef GVSIM_SDP_ROM_SIM_H
#define GVSIM_SDP_ROM_SIM_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gridvault/gv_defs.h"
#include "tests/sim/lpc_isp_sim.h"

namespace gvsim::sdp {

constexpr u32 kHabOpen = 0x56787856;      // development (open) mode
constexpr u32 kHabClosed = 0x12343412;    // production (closed) mode
constexpr u32 kWriteComplete = 0x88888888;
constexpr u32 kNoError = 0xF0F0F0F0;      // the status word of ERROR_STATUS
constexpr u32 kWriteFailed = 0x0BAD0BAD;  // a write outside RAM

struct RomConfig {
  u32 ramBase = 0x20000000;
  u32 ramSize = 0x40000;
  u32 completion = kWriteComplete;  // the word after a complete data phase
  u32 baud = 0;                     // SerialRom: pace the line; 0 unpaced
};

struct Reply {
  enum Kind { kHabMode, kStatus } kind;
  u32 word;
};

// The protocol engine. Thread-safe: every call locks.
class RomCore {
 public:
  explicit RomCore(const RomConfig& config = {});

  // Takes one command (16 bytes, without a report id) and returns the replies
  // due now (none for WRITE_FILE until its data is complete).
  std::vector<Reply> command(const u8* bytes);
  // Takes data bytes of the WRITE_FILE in progress (bytes beyond its count are
  // dropped; *taken, when given, gets how many were taken) and returns the
  // replies due (mode and status at the end).
  std::vector<Reply> data(const u8* bytes, size_t n, size_t* taken = nullptr);
  bool inDataPhase() const;

  void setSilent(bool on);
  void setEarlyReply(bool on);     // answer after the first data chunk
  void setCompletion(u32 word);
  void setClosed(bool on);

  std::vector<u8> ram() const;
  std::optional<u32> jumpAddress() const;
  // When the JUMP_ADDRESS command was taken (steady clock), for timing.
  std::optional<std::chrono::steady_clock::time_point> jumpTime() const;
  int errorStatusCount() const;
  // Every command received, as its 16 bytes.
  std::vector<std::vector<u8>> commands() const;
  u32 ramBase() const { return config_.ramBase; }

 private:
  u32 habWord() const { return closed_ ? kHabClosed : kHabOpen; }

  RomConfig config_;
  mutable std::mutex mutex_;
  std::vector<u8> ram_;
  bool silent_ = false;
  bool earlyReply_ = false;
  bool closed_ = false;
  u32 completion_;
  // WRITE_FILE in progress.
  bool dataPhase_ = false;
  u32 writeAddress_ = 0;
  u32 writeCount_ = 0;
  u32 writeDone_ = 0;
  bool earlySent_ = false;
  std::optional<u32> jump_;
  std::optional<std::chrono::steady_clock::time_point> jumpTime_;
  int errorStatusCount_ = 0;
  std::vector<std::vector<u8>> commands_;
};

// The ROM on a pseudo-terminal. Clients open path() at 115200 8N1.
class SerialRom {
 public:
  explicit SerialRom(const RomConfig& config = {});
  ~SerialRom();
  SerialRom(const SerialRom&) = delete;
  SerialRom& operator=(const SerialRom&) = delete;

  bool start();
  const std::string& path() const { return pty_.path(); }
  RomCore& core() { return core_; }
  // Every byte received, in order.
  std::string received() const;

 private:
  void run();

  RomConfig config_;
  RomCore core_;
  PacedPty pty_;
  std::thread thread_;
  bool started_ = false;
  mutable std::mutex mutex_;
  std::string received_;
};

// Writes an image vector table over the first 44 bytes of `image` (44 or
// more) whose boot data place the whole image at `load`, without a device
// configuration table: the header clients need to send an image.
void PutImageVectorTable(std::vector<u8>* image, u32 load);

// The words of the replies as the serial line carries them (little-endian).
std::string SerialBytes(const std::vector<Reply>& replies);

}  // namespace gvsim::sdp

#endif
