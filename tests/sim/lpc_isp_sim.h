// A simulated LPC boot ROM speaking the UART in-system-programming protocol on
// a pseudo-terminal: clients open path() as their serial port.
//
// Modelled: auto-baud ("?" -> "Synchronized", the "Synchronized" line -> "OK",
// the crystal line -> "OK"), echo of every received byte while echo is on
// (the state after reset) and "A 0|1", "U 23130", "P", "E", "W" with
// UU-encoded lines and a checksum after every 20 lines or the last one
// ("OK" or "RESEND"), "C" (RAM to flash, which can only clear bits), "M",
// "J", "K", "N", "G", and the return codes of the ROM for bad arguments,
// locked commands and unprepared sectors. The chip is an LPC1768-like part:
// 512 KiB flash in 30 sectors (16 x 4 KiB, 14 x 32 KiB), 32 KiB RAM at
// 0x10000000.
//
// Fault switches: silence, babble, the next n checksums answered "RESEND",
// a command letter answered with a fixed return code, a slow erase.
// Thread-safe: the ROM runs on its own thread; every accessor locks.
#ifndef GVSIM_LPC_ISP_SIM_H
#define GVSIM_LPC_ISP_SIM_H

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gridvault/gv_defs.h"

namespace gvsim {

// The master side of a pseudo-terminal whose slave is in raw mode, with
// optional pacing of both directions at a line rate (10 bits a byte). Used by
// the boot-ROM simulators from their own thread.
class PacedPty {
 public:
  PacedPty() = default;
  ~PacedPty();
  PacedPty(const PacedPty&) = delete;
  PacedPty& operator=(const PacedPty&) = delete;

  // Opens the pair; `baud` 0 means unpaced. False when no pty could be made.
  bool open(u32 baud);
  // The slave's path, for clients to open.
  const std::string& path() const { return path_; }
  // Waits up to `timeoutMs` for input and appends what came (paced to its
  // time on the wire). False once stop() was called.
  bool receive(std::string* in, int timeoutMs);
  // Sends the bytes, paced; drops them when no reader takes them for 500 ms.
  void send(const std::string& bytes);
  // Wakes receive() for good. Callable from any thread.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::chrono::nanoseconds byteTime_{0};
  Clock::time_point rxCursor_{};
  Clock::time_point txCursor_{};
};

namespace lpc {

struct IspSimConfig {
  u32 partId = 0x26013F37;  // "J"
  u32 uid[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};  // "N"
  u32 bootMajor = 4;        // "K"
  u32 bootMinor = 1;
  u32 baud = 0;             // pace the line at this rate; 0: unpaced
};

// Sets word 7 of the vector table at the start of `image` (32 bytes or more)
// so the first eight words sum to 0: the valid-code checksum that clients
// check, and patch when it is wrong, before they write an image.
void SetVectorChecksum(std::vector<u8>* image);

class IspSim {
 public:
  static constexpr u32 kFlashSize = 0x80000;
  static constexpr u32 kRamBase = 0x10000000;
  static constexpr u32 kRamSize = 0x8000;
  static constexpr u32 kSectors = 30;

  explicit IspSim(const IspSimConfig& config = {});
  // Stops the ROM thread and closes the pty.
  ~IspSim();
  IspSim(const IspSim&) = delete;
  IspSim& operator=(const IspSim&) = delete;

  // Opens the pty and starts the ROM thread. False when no pty could be made.
  bool start();
  const std::string& path() const { return pty_.path(); }

  // Fault switches, effective for the next bytes.
  void setSilent(bool on);                // read everything, answer nothing
  void setBabble(bool on);                // send garbage without pause, ignore input
  void setResends(int count);             // answer the next `count` checksums "RESEND"
  void failCommand(char letter, int code);  // answer that command with `code`, do nothing
  // Answer that command with exactly `text` (return code included) and do nothing.
  void replyCommand(char letter, const std::string& text);
  void setEraseDelayMs(u32 ms);           // an erase takes this long before its reply
  // Answer every checksum with `reply` instead ("" answers nothing) and
  // abandon the write; nullopt restores the normal answer.
  void setChecksumReply(std::optional<std::string> reply);
  void clearFaults();

  // The model. Flash starts erased (0xFF).
  std::vector<u8> flash() const;
  std::vector<u8> ram() const;
  void setFlash(u32 offset, const std::vector<u8>& bytes);
  // Command lines received in command mode, in order ("P 0 15", ...).
  std::vector<std::string> commands() const;
  bool synchronized() const;
  bool echo() const;
  int eraseCount() const;
  int checksumCount() const;
  std::optional<u32> goAddress() const;
  // Every byte received, in order (also while silent or babbling).
  std::string received() const;
  void clearReceived();

 private:
  enum class Phase { AwaitQuestion, AwaitSyncLine, AwaitCrystal, Command, Data, Checksum, Running };

  void run();
  void onByte(u8 b, std::string* out);
  void onLine(const std::string& line, std::string* out);
  void onCommand(const std::string& line, std::string* out);
  void onDataLine(const std::string& line);
  void onChecksum(const std::string& line, std::string* out);
  bool sectorsPrepared(u32 first, u32 last) const;
  // Starts the next block of data lines empty.
  void resetBlock();

  IspSimConfig config_;
  PacedPty pty_;
  std::thread thread_;
  std::atomic<bool> started_{false};

  mutable std::mutex mutex_;
  Phase phase_ = Phase::AwaitQuestion;
  std::string line_;
  bool echo_ = true;
  bool unlocked_ = false;
  std::optional<std::pair<u32, u32>> prepared_;
  std::vector<u8> flash_;
  std::vector<u8> ram_;
  // The write in progress: target, length, bytes accepted, the current block.
  u32 writeAddress_ = 0;
  u32 writeCount_ = 0;
  u32 writeDone_ = 0;
  std::vector<u8> block_;
  u32 blockLines_ = 0;
  bool blockBad_ = false;

  bool silent_ = false;
  bool babble_ = false;
  int resends_ = 0;
  std::map<char, int> failures_;
  std::map<char, std::string> replies_;
  u32 eraseDelayMs_ = 0;
  std::string delayedReply_;                  // an erase's reply, sent after eraseDelayMs_
  std::optional<std::string> checksumReply_;  // the bent checksum answer, if set

  std::vector<std::string> commands_;
  std::string received_;
  int eraseCount_ = 0;
  int checksumCount_ = 0;
  std::optional<u32> goAddress_;
};

}  // namespace lpc
}  // namespace gvsim

#endif
