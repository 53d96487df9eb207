// Host side of the UART in-system-programming protocol of the LPC boot ROM: a
// text protocol of "\r\n"-terminated command lines and numeric return codes,
// with data sent to RAM as UU-encoded lines checked every 20 lines.
//
// One object per use, on the main thread only. Diagnostics go to the debug log
// (DEBUG_NXPSerial errors, DEBUG_NXPSerial_E echo and waits, DEBUG_NXPSerial_SR
// dumps); nothing is written to the console.
#ifndef GRIDVAULT_TOOL_RECOVERY_NXP_SERIAL_LOADER_H
#define GRIDVAULT_TOOL_RECOVERY_NXP_SERIAL_LOADER_H

#include <cstddef>
#include <string>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"
#include "gridvault/tStream.h"

class NXPSerialLoader {
 public:
  // How long each kind of wait may last, in milliseconds on the monotonic clock.
  // The defaults suit real chips at any table rate; tests shorten them.
  struct Timings {
    u32 echoMs = 1000;       // the echo of one command, data or checksum line
    u32 replyMs = 10000;     // a command's return-code line (a full-chip erase included)
    u32 wordMs = 1000;       // each value line of the part-id reply
    u32 checksumMs = 5000;   // the "OK" or "RESEND" after a checksum, beyond the
                             // line time of the block it answers
    u32 responseMs = 1000;   // a synchronisation reply, beyond its transfer time
  };

  // Bytes per UU-encoded line, lines per checksum, RESEND replies tolerated + 1.
  static constexpr u32 kLineBytes = 45;
  static constexpr u32 kLinesPerChecksum = 20;
  static constexpr u32 kWriteRetries = 3;
  // The crystal frequency in kHz sent during synchronisation (14.7456 MHz).
  static constexpr int kCrystalKHz = static_cast<int>(14.7456 * 1000.0 + 0.5);

  // Closed, echo on (the ROM's state after reset), baud 0.
  NXPSerialLoader();
  // Closes the stream if still open.
  ~NXPSerialLoader();
  NXPSerialLoader(const NXPSerialLoader&) = delete;
  NXPSerialLoader& operator=(const NXPSerialLoader&) = delete;

  // Destroys the stream if there is one. Returns tErrNone or the destroy's error.
  tErr Close();
  // Opens `portName` (a tty path) at the table rate chosen for `baud`, 8N1,
  // and drops the bytes already waiting in it. Returns tErrNone or the
  // serial stream's open error.
  tErr Open(const char* portName, u32 baud);
  // Auto-baud handshake: "?", "Synchronized", "OK", crystal value, "OK".
  // Returns tErrNone, the read status when a reply did not come, or tErrIO
  // when a reply came but was not the expected text.
  tErr ispSync();
  // Takes up a ROM that an earlier run synchronised and left in command mode,
  // where the "?" of ispSync starts a command line instead of the auto-baud:
  // a line end completes that line, which such a ROM answers with a return
  // code, and "A 1" then puts its echo in the known state (on). Call after
  // ispSync failed. Returns tErrNone when the ROM is in command mode (echo
  // on); tErrNotReady when nothing answered; tErrIO when something answered
  // but not as a ROM in command mode.
  tErr resumeCommandMode();
  // "A 0|1": switches the ROM's echo; on success stores `on`. tErrParam when
  // the ROM refuses.
  tErr SetEcho(u8 on);
  // "U 23130": unlocks flash commands. tErrParam when refused.
  tErr Unlock();
  // "P s e" / "E s e": prepare or erase sectors start..end. tErrParam without
  // sending when start > end, or when the ROM refuses.
  tErr Prepare(u32 startSector, u32 endSector);
  tErr Erase(u32 startSector, u32 endSector);
  // "C flash ram count": copies RAM to flash. tErrParam without sending unless
  // flashAddress is 256-aligned and count is 256, 512, 1024 or 4096.
  tErr Copy(u32 flashAddress, u32 ramAddress, u32 count);
  // "G address T": starts code in Thumb mode; no reply is read. Returns the
  // send result.
  tErr GoToAddress(u32 address);
  // "N": reads the four identification words into partUid. Returns tErrNone,
  // a send error, or tErrIO when the return code is not 0 or a word line is
  // missing or not a number (partUid is then left unchanged).
  tErr ReadPartUID();
  // "W ram count" and the UU-encoded data of `count` bytes (a nonzero multiple
  // of 4, else tErrParam and nothing sent), checksummed every 20 lines.
  // Returns tErrNone, tErrParam when the command is refused, tErrTimeout after
  // a third "RESEND", tErrIO on any other checksum reply (none included).
  tErr Write(u32 ramAddress, u32 count, const u8* data);

  // Pure helpers of the protocol; callable from any thread.
  // The smallest copy size (256, 512, 1024, 4096) >= n; n itself above 4096.
  static u32 CopyLength(u32 n);
  // The flash sector holding `address` (0..29), 30 outside the flash.
  static u32 SectorOf(u32 address);
  // The return-code name of the numeric reply text (never null).
  static const char* ErrorName(const char* replyText);
  // 32-bit wrap-around sum of n bytes.
  static u32 ispChecksum(const u8* data, u32 n);
  // The baud-table index for a requested rate, and the table's rate at an index.
  static u32 BaudIndex(u32 baud);
  static u32 BaudRate(u32 index);
  // True when Copy accepts this flash address and count.
  static bool CopyArgsValid(u32 flashAddress, u32 count);
  // One UU-encoded data line (length character and groups, no line end) of
  // 1..45 bytes.
  static std::string EncodeLine(const u8* data, u32 n);
  // True when the return-code line (count bytes in `line`, CR LF included if
  // received) holds the whole number 0; with echo the code is the last field.
  static bool ReturnCodeIsSuccess(const char* line, u32 count, bool echo);

  // Line I/O of the commands (public so tests can drive them).
  tErr Test_Serial_Send(const char* text, u8 checkEcho);
  tErr SendCommand(const char* text);
  tErr GetEcho(const char* expected, u32 n, u32* count);
  // Reads one reply line of at most max - 1 bytes into buf and terminates it.
  tErr GetLine(char* buf, u32 max, u32* count, u32 timeoutMs);
  // Reads a reply of known text (at most expectedLength bytes, and never more
  // than the text holds or buf can take with its terminator) into buf
  // (size >= 1) and terminates it. Leading CR, LF and NUL bytes are skipped.
  tErr Response(char* buf, u32 size, u32* count, const char* expected, u32 expectedLength);

  void setTimings(const Timings& timings) { timings_ = timings; }
  const Timings& timings() const { return timings_; }
  u8 echo() const { return echo_; }
  u32 baud() const { return baud_; }
  const u32* partUid() const { return partUid_; }
  bool isOpen() const { return stream_ != nullptr; }
  // Bytes written to and read from the port since it was opened.
  u64 bytesSent() const { return sent_; }
  u64 bytesReceived() const { return received_; }

 private:
  // Milliseconds that `chars` characters take on the line at the open rate
  // (10 bits a character), rounded up.
  u32 LineTimeMs(u32 chars) const;
  // Reads one byte, waiting until `budgetMs` has passed since `startTicks`.
  // Returns tErrNone with the byte, else the last read's status.
  tErr readByte(u8* byte, u32 startTicks, u32 budgetMs, u32 logMask);
  // Logs and writes `length` bytes of `text` (with `spellLineEnds`, CR and LF
  // are logged as \r and \n). Returns the write's status, tErrIO when closed.
  tErr writeText(const char* text, size_t length, bool spellLineEnds);
  // Sends `text` and reads its return-code line. Returns tErrNone, the send
  // error, or `refused` when the code is not 0; `logName` logs the code's name.
  tErr commandWithReturnCode(const char* text, bool logName, tErr refused = tErrParam);

  static constexpr u32 kWaitSliceMs = 20;
  static constexpr u32 kMaxStaleBytes = 4096;  // dropped at most when the port opens

  tStream* stream_ = nullptr;
  bool canWait_ = true;   // the stream accepts tStream_SetReadTimeout
  u32 readWaitMs_ = 0;    // the read wait last set on the stream
  u8 echo_ = 1;
  u32 baud_ = 0;
  u32 partUid_[4] = {0, 0, 0, 0};
  u64 sent_ = 0;
  u64 received_ = 0;
  Timings timings_;
};

#endif
