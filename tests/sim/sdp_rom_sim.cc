/*
 * Simulates the ROM side of serial download. RomCore keeps all protocol state under one mutex.
 * command() decodes a 16-byte command: a big-endian 16-bit command at offset 0, a 32-bit address
 * at 2 and a 32-bit count at 7. A WRITE_FILE command opens a data phase, and data() fills RAM
 * during it until the count is reached. SerialRom's thread sorts the bytes arriving on the
 * pseudo-terminal into data for that phase or 16-byte commands, and sends back the reply words
 * that SerialBytes turns into bytes. The destructor stops the terminal before it joins the thread.
 */
#include "tests/sim/sdp_rom_sim.h"

#include <algorithm>

#include "common/coding.h"

namespace gvsim::sdp {
namespace {

constexpr u16 kReadRegister = 0x0101;
constexpr u16 kWriteFile = 0x0404;
constexpr u16 kErrorStatus = 0x0505;
constexpr u16 kJumpAddress = 0x0B0B;

}  // namespace

RomCore::RomCore(const RomConfig& config)
    : config_(config), ram_(config.ramSize, 0), completion_(config.completion) {}

std::vector<Reply> RomCore::command(const u8* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The command is recorded before the silent check, so commands() also lists the commands that a
  // silent ROM ignored.
  commands_.emplace_back(bytes, bytes + 16);
  if (silent_) return {};
  const u16 cmd = gv::LoadBE16(bytes);
  const u32 address = gv::LoadBE32(bytes + 2);
  const u32 count = gv::LoadBE32(bytes + 7);
  switch (cmd) {
    case kErrorStatus:
      ++errorStatusCount_;
      return {{Reply::kHabMode, habWord()}, {Reply::kStatus, kNoError}};
    case kWriteFile:
      dataPhase_ = true;
      writeAddress_ = address;
      writeCount_ = count;
      writeDone_ = 0;
      earlySent_ = false;
      // A count of zero opens no data phase, so mode and completion are answered at once.
      if (count == 0) {
        dataPhase_ = false;
        return {{Reply::kHabMode, habWord()}, {Reply::kStatus, completion_}};
      }
      return {};
    case kReadRegister: {
      // One 32-bit register value of zero per requested word after the mode.
      std::vector<Reply> replies{{Reply::kHabMode, habWord()}};
      // The count is rounded up to whole 4-byte words and clamped to 1 to 64: a count of 10 gives
      // 3 words, 0 gives 1 and 1000 gives 64.
      const u32 words = std::min<u32>(count == 0 ? 1 : (count + 3) / 4, 64);
      for (u32 i = 0; i < words; ++i) replies.push_back({Reply::kStatus, 0});
      return replies;
    }
    case kJumpAddress:
      jump_ = address;
      jumpTime_ = std::chrono::steady_clock::now();
      return {{Reply::kHabMode, habWord()}};
    // Any command not handled above is answered with the mode and kWriteFailed.
    default:
      return {{Reply::kHabMode, habWord()}, {Reply::kStatus, kWriteFailed}};
  }
}

std::vector<Reply> RomCore::data(const u8* bytes, size_t n, size_t* taken) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (taken != nullptr) *taken = 0;
  if (!dataPhase_ || silent_) return {};
  // Only what the current write still lacks is taken; the caller learns the rest through *taken
  // and reads the bytes that follow as a new command.
  const size_t take = std::min<size_t>(n, writeCount_ - writeDone_);
  if (taken != nullptr) *taken = take;
  bool inside = true;
  for (size_t i = 0; i < take; ++i) {
    // The sum is computed in 64 bits so it cannot wrap: address 0xFFFFFFFF plus 1 gives
    // 0x100000000, which stays outside RAM instead of wrapping to 0.
    const u64 at = static_cast<u64>(writeAddress_) + writeDone_ + i;
    if (at >= config_.ramBase && at - config_.ramBase < ram_.size()) {
      ram_[at - config_.ramBase] = bytes[i];
    } else {
      inside = false;
    }
  }
  writeDone_ += static_cast<u32>(take);
  std::vector<Reply> replies;
  // The early mode word goes out at most once per WRITE_FILE, because earlySent_ is reset only by
  // a new WRITE_FILE command.
  if (earlyReply_ && !earlySent_) {
    earlySent_ = true;
    replies.push_back({Reply::kHabMode, habWord()});
  }
  // A finished write is answered with the mode, then the configured completion word, or
  // kWriteFailed when some byte of this call fell outside RAM.
  if (writeDone_ >= writeCount_) {
    dataPhase_ = false;
    replies.push_back({Reply::kHabMode, habWord()});
    replies.push_back({Reply::kStatus, inside ? completion_ : kWriteFailed});
  }
  return replies;
}

bool RomCore::inDataPhase() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataPhase_;
}

void RomCore::setSilent(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = on;
}
void RomCore::setEarlyReply(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  earlyReply_ = on;
}
void RomCore::setCompletion(u32 word) {
  std::lock_guard<std::mutex> lock(mutex_);
  completion_ = word;
}
void RomCore::setClosed(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = on;
}
std::vector<u8> RomCore::ram() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ram_;
}
std::optional<u32> RomCore::jumpAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jump_;
}
std::optional<std::chrono::steady_clock::time_point> RomCore::jumpTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jumpTime_;
}
int RomCore::errorStatusCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errorStatusCount_;
}
std::vector<std::vector<u8>> RomCore::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// Each reply is sent as 4 bytes, least significant first, in the order given.
std::string SerialBytes(const std::vector<Reply>& replies) {
  std::string out;
  for (const Reply& r : replies) {
    u8 word[4];
    gv::StoreLE32(word, r.word);
    out.append(reinterpret_cast<const char*>(word), 4);
  }
  return out;
}

void PutImageVectorTable(std::vector<u8>* image, u32 load) {
  u8* ivt = image->data();
  const u8 header[4] = {0xD1, 0x00, 0x20, 0x40};
  std::copy(header, header + 4, ivt);
  // The layout is entry, reserved, DCD, boot data, self, CSF, reserved. With load 0x20000000 the
  // boot data pointer is 0x20000020, which is offset 32 of the image, where the boot data are
  // written below.
  const u32 words[7] = {load + 0x100, 0, 0, load + 0x20, load, 0, 0};  // entry .. csf, reserved
  for (int i = 0; i < 7; ++i) gv::StoreLE32(ivt + 4 + 4 * i, words[i]);
  gv::StoreLE32(ivt + 32, load);  // boot data: start, length, plugin flag
  gv::StoreLE32(ivt + 36, static_cast<u32>(image->size()));
  gv::StoreLE32(ivt + 40, 0);
}

// ---- SerialRom

SerialRom::SerialRom(const RomConfig& config) : config_(config), core_(config) {}

// Stopping the terminal makes receive() fail, so run() returns and the join can finish.
SerialRom::~SerialRom() {
  pty_.stop();
  if (thread_.joinable()) thread_.join();
}

// Repeated calls do nothing, and the thread starts only once the terminal has opened.
bool SerialRom::start() {
  if (started_) return true;
  if (!pty_.open(config_.baud)) return false;
  started_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

std::string SerialRom::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void SerialRom::run() {
  std::string pending;  // bytes of a command not yet complete
  for (;;) {
    std::string in;
    // A failed receive ends the thread; an empty result means that nothing came in this wait.
    if (!pty_.receive(&in, 20)) return;
    if (in.empty()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_ += in;
    }
    size_t at = 0;
    std::string out;
    while (at < in.size()) {
      if (core_.inDataPhase()) {
        // The ROM takes data bytes up to the count; what follows starts a command.
        size_t taken = 0;
        out += SerialBytes(core_.data(reinterpret_cast<const u8*>(in.data()) + at, in.size() - at, &taken));
        // When the core takes nothing, for instance while silent, the rest of this chunk is
        // dropped so the loop cannot spin on it.
        at += taken > 0 ? taken : in.size() - at;
        continue;
      }
      // pending survives between reads, so a command split across two reads is still completed.
      pending += in[at++];
      if (pending.size() == 16) {
        out += SerialBytes(core_.command(reinterpret_cast<const u8*>(pending.data())));
        pending.clear();
      }
    }
    if (!out.empty()) pty_.send(out);
  }
}

}  // namespace gvsim::sdp
