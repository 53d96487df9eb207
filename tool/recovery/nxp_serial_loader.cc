/*
 * Talks to the LPC ISP boot ROM over a tStream serial port. Open picks a table rate and drains
 * stale input; ispSync or resumeCommandMode bring the ROM into command mode; the command methods
 * then send text lines and read numeric return codes. All reading goes through readByte, which
 * enforces a deadline from a start tick and counts received bytes. GetEcho, GetLine and Response
 * build echo checks, CR LF lines and fixed-text replies on top of it. State shared across calls is
 * the stream, the cached read timeout, echo_, baud_ (the base of every line-time budget) and the
 * byte counters.
 */
#include "tool/recovery/nxp_serial_loader.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "gridvault/tTime.h"
#include "tool/debug_log.h"
#include "tool/number_parse.h"

namespace {

// The index into this table is what tStream_CreateSerial receives; BaudIndex maps a requested rate
// onto it.
constexpr u32 kBaudTable[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Indexed by the ROM's numeric return code 0..19; entry 20 is the fallback for anything out of
// range or null.
constexpr const char* kErrorNames[21] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// 16 sectors of 4 KiB, then 14 of 32 KiB: 512 KiB in all.
constexpr u32 kSmallSectors = 16;
// The small sectors end at 0x10000; 14 large sectors of 0x8000 then reach 0x10000 + 0x70000 =
// 0x80000, the flash end.
constexpr u32 kSmallSectorEnd = kSmallSectors * 0x1000u;
constexpr u32 kFlashEnd = 0x80000u;
constexpr u32 kSectorCount = 30;
constexpr char kLineEnd[] = "\r\n";
constexpr size_t kLogChunk = 1900;

// Printable ASCII only, 0x20 through 0x7E.
bool IsPrintable(u8 c) { return c >= 0x20 && c < 0x7F; }

// Writes a long log text in pieces that fit the debug log's buffer.
void LogText(u32 mask, const std::string& text) {
  // The last piece is whatever remains, so a 2000-character text goes out as 1900 and then 100.
  for (size_t at = 0; at < text.size(); at += kLogChunk) {
    debugLog(mask, "%s", text.substr(at, kLogChunk).c_str());
  }
}

std::string HexBytes(const u8* data, size_t n) {
  std::string out;
  char item[8];
  for (size_t i = 0; i < n; ++i) {
    // Two hex digits per byte, separated by single spaces with none trailing, e.g. "0D 0A".
    snprintf(item, sizeof item, "%s%02X", i == 0 ? "" : " ", data[i]);
    out += item;
  }
  return out;
}

// Printable form of the bytes; with `spell`, CR and LF become \r and \n.
std::string Printable(const u8* data, size_t n, bool spell) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const u8 c = data[i];
    if (spell && c == '\r') {
      out += "\\r";
    } else if (spell && c == '\n') {
      out += "\\n";
    } else {
      // Any other byte outside printable ASCII becomes a space, and so do CR and LF when spell is
      // false.
      out += IsPrintable(c) ? static_cast<char>(c) : ' ';
    }
  }
  return out;
}

const u8* Bytes(const char* text) { return reinterpret_cast<const u8*>(text); }

// Unsigned subtraction, so the difference stays correct even when the millisecond tick count wraps
// between start and now.
u32 Elapsed(u32 startTicks) { return tTime_GetMSTicks() - startTicks; }

// The text of a reply line without its line end.
std::string_view Trimmed(const char* line, u32 count) {
  std::string_view view(line, count);
  while (!view.empty() && (view.back() == '\n' || view.back() == '\r')) view.remove_suffix(1);
  return view;
}

}  // namespace

NXPSerialLoader::NXPSerialLoader() = default;

NXPSerialLoader::~NXPSerialLoader() { Close(); }

tErr NXPSerialLoader::Close() {
  if (stream_ == nullptr) return tErrNone;
  return tStream_Destroy(&stream_);
}

u32 NXPSerialLoader::BaudIndex(u32 baud) {
  for (u32 i = 0; i < std::size(kBaudTable); ++i) {
    // Picks the first table rate at or above the request: 100000 gives index 6 (115200), and 0
    // gives index 0 (2400).
    if (kBaudTable[i] >= baud) return i;
  }
  return 2;  // a rate above the table selects 9600
}

u32 NXPSerialLoader::BaudRate(u32 index) {
  // 0 marks an index outside the table.
  return index < std::size(kBaudTable) ? kBaudTable[index] : 0;
}

tErr NXPSerialLoader::Open(const char* portName, u32 baud) {
  // Closing first means a reopen does not leave the previous stream behind.
  Close();
  const u32 index = BaudIndex(baud);
  // baud_ holds the table rate actually used, not the requested one; Response and LineTimeMs base
  // their budgets on it.
  baud_ = kBaudTable[index];
  debugLog(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n",
           portName ? portName : "", static_cast<int>(index), static_cast<int>(baud_));
  tErr err = tStream_CreateSerial(portName, index, 0, 0, 0, &stream_);
  // The wait cache and the byte counters start over with each stream.
  canWait_ = true;
  readWaitMs_ = 0;
  sent_ = 0;
  received_ = 0;
  if (err != tErrNone) {
    stream_ = nullptr;
    debugLog(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portName ? portName : "",
             tError_GetErrorText(err));
    return err;
  }
  // Bytes that were waiting in the port before it was opened (an answer an
  // earlier run left unread) are no answer to this run's commands.
  if (tStream_SetReadTimeout(stream_, 0) != tErrNone) canWait_ = false;
  u8 stale[64];
  u32 dropped = 0;
  // Drains in batches of 64 and stops at the first batch that is not full. For example, 100
  // waiting bytes give 64 and then 36, so 100 are dropped. A port that keeps sending is left after
  // kMaxStaleBytes.
  for (u32 n = 0; n < kMaxStaleBytes; n += sizeof stale) {
    u32 got = 0;
    // With the read timeout at 0, each read returns at once, and the first failure means the port
    // is empty.
    for (; got < sizeof stale && tStream_Read(stream_, stale + got, 1) == tErrNone; ++got) {
    }
    dropped += got;
    if (got < sizeof stale) break;
  }
  if (dropped > 0) debugLog(DEBUG_NXPSerial, "Dropped %u bytes waiting in the port\n", dropped);
  return tErrNone;
}

tErr NXPSerialLoader::readByte(u8* byte, u32 startTicks, u32 budgetMs, u32 logMask) {
  for (;;) {
    if (stream_ == nullptr) return tErrIO;
    const u32 elapsed = Elapsed(startTicks);
    // left is clamped to 0 once the deadline has passed, so the slice is never a wrapped-around
    // huge value.
    const u32 left = elapsed >= budgetMs ? 0 : budgetMs - elapsed;
    // Let the stream wait in the kernel for the next byte, in short slices so
    // the deadline is kept; a stream that cannot wait is polled each 1 ms.
    const u32 slice = left < kWaitSliceMs ? left : kWaitSliceMs;
    // The stream's timeout is set only when the slice changes. A single failure turns waiting off
    // for the rest of this stream.
    if (canWait_ && slice != readWaitMs_) {
      if (tStream_SetReadTimeout(stream_, slice) == tErrNone) {
        readWaitMs_ = slice;
      } else {
        canWait_ = false;
      }
    }
    const tErr err = tStream_Read(stream_, byte, 1);
    if (err == tErrNone) ++received_;
    // Only "nothing yet" is worth waiting for; a dead port ends the wait.
    if (err != tErrNotReady) return err;
    // The deadline is checked after the read, so even a zero budget gets one read attempt.
    if (Elapsed(startTicks) >= budgetMs) return err;
    debugLog(logMask, ".");
    // Without a kernel wait the loop would spin, so it sleeps 1 ms between polls.
    if (!canWait_ || readWaitMs_ == 0) tTime_MSSleep(1);
  }
}

tErr NXPSerialLoader::writeText(const char* text, size_t length, bool spellLineEnds) {
  // The dump is built only when the channel is on. sent_ below counts only bytes whose write
  // succeeded.
  if (debugEnabled(DEBUG_NXPSerial_SR)) {
    LogText(DEBUG_NXPSerial_SR, "Sending:[" + HexBytes(Bytes(text), length) + "] [" +
                                    Printable(Bytes(text), length, spellLineEnds) + "]\n");
  }
  if (stream_ == nullptr) return tErrIO;
  const tErr err = tStream_Write(stream_, Bytes(text), static_cast<u32>(length));
  if (err == tErrNone) sent_ += length;
  if (err != tErrNone) {
    debugLog(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", tError_GetErrorText(err));
  }
  return err;
}

tErr NXPSerialLoader::Test_Serial_Send(const char* text, u8 checkEcho) {
  const size_t length = strlen(text);
  const tErr err = writeText(text, length, true);
  // Echo is checked for all but the last byte of the text. The echo result is discarded, and the
  // write status is returned.
  if (stream_ != nullptr && checkEcho && length > 0) {
    u32 n = 0;
    GetEcho(text, static_cast<u32>(length - 1), &n);
  }
  return err;
}

tErr NXPSerialLoader::SendCommand(const char* text) {
  const size_t length = strlen(text);
  const tErr err = writeText(text, length, false);
  if (stream_ == nullptr) return err;
  // A bad echo is only logged and does not change the returned status.
  if (echo_ && length > 0) {
    u32 n = 0;
    GetEcho(text, static_cast<u32>(length - 1), &n);
    if (n != length - 1) {
      debugLog(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(n),
               static_cast<int>(length));
    }
  }
  if (err != tErrNone) {
    debugLog(DEBUG_NXPSerial, "Error Write Serial [%s]\n", tError_GetErrorText(err));
  }
  return err;
}

tErr NXPSerialLoader::GetEcho(const char* expected, u32 n, u32* count) {
  if (debugEnabled(DEBUG_NXPSerial_E)) {
    LogText(DEBUG_NXPSerial_E, "GetEcho([" + HexBytes(Bytes(expected), n) + "] " +
                                   std::to_string(n) + ", ...)\n");
    debugLog(DEBUG_NXPSerial_E, "recv Echo:[");
  }
  *count = 0;
  tErr err = tErrNone;
  const u32 start = tTime_GetMSTicks();
  // Bytes must come back in order. A byte that does not match is skipped without resetting the
  // count, and the whole echo shares one echoMs deadline that starts at the call.
  while (*count < n) {
    u8 b = 0;
    err = readByte(&b, start, timings_.echoMs, DEBUG_NXPSerial_E);
    if (err != tErrNone) break;
    const u8 want = static_cast<u8>(expected[*count]);
    if (b == want) {
      debugLog(DEBUG_NXPSerial_E, " %02X", b);
      ++*count;
    } else {
      debugLog(DEBUG_NXPSerial_E, " %.2X!=%.2X", b, want);
      // Stray bytes cost nothing but time: the deadline still ends a babbling line.
      if (Elapsed(start) >= timings_.echoMs) {
        err = tErrNotReady;
        break;
      }
    }
  }
  debugLog(DEBUG_NXPSerial_E, "]\n");
  return err;
}

tErr NXPSerialLoader::GetLine(char* buf, u32 max, u32* count, u32 timeoutMs) {
  *count = 0;
  if (max == 0) return tErrParam;
  u32 matched = 0;
  tErr err = tErrNone;
  const u32 start = tTime_GetMSTicks();
  // One byte of buf is kept for the terminating zero.
  while (matched < 2 && *count + 1 < max) {
    u8 b = 0;
    err = readByte(&b, start, timeoutMs, DEBUG_NXPSerial_E);
    if (err != tErrNone) break;
    // A lone LF at the start, left over from the previous line's end, is dropped, but it does not
    // extend the deadline.
    if (b == '\n' && *count == 0) {
      debugLog(DEBUG_NXPSerial_E, ",");
      if (Elapsed(start) >= timeoutMs) {
        err = tErrNotReady;
        break;
      }
      continue;
    }
    buf[(*count)++] = static_cast<char>(b);
    matched = (b == static_cast<u8>(kLineEnd[matched])) ? matched + 1 : 0;
  }
  // count never exceeds max - 1 here, so the terminator always fits.
  buf[*count] = 0;
  if (debugEnabled(DEBUG_NXPSerial_SR)) {
    LogText(DEBUG_NXPSerial_SR, "GetLine() Received: [" + HexBytes(Bytes(buf), *count) + "] [" +
                                    Printable(Bytes(buf), *count, false) + "] " +
                                    std::to_string(*count) + (matched == 2 ? " term" : " non-term") +
                                    " [" + tError_GetErrorText(err) + "]\n");
  }
  return err;
}

tErr NXPSerialLoader::Response(char* buf, u32 size, u32* count, const char* expected,
                               u32 expectedLength) {
  *count = 0;
  if (size == 0) return tErrParam;
  // The expected text bounds the reply: never compare past its end.
  u32 limit = size - 1;
  if (expected != nullptr) {
    const size_t known = strlen(expected);
    limit = expectedLength < known ? expectedLength : static_cast<u32>(known);
    if (limit > size - 1) limit = size - 1;
  }
  const u32 rate = baud_ != 0 ? baud_ : kBaudTable[0];
  // Transfer time of the reply (9 bit times a byte) plus the ROM's turnaround.
  const u32 transferMs = (expectedLength + 2) * 9000 / rate + 21;
  debugLog(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
           static_cast<int>(expectedLength), static_cast<int>(rate), static_cast<int>(transferMs));
  const u32 budget = transferMs + timings_.responseMs;
  const u32 start = tTime_GetMSTicks();
  u32 matched = 0;
  tErr err = tErrNone;
  while (*count < limit && matched < 2) {
    u8 b = 0;
    err = readByte(&b, start, budget, DEBUG_NXPSerial_E);
    if (err != tErrNone) break;
    // Skipped bytes are not stored. A byte that differs from the expected text is still stored and
    // only logged, so the caller must compare the result itself.
    if (*count == 0 && b == '\n') {
      debugLog(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
    } else if (*count == 0 && b == '\r') {
      debugLog(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
    } else if (b == 0 && *count < 3) {
      debugLog(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
    } else {
      if (expected != nullptr && b != static_cast<u8>(expected[*count])) {
        const u8 want = static_cast<u8>(expected[*count]);
        debugLog(DEBUG_NXPSerial_E,
                 "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c "
                 "[%02X]]\n",
                 static_cast<int>(*count), b, IsPrintable(b) ? b : ' ',
                 IsPrintable(want) ? want : ' ', want);
      }
      buf[(*count)++] = static_cast<char>(b);
      matched = (b == static_cast<u8>(kLineEnd[matched])) ? matched + 1 : 0;
      continue;
    }
    // A dropped byte: a line of nothing but these still ends at the deadline.
    if (Elapsed(start) >= budget) {
      err = tErrNotReady;
      break;
    }
  }
  buf[*count] = 0;
  if (debugEnabled(DEBUG_NXPSerial_SR)) {
    LogText(DEBUG_NXPSerial_SR, "Response: [" + HexBytes(Bytes(buf), *count) + "] [" +
                                    Printable(Bytes(buf), *count, true) + "]\n");
  }
  return err;
}

tErr NXPSerialLoader::ispSync() {
  static const char kSync[] = "Synchronized\r\n";
  char buf[1024];
  u32 n = 0;
  // "?" starts the ROM's auto-baud detection; it is sent without an echo check because nothing is
  // echoed before synchronisation.
  Test_Serial_Send("?", 0);
  tErr err = Response(buf, sizeof buf, &n, kSync, 14);
  if (err != tErrNone) {
    debugLog(DEBUG_NXPSerial,
             "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             kSync, buf);
    return err;
  }
  if (n < 14 || memcmp(buf, kSync, 14) != 0) {
    debugLog(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", kSync);
    return tErrIO;
  }
  // The ROM echoes the sync text back. Reading only 13 bytes of it leaves the final LF, which the
  // "OK" Response then skips as a leading LF.
  Test_Serial_Send(kSync, 0);
  Response(buf, sizeof buf, &n, kSync, 13);

  // Clearing buf makes a failure log show only the new reply and none of the echo.
  memset(buf, 0, sizeof buf);
  n = 0;
  err = Response(buf, sizeof buf, &n, "OK\r\n", 4);
  if (err != tErrNone || n < 2 || strncmp(buf, "OK", 2) != 0) {
    debugLog(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buf, "OK\r\n");
    return err != tErrNone ? err : tErrIO;
  }

  char crystal[32];
  // kCrystalKHz rounds 14745.6 up to 14746, so "14746\r\n" is sent, and its echo is read without
  // the last byte.
  snprintf(crystal, sizeof crystal, "%d\r\n", kCrystalKHz);
  Test_Serial_Send(crystal, 0);
  Response(buf, sizeof buf, &n, crystal, static_cast<u32>(strlen(crystal) - 1));

  err = Response(buf, sizeof buf, &n, "OK\r\n", 4);
  if (err != tErrNone) return err;
  if (n < 2 || strncmp(buf, "OK", 2) != 0) {
    debugLog(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buf, "OK\r\n");
    return tErrIO;
  }
  return tErrNone;
}

tErr NXPSerialLoader::resumeCommandMode() {
  char line[256];
  u32 n = 0;
  // This snapshot tells silence (tErrNotReady) apart from bytes that did not form a return code
  // (tErrIO).
  const u64 before = received_;
  tErr err = writeText("\r\n", 2, true);
  if (err != tErrNone) return err;
  // The line "?" is no command: the ROM answers it with a return code (after
  // its echo, "?", when echo is on). A few lines at most.
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) {
    // Each line may take responseMs plus the time of 8 characters on the line, which is 1 ms at
    // 115200.
    err = GetLine(line, sizeof line, &n, timings_.responseMs + LineTimeMs(8));
    if (err != tErrNone) break;
    const std::string_view text = Trimmed(line, n);
    // The echoed "?" is not a number, so with echo on the loop moves to the next line for the
    // code.
    answered = !text.empty() && parseU32(text, NumberBase::Decimal).has_value();
  }
  if (!answered) {
    debugLog(DEBUG_NXPSerial, "No return code after the line end: no ROM in command mode\n");
    return received_ == before ? tErrNotReady : tErrIO;
  }
  debugLog(DEBUG_NXPSerial, "The ROM is in command mode already\n");
  err = writeText("A 1\r\n", 5, true);
  if (err != tErrNone) return err;
  // With echo on the command's echo comes first; with echo off only the code.
  for (int i = 0; i < 3; ++i) {
    err = GetLine(line, sizeof line, &n, timings_.replyMs);
    if (err != tErrNone) break;
    // Judged without echo: the echo line "A 1" is not a bare 0, so the loop keeps reading until
    // the code line arrives.
    if (ReturnCodeIsSuccess(line, n, false)) {
      echo_ = 1;
      return tErrNone;
    }
  }
  debugLog(DEBUG_NXPSerial, "The ROM in command mode did not take \"A 1\"\n");
  return tErrIO;
}

bool NXPSerialLoader::ReturnCodeIsSuccess(const char* line, u32 count, bool echo) {
  std::string_view text = Trimmed(line, count);
  if (echo) {
    // A leftover of the echo may precede the code on the same line.
    const size_t space = text.find_last_of(" \r\n");
    // Keeps only what follows the last space, CR or LF; for example "5 0" becomes "0", which is
    // success.
    if (space != std::string_view::npos) text.remove_prefix(space + 1);
  }
  const std::optional<u32> code = parseU32(text, NumberBase::Decimal);
  return code.has_value() && *code == 0;
}

tErr NXPSerialLoader::commandWithReturnCode(const char* text, bool logName, tErr refused) {
  const tErr err = SendCommand(text);
  if (err != tErrNone) {
    debugLog(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, tError_GetErrorText(err));
    return err;
  }
  char line[1024];
  u32 n = 0;
  // The read status is ignored: a timeout leaves an empty line, which fails the check and yields
  // `refused`.
  GetLine(line, sizeof line, &n, timings_.replyMs);
  if (!ReturnCodeIsSuccess(line, n, echo_ != 0)) {
    if (logName) debugLog(DEBUG_NXPSerial, "Error response ==>[%s]\n", ErrorName(line));
    return refused;
  }
  return tErrNone;
}

tErr NXPSerialLoader::SetEcho(u8 on) {
  debugLog(DEBUG_NXPSerial, "Setting device echo %d\n", on);
  char text[32];
  snprintf(text, sizeof text, "A %d\r\n", on);
  const tErr err = commandWithReturnCode(text, false);
  // echo_ changes only after success, so the reply to this very command is judged by the old echo
  // setting.
  if (err == tErrNone) echo_ = on;
  return err;
}

tErr NXPSerialLoader::Unlock() { return commandWithReturnCode("U 23130\r\n", false); }

tErr NXPSerialLoader::Prepare(u32 startSector, u32 endSector) {
  // Range order is checked before anything is sent.
  if (startSector > endSector) return tErrParam;
  char text[64];
  snprintf(text, sizeof text, "P %u %u\r\n", startSector, endSector);
  return commandWithReturnCode(text, true);
}

tErr NXPSerialLoader::Erase(u32 startSector, u32 endSector) {
  if (startSector > endSector) return tErrParam;
  char text[64];
  snprintf(text, sizeof text, "E %u %u\r\n", startSector, endSector);
  return commandWithReturnCode(text, true);
}

bool NXPSerialLoader::CopyArgsValid(u32 flashAddress, u32 count) {
  // The address must be a multiple of 256, e.g. 0x1100 with 512 is accepted, while 0x1180 is
  // rejected.
  return (flashAddress & 0xFF) == 0 &&
         (count == 256 || count == 512 || count == 1024 || count == 4096);
}

tErr NXPSerialLoader::Copy(u32 flashAddress, u32 ramAddress, u32 count) {
  if (!CopyArgsValid(flashAddress, count)) return tErrParam;
  char text[80];
  snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return commandWithReturnCode(text, true);
}

tErr NXPSerialLoader::GoToAddress(u32 address) {
  char text[48];
  snprintf(text, sizeof text, "G %u T\r\n", address);
  // Only the send status is returned; nothing is read afterwards.
  return SendCommand(text);
}

tErr NXPSerialLoader::ReadPartUID() {
  // A refused "N" is reported as tErrIO rather than the default tErrParam.
  const tErr err = commandWithReturnCode("N\r\n", true, tErrIO);
  if (err != tErrNone) return err;
  // All four lines are read even after a bad one, so none is left to be
  // taken for the next command's reply.
  u32 words[4];
  bool valid = true;
  for (u32& word : words) {
    char text[32];
    u32 count = 0;
    // The read status is ignored: a missing line leaves empty text, which fails to parse and marks
    // the reply invalid.
    GetLine(text, sizeof text, &count, timings_.wordMs);
    const std::optional<u32> value = parseU32(Trimmed(text, count), NumberBase::Auto);
    if (!value) {
      debugLog(DEBUG_NXPSerial, "Error part id word [%s]\n", Printable(Bytes(text), count, true).c_str());
      valid = false;
      continue;
    }
    word = *value;
  }
  if (!valid) return tErrIO;
  // partUid_ changes only when all four words parsed.
  memcpy(partUid_, words, sizeof words);
  return tErrNone;
}

std::string NXPSerialLoader::EncodeLine(const u8* data, u32 n) {
  std::string line;
  // Six-bit values are written as v + 32, except that 0 becomes 0x60 instead of a space. The first
  // character is the byte count, e.g. 45 gives 'M'.
  auto put = [&line](u32 v) { line += static_cast<char>(v == 0 ? 0x60 : v + 32); };
  line += static_cast<char>(n + 32);
  for (u32 i = 0; i < n; i += 3) {
    const u32 b0 = data[i];
    const u32 b1 = i + 1 < n ? data[i + 1] : 0;
    // A short last group is padded with zero bytes, so a line has 1 + 4 * ceil(n / 3) characters,
    // e.g. 61 for 45 bytes. For "Cat", the group 0x436174 splits into 16, 54, 5 and 52, giving
    // "0V%T".
    const u32 b2 = i + 2 < n ? data[i + 2] : 0;
    const u32 group = (b0 << 16) | (b1 << 8) | b2;
    put((group >> 18) & 0x3F);
    put((group >> 12) & 0x3F);
    put((group >> 6) & 0x3F);
    put(group & 0x3F);
  }
  return line;
}

tErr NXPSerialLoader::Write(u32 ramAddress, u32 count, const u8* data) {
  if (count == 0 || count % 4 != 0 || data == nullptr) return tErrParam;
  char text[80];
  snprintf(text, sizeof text, "W %u %u\r\n", ramAddress, count);
  tErr err = SendCommand(text);
  if (err != tErrNone) {
    debugLog(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", text,
             tError_GetErrorText(err));
    return err;
  }
  char buf[1024];
  u32 n = 0;
  // Only the return code matters; an empty line after a timeout fails the check.
  GetLine(buf, sizeof buf, &n, timings_.replyMs);
  if (!ReturnCodeIsSuccess(buf, n, echo_ != 0)) {
    debugLog(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", ErrorName(buf));
    return tErrParam;
  }

  // acked is the number of bytes the ROM confirmed with "OK"; a RESEND rewinds sent to it. retries
  // starts at 3 and drops by one for each RESEND, so the third RESEND ends the write with
  // tErrTimeout.
  u32 sent = 0, acked = 0, lines = 0, retries = kWriteRetries;
  u32 blockChars = 0;  // characters sent since the last checksum reply
  err = tErrNone;
  while (err == tErrNone && sent < count) {
    const u32 chunk = count - sent < kLineBytes ? count - sent : kLineBytes;
    const std::string line = EncodeLine(data + sent, chunk);
    Test_Serial_Send(line.c_str(), echo_);
    Test_Serial_Send(kLineEnd, echo_);
    blockChars += static_cast<u32>(line.size()) + 2;
    sent += chunk;
    lines += 1;
    // A checksum goes out after 20 lines or at the end of the data. For 2000 bytes the blocks are
    // 900, 900 and 200 bytes, the last being 5 lines.
    if (lines < kLinesPerChecksum && sent < count) continue;

    // The sum covers exactly the bytes sent since the last "OK", so after a rewind it is taken
    // again over the same block.
    const u32 sum = ispChecksum(data + acked, sent - acked);
    debugLog(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", sum, static_cast<int>(sum));
    char checksum[32];
    snprintf(checksum, sizeof checksum, "%u\r\n", sum);
    Test_Serial_Send(checksum, echo_);
    blockChars += static_cast<u32>(strlen(checksum));
    // Without echo the lines only sit in the port's queue when the writes
    // return: the ROM's answer also waits for them to cross the line.
    const u32 start = tTime_GetMSTicks();
    // For a full block at 115200, 20 lines of 63 characters plus a 7-character checksum come to
    // 1267 characters: 110 ms beyond checksumMs.
    GetLine(buf, sizeof buf, &n, timings_.checksumMs + LineTimeMs(blockChars));
    blockChars = 0;
    debugLog(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
             static_cast<int>(Elapsed(start) + 1));
    // The reply must match exactly, CR LF included. A timeout leaves buf empty and falls through
    // to tErrIO.
    if (strcmp(buf, "OK\r\n") == 0) {
      acked = sent;
      debugLog(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
               static_cast<int>(sent), static_cast<int>(count), 100.0 * sent / count);
    } else if (strcmp(buf, "RESEND\r\n") == 0) {
      retries -= 1;
      if (retries > 0) {
        sent = acked;
      } else {
        err = tErrTimeout;
        debugLog(DEBUG_NXPSerial, "Write() exceeded retries\n");
      }
    } else {
      err = tErrIO;
      debugLog(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
               Printable(Bytes(buf), n, true).c_str());
    }
    // The line count restarts after every checksum, whether the block was accepted or resent.
    lines = 0;
  }
  return err;
}

u32 NXPSerialLoader::LineTimeMs(u32 chars) const {
  const u32 rate = baud_ != 0 ? baud_ : kBaudTable[0];
  // 10 bits per character, with ceiling division done in 64 bits so large blocks cannot overflow.
  // With baud 0 the rate falls back to 2400.
  return static_cast<u32>((static_cast<u64>(chars) * 10u * 1000u + rate - 1) / rate);
}

u32 NXPSerialLoader::CopyLength(u32 n) {
  for (u32 size : {256u, 512u, 1024u, 4096u}) {
    // For example, 300 gives 512 and 4096 gives 4096, while 5000 falls through and is returned as
    // is after the log.
    if (n <= size) return size;
  }
  debugLog(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
  return n;
}

u32 NXPSerialLoader::SectorOf(u32 address) {
  // For example, 0x1234 is sector 1, 0x12345 is 16 + 0x2345 / 0x8000 = 16, and 0x7FFFF is 16 + 13
  // = 29.
  if (address < kSmallSectorEnd) return address / 0x1000u;
  if (address < kFlashEnd) return kSmallSectors + (address - kSmallSectorEnd) / 0x8000u;
  return kSectorCount;
}

const char* NXPSerialLoader::ErrorName(const char* replyText) {
  if (replyText == nullptr) return kErrorNames[20];
  // Base 0 lets strtol read decimal as well as 0x-prefixed hex or 0-prefixed octal; only codes
  // 0..20 index the table directly.
  const long code = strtol(replyText, nullptr, 0);
  if (code < 0 || code > 20) return kErrorNames[20];
  return kErrorNames[code];
}

u32 NXPSerialLoader::ispChecksum(const u8* data, u32 n) {
  u32 sum = 0;
  // The sum wraps modulo 2^32, as u32 arithmetic does.
  for (u32 i = 0; i < n; ++i) sum += data[i];
  return sum;
}
