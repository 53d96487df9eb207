/*
 * Simulates an ISP boot ROM over a pseudo-terminal. PacedPty owns the master side, with optional
 * baud-rate pacing and a wake pipe for shutdown. IspSim's thread feeds each received byte to a
 * parser driven by phase_: it synchronizes, accepts a crystal line, then runs single-letter
 * commands against flash and RAM images, including uuencoded RAM writes checked per block. All
 * parser state and the test switches sit under mutex_, which is held while bytes are parsed but
 * released while replies are sent or a delayed erase reply waits. Tests inject faults and read
 * back flash, RAM, commands and counts.
 */
#include "tests/sim/lpc_isp_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "common/coding.h"

namespace gvsim {

// ---- PacedPty

PacedPty::~PacedPty() {
  // Descriptors below 0 were never opened and are skipped.
  for (int fd : {master_, slave_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool PacedPty::open(u32 baud) {
  char name[256] = {};
  // openpty writes the slave's path into name, which clients then open.
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
  // Raw mode on the slave so the client's bytes pass through unchanged, with no echo or line
  // editing.
  termios raw{};
  ::tcgetattr(slave_, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave_, TCSANOW, &raw);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // The wake pipe lets stop() break out of the polls in receive and send.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  path_ = name;
  // Ten bit times per byte: at 115200 baud, 10e9 / 115200 gives 86805 ns per byte. Baud 0 leaves
  // pacing off.
  if (baud != 0) byteTime_ = std::chrono::nanoseconds(10'000'000'000LL / baud);
  rxCursor_ = txCursor_ = Clock::now();
  return true;
}

bool PacedPty::receive(std::string* in, int timeoutMs) {
  pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  const Clock::time_point before = Clock::now();
  const int r = ::poll(fds, 2, timeoutMs);
  // Any wake event ends receive with false, even when data was also ready.
  if (fds[1].revents != 0) return false;
  // A time-out or poll error returns true with nothing appended.
  if (r <= 0 || !(fds[0].revents & POLLIN)) {
    // POLLHUP without data: no client holds the slave; keep waiting quietly.
    if (r > 0 && (fds[0].revents & POLLHUP)) ::usleep(1000);
    return true;
  }
  // Paced, take a few bytes at a time so their arrival can be spread out.
  char buf[4096];
  const size_t want = byteTime_.count() != 0 ? 64 : sizeof buf;
  const ssize_t n = ::read(master_, buf, want);
  if (n <= 0) return true;
  in->append(buf, static_cast<size_t>(n));
  if (byteTime_.count() != 0) {
    const Clock::time_point after = Clock::now();
    // Bytes that were waiting already count from where the line left off;
    // bytes that woke us count from now.
    const Clock::time_point base = (after - before) > std::chrono::milliseconds(1) ? after : rxCursor_;
    rxCursor_ = std::max(rxCursor_, base) + byteTime_ * n;
    std::this_thread::sleep_until(rxCursor_);
  }
  return true;
}

void PacedPty::send(const std::string& bytes) {
  size_t done = 0;
  const bool paced = byteTime_.count() != 0;
  // The cursor is never left behind now, so after an idle line a burst is still paced rather than
  // sent at once.
  if (paced) txCursor_ = std::max(txCursor_, Clock::now());
  while (done < bytes.size()) {
    // Paced sends go out 16 bytes at a time, each chunk sleeping until its own due time first.
    const size_t chunk = paced ? std::min<size_t>(16, bytes.size() - done) : bytes.size() - done;
    if (paced) {
      txCursor_ += byteTime_ * static_cast<long>(chunk);
      std::this_thread::sleep_until(txCursor_);
    }
    size_t sent = 0;
    while (sent < chunk) {
      const ssize_t n = ::write(master_, bytes.data() + done + sent, chunk - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Any other write error drops the rest of the bytes without a report.
      if (n < 0 && errno != EAGAIN) return;
      pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
      // Waits up to 500 ms for room; a time-out, a wake or no POLLOUT abandons the rest.
      if (::poll(fds, 2, 500) <= 0 || fds[1].revents != 0 || !(fds[0].revents & POLLOUT)) return;
    }
    done += chunk;
  }
}

void PacedPty::stop() {
  if (wake_[1] >= 0) {
    // The pipe is never read, so this byte keeps it readable: every later receive returns false.
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

namespace lpc {
namespace {

// Return codes of the ROM.
enum Code {
  kSuccess = 0,
  kInvalidCommand = 1,
  kSrcAddrError = 2,
  kDstAddrError = 3,
  kSrcAddrNotMapped = 4,
  kDstAddrNotMapped = 5,
  kCountError = 6,
  kInvalidSector = 7,
  kSectorNotPrepared = 9,
  kCompareError = 10,
  kParamError = 12,
  kAddrError = 13,
  kAddrNotMapped = 14,
  kCmdLocked = 15,
  kInvalidCode = 16,
};

// The ROM's reply format: the decimal code followed by CRLF.
std::string CodeLine(int code) { return std::to_string(code) + "\r\n"; }

// Splits a command line into its letter and decimal numbers; false when a
// field is not a number.
bool ParseFields(const std::string& line, std::string* letter, std::vector<std::string>* rest) {
  std::istringstream in(line);
  // Only an empty or all-blank line fails here; fields are checked as numbers later, by ToNumber.
  if (!(in >> *letter)) return false;
  std::string field;
  while (in >> field) rest->push_back(field);
  return true;
}

bool ToNumber(const std::string& text, u32* value) {
  // Digits only, at most 10 of them, so signs and spaces fail, and "4294967296" fails the range
  // check below.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<u32>(v);
  return true;
}

// Sectors 0-15 are 4 KiB each from address 0; from sector 16 on they are 32 KiB each from 0x10000,
// so sector 17 starts at 0x18000.
u32 SectorStart(u32 sector) { return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000; }
u32 SectorEnd(u32 sector) { return sector < 16 ? SectorStart(sector) + 0x1000 : SectorStart(sector) + 0x8000; }
u32 SectorFor(u32 address) {
  for (u32 s = 0; s < IspSim::kSectors; ++s) {
    if (address >= SectorStart(s) && address < SectorEnd(s)) return s;
  }
  // kSectors means no sector. It always lies past any prepared range, so sectorsPrepared rejects
  // it.
  return IspSim::kSectors;
}

// Decodes one UU line; false when its length does not match its count.
bool DecodeUU(const std::string& line, std::vector<u8>* out) {
  if (line.empty()) return false;
  // The first character gives the byte count as (char - 32) & 0x3F: '#' (35) means 3 bytes, and a
  // backtick (96) masks to 0.
  const u32 n = (static_cast<u8>(line[0]) - 32) & 0x3F;
  const size_t groups = (n + 2) / 3;
  // Each group of 4 characters carries 3 bytes: 45 bytes need 15 groups, so a 61-character line.
  if (line.size() != 1 + 4 * groups) return false;
  for (size_t g = 0; g < groups; ++g) {
    u32 v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 6) | ((static_cast<u8>(line[1 + 4 * g + k]) - 32) & 0x3F);
    const u8 bytes[3] = {static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
    for (int k = 0; k < 3 && out->size() < n; ++k) out->push_back(bytes[k]);
    if (out->size() >= n && g + 1 < groups) return false;
  }
  return out->size() == n;
}

}  // namespace

void SetVectorChecksum(std::vector<u8>* image) {
  u32 sum = 0;
  // Word 7 is set so that the first eight little-endian words sum to 0 mod 2^32; the image must
  // hold at least 32 bytes.
  for (int i = 0; i < 7; ++i) sum += gv::LoadLE32(&(*image)[4 * i]);
  gv::StoreLE32(&(*image)[28], 0u - sum);
}

IspSim::IspSim(const IspSimConfig& config)
    : config_(config), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {}

IspSim::~IspSim() {
  // stop() comes before the join so that the blocked receive returns false and run() ends.
  pty_.stop();
  if (thread_.joinable()) thread_.join();
}

bool IspSim::start() {
  // A second start does nothing and reports success.
  if (started_) return true;
  if (!pty_.open(config_.baud)) return false;
  started_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void IspSim::run() {
  // A fixed seed gives the same babble on every run.
  std::mt19937 random(7);
  for (;;) {
    bool babble;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      babble = babble_;
    }
    std::string in;
    // The short poll while babbling keeps junk flowing; false from receive means stop() was
    // called, and the thread ends.
    if (!pty_.receive(&in, babble ? 1 : 20)) return;
    if (!in.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recording stops at 8 MiB.
      if (received_.size() < (8u << 20)) received_ += in;
    }
    if (babble) {
      std::string junk(64, ' ');
      // Printable characters from '!' to 'z'.
      for (char& c : junk) c = static_cast<char>('!' + random() % 90);
      pty_.send(junk);
      continue;
    }
    size_t at = 0;
    while (at < in.size()) {
      std::string out, late;
      u32 delay = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // While silent, the rest of the input goes unparsed and unanswered, though it is still
        // recorded in received_.
        if (silent_) break;
        // Parsing stops at the first delayed reply, so bytes after it are handled only after the
        // delay, keeping replies in order.
        while (at < in.size() && delay == 0) {
          onByte(static_cast<u8>(in[at++]), &out);
          if (!delayedReply_.empty()) {
            // A slow erase: what came before goes out now, the reply later.
            late.swap(delayedReply_);
            delay = eraseDelayMs_;
          }
        }
      }
      // Replies are sent without the lock, so tests can still query state while a paced send
      // sleeps.
      if (!out.empty()) pty_.send(out);
      if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (!late.empty()) pty_.send(late);
    }
  }
}

void IspSim::onByte(u8 b, std::string* out) {
  // After G every byte is ignored.
  if (phase_ == Phase::Running) return;
  if (phase_ == Phase::AwaitQuestion) {
    // Anything before the first '?' is thrown away.
    if (b == '?') {
      *out += "Synchronized\r\n";
      phase_ = Phase::AwaitSyncLine;
      line_.clear();
    }
    return;
  }
  // A repeated '?' is answered again without changing phase.
  if (phase_ == Phase::AwaitSyncLine && b == '?' && line_.empty()) {
    *out += "Synchronized\r\n";  // the host asked again
    return;
  }
  // Once echo is on, every byte is echoed, CR and LF included.
  if (echo_) *out += static_cast<char>(b);
  if (b == '\n') {
    std::string line = line_;
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line, out);
    return;
  }
  // A line stops growing at 4096 bytes; the excess is dropped.
  if (line_.size() < 4096) line_ += static_cast<char>(b);
}

void IspSim::onLine(const std::string& line, std::string* out) {
  switch (phase_) {
    case Phase::AwaitSyncLine:
      if (line == "Synchronized") {
        *out += "OK\r\n";
        phase_ = Phase::AwaitCrystal;
      } else {
        // A wrong sync line sends the parser back to waiting for '?'.
        phase_ = Phase::AwaitQuestion;
      }
      return;
    case Phase::AwaitCrystal: {
      u32 khz = 0;
      // A crystal line that is not a number gets no reply and leaves the phase unchanged.
      if (ToNumber(line, &khz)) {
        *out += "OK\r\n";
        phase_ = Phase::Command;
      }
      return;
    }
    case Phase::Command:
      if (line.empty()) return;
      // Recorded before any check, so commands() also lists rejected commands.
      commands_.push_back(line);
      onCommand(line, out);
      return;
    case Phase::Data:
      onDataLine(line);
      return;
    case Phase::Checksum:
      onChecksum(line, out);
      return;
    default:
      return;
  }
}

bool IspSim::sectorsPrepared(u32 first, u32 last) const {
  return prepared_ && prepared_->first <= first && last <= prepared_->second;
}

void IspSim::onCommand(const std::string& line, std::string* out) {
  std::string letter;
  std::vector<std::string> args;
  if (!ParseFields(line, &letter, &args) || letter.size() != 1) {
    *out += CodeLine(kInvalidCommand);
    return;
  }
  const char cmd = letter[0];
  auto failure = failures_.find(cmd);
  // A forced failure code wins over a forced reply, and both come before any argument checks; a
  // failed J answers only the code.
  if (failure != failures_.end()) {
    *out += CodeLine(failure->second);
    return;
  }
  auto reply = replies_.find(cmd);
  if (reply != replies_.end()) {
    *out += reply->second;
    return;
  }
  std::vector<u32> n;
  for (const std::string& a : args) {
    u32 v = 0;
    if (!ToNumber(a, &v)) {
      // Only the last field of G may be non-numeric; it is dropped from n.
      if (!(cmd == 'G' && &a == &args.back())) {
        *out += CodeLine(kParamError);
        return;
      }
      continue;
    }
    n.push_back(v);
  }
  auto needArgs = [&](size_t count) {
    if (n.size() == count) return true;
    *out += CodeLine(kParamError);
    return false;
  };
  switch (cmd) {
    case 'U':
      if (!needArgs(1)) return;
      // Any other code answers kInvalidCode and leaves the lock state as it was.
      if (n[0] != 23130) {
        *out += CodeLine(kInvalidCode);
        return;
      }
      unlocked_ = true;
      *out += CodeLine(kSuccess);
      return;
    case 'A':
      if (!needArgs(1)) return;
      if (n[0] > 1) {
        *out += CodeLine(kParamError);
        return;
      }
      *out += CodeLine(kSuccess);
      // Only later bytes are affected; the A line itself was echoed only if echo was already on.
      echo_ = n[0] == 1;
      return;
    case 'J':
      *out += CodeLine(kSuccess) + std::to_string(config_.partId) + "\r\n";
      return;
    case 'K':
      *out += CodeLine(kSuccess) + std::to_string(config_.bootMajor) + "\r\n" +
              std::to_string(config_.bootMinor) + "\r\n";
      return;
    case 'N':
      *out += CodeLine(kSuccess);
      // Each UID word follows the success code on its own line.
      for (u32 w : config_.uid) *out += std::to_string(w) + "\r\n";
      return;
    case 'P':
    case 'E': {
      if (!needArgs(2)) return;
      // The range must be ascending and within kSectors.
      if (n[0] > n[1] || n[1] >= kSectors) {
        *out += CodeLine(kInvalidSector);
        return;
      }
      if (cmd == 'P') {
        // Prepare needs no unlock and replaces any earlier range.
        prepared_ = std::make_pair(n[0], n[1]);
        *out += CodeLine(kSuccess);
        return;
      }
      if (!unlocked_) {
        *out += CodeLine(kCmdLocked);
        return;
      }
      if (!sectorsPrepared(n[0], n[1])) {
        *out += CodeLine(kSectorNotPrepared);
        return;
      }
      std::fill(flash_.begin() + SectorStart(n[0]), flash_.begin() + SectorEnd(n[1]), 0xFF);
      // Erase and copy each use up the prepare, so each needs a fresh P.
      prepared_.reset();
      ++eraseCount_;
      if (eraseDelayMs_ != 0) {
        // With a delay set, the reply is held back for run() to send after sleeping.
        delayedReply_ = CodeLine(kSuccess);
      } else {
        *out += CodeLine(kSuccess);
      }
      return;
    }
    case 'W': {
      if (!needArgs(2)) return;
      if (n[0] % 4 != 0) {
        *out += CodeLine(kAddrError);
        return;
      }
      if (n[1] % 4 != 0) {
        *out += CodeLine(kCountError);
        return;
      }
      // The target must lie wholly in RAM. u64 keeps the end from wrapping, e.g. address
      // 0xFFFFFFFC with count 8.
      if (n[0] < kRamBase || static_cast<u64>(n[0]) + n[1] > static_cast<u64>(kRamBase) + kRamSize) {
        *out += CodeLine(kAddrNotMapped);
        return;
      }
      writeAddress_ = n[0];
      writeCount_ = n[1];
      writeDone_ = 0;
      resetBlock();
      *out += CodeLine(kSuccess);
      // A count of 0 finishes the write at once.
      phase_ = writeCount_ == 0 ? Phase::Command : Phase::Data;
      return;
    }
    case 'C': {
      if (!needArgs(3)) return;
      const u32 dst = n[0], src = n[1], count = n[2];
      if (!unlocked_) {
        *out += CodeLine(kCmdLocked);
        return;
      }
      if (dst % 256 != 0) {
        *out += CodeLine(kDstAddrError);
        return;
      }
      if (src % 4 != 0) {
        *out += CodeLine(kSrcAddrError);
        return;
      }
      if (count != 256 && count != 512 && count != 1024 && count != 4096) {
        *out += CodeLine(kCountError);
        return;
      }
      if (static_cast<u64>(dst) + count > kFlashSize) {
        *out += CodeLine(kDstAddrNotMapped);
        return;
      }
      if (src < kRamBase || static_cast<u64>(src) + count > static_cast<u64>(kRamBase) + kRamSize) {
        *out += CodeLine(kSrcAddrNotMapped);
        return;
      }
      // dst 0xF000 with count 4096 needs only sector 15; dst 0xFF00 with count 512 ends at 0x100FF
      // and needs sectors 15 and 16.
      if (!sectorsPrepared(SectorFor(dst), SectorFor(dst + count - 1))) {
        *out += CodeLine(kSectorNotPrepared);
        return;
      }
      // Programming flash can only clear bits.
      for (u32 i = 0; i < count; ++i) flash_[dst + i] &= ram_[src - kRamBase + i];
      prepared_.reset();
      *out += CodeLine(kSuccess);
      return;
    }
    case 'M': {
      if (!needArgs(3)) return;
      // Addresses outside both flash and RAM are unmapped.
      auto at = [this](u32 address, u8* value) {
        if (address < kFlashSize) {
          *value = flash_[address];
          return true;
        }
        if (address >= kRamBase && address - kRamBase < kRamSize) {
          *value = ram_[address - kRamBase];
          return true;
        }
        return false;
      };
      // On the first mismatch, its offset follows the compare-error code.
      for (u32 i = 0; i < n[2]; ++i) {
        u8 a = 0, b = 0;
        if (!at(n[0] + i, &a) || !at(n[1] + i, &b)) {
          *out += CodeLine(kAddrNotMapped);
          return;
        }
        if (a != b) {
          *out += CodeLine(kCompareError) + std::to_string(i) + "\r\n";
          return;
        }
      }
      *out += CodeLine(kSuccess);
      return;
    }
    case 'G':
      if (n.size() != 1) {
        *out += CodeLine(kParamError);
        return;
      }
      if (!unlocked_) {
        *out += CodeLine(kCmdLocked);
        return;
      }
      *out += CodeLine(kSuccess);
      // Recorded, then the Running phase makes the ROM ignore everything that follows.
      goAddress_ = n[0];
      phase_ = Phase::Running;
      return;
    default:
      *out += CodeLine(kInvalidCommand);
      return;
  }
}

void IspSim::onDataLine(const std::string& line) {
  std::vector<u8> bytes;
  // A bad line still adds its bytes and counts as a line, but it marks the block so its checksum
  // gets RESEND.
  if (!DecodeUU(line, &bytes)) blockBad_ = true;
  block_.insert(block_.end(), bytes.begin(), bytes.end());
  ++blockLines_;
  // A block ends after 20 lines or once the data reaches the remaining count. With 1024 bytes in
  // 45-byte lines, the first block ends after 20 lines (900 bytes); the next ends on the line that
  // reaches the remaining 124.
  if (blockLines_ >= 20 || writeDone_ + block_.size() >= writeCount_) phase_ = Phase::Checksum;
}

void IspSim::resetBlock() {
  block_.clear();
  blockLines_ = 0;
  blockBad_ = false;
}

void IspSim::onChecksum(const std::string& line, std::string* out) {
  ++checksumCount_;
  u32 sum = 0;
  // A plain 32-bit sum of the block's bytes.
  for (u8 b : block_) sum += b;
  u32 given = 0;
  // Good needs a matching number, no bad line, and no bytes past the write count.
  const bool good = ToNumber(line, &given) && given == sum && !blockBad_ &&
                    writeDone_ + block_.size() <= writeCount_;
  if (checksumReply_) {
    // The bent reply also abandons the write, so the next line is a command.
    *out += *checksumReply_;
    resetBlock();
    phase_ = Phase::Command;
    return;
  }
  // A forced resend uses up one count even for a good block. Its bytes are thrown away and
  // writeDone_ stays, so the host must send the block again.
  if (resends_ > 0 || !good) {
    if (resends_ > 0) --resends_;
    *out += "RESEND\r\n";
  } else {
    // A good block lands at the write address plus the bytes already accepted.
    std::copy(block_.begin(), block_.end(), ram_.begin() + (writeAddress_ - kRamBase) + writeDone_);
    writeDone_ += static_cast<u32>(block_.size());
    *out += "OK\r\n";
  }
  resetBlock();
  // After the last byte the parser returns to commands; otherwise the next block's lines are
  // expected.
  phase_ = writeDone_ >= writeCount_ ? Phase::Command : Phase::Data;
}

void IspSim::setSilent(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = on;
}
void IspSim::setBabble(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  babble_ = on;
}
void IspSim::setResends(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  resends_ = count;
}
void IspSim::failCommand(char letter, int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[letter] = code;
}
void IspSim::replyCommand(char letter, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[letter] = text;
}
void IspSim::setEraseDelayMs(u32 ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  eraseDelayMs_ = ms;
}
void IspSim::setChecksumReply(std::optional<std::string> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  checksumReply_ = std::move(reply);
}
// Flash, RAM, phase, unlock, echo and the counters are left as they are.
void IspSim::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  checksumReply_.reset();
  silent_ = babble_ = false;
  resends_ = 0;
  failures_.clear();
  replies_.clear();
  eraseDelayMs_ = 0;
}
std::vector<u8> IspSim::flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_;
}
std::vector<u8> IspSim::ram() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ram_;
}
void IspSim::setFlash(u32 offset, const std::vector<u8>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bytes past the end of flash are dropped.
  for (size_t i = 0; i < bytes.size() && offset + i < flash_.size(); ++i) flash_[offset + i] = bytes[i];
}
std::vector<std::string> IspSim::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}
bool IspSim::synchronized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // True once the crystal line is accepted, including after G.
  return phase_ != Phase::AwaitQuestion && phase_ != Phase::AwaitSyncLine &&
         phase_ != Phase::AwaitCrystal;
}
bool IspSim::echo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return echo_;
}
int IspSim::eraseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return eraseCount_;
}
int IspSim::checksumCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checksumCount_;
}
std::string IspSim::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}
void IspSim::clearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}
std::optional<u32> IspSim::goAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return goAddress_;
}

}  // namespace lpc
}  // namespace gvsim
