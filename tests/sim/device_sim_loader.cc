/*
 * Simulates the upgrade command on top of UeiDevice. Answer sends upgrade frames addressed to this
 * device to Upgrade or UeiData and everything else to UeiDevice::Answer. Upgrade and UeiData run
 * under loader_mutex_, draw at most one scripted fault from TakeFault, change the memory model
 * (RAM blocks while the firmware runs, pending_ then flash_ while the loader runs) and build the
 * reply. Link drops are only queued by DropLink; the worker thread started in the constructor runs
 * the drop handler later, holding handler_mutex_ and no state lock. The getters read their values
 * under loader_mutex_.
 */
#include "tests/sim/device_sim_loader.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace gvsim::device {
namespace {

constexpr u8 kSystemClass = 3;
constexpr u8 kOptionModule = 1;
constexpr u8 kOptionRouter = 2;
constexpr u8 kOptionVersion = 7;
constexpr u8 kOptionModel = 8;
constexpr u8 kOptionSerial = 9;
// How long a device that restarts after answering takes to let go of the link.
constexpr u32 kRestartAfterReplyMs = 100;
constexpr u8 kOptionFeatures = 45;
constexpr u8 kUeiDataSet = kUpgradeDataUeiOption | 0x80;

// Appends the low `width` bytes of `value`, most significant first: 0x0200 with width 2 gives
// 0x02, 0x00, and higher bytes are dropped.
void PutBE(Bytes* out, u32 value, u32 width) {
  for (u32 i = 0; i < width; ++i) out->push_back(static_cast<u8>(value >> (8 * (width - 1 - i))));
}

u32 GetBE32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[2]) << 8 | p[3];
}

}  // namespace

LoaderDevice::LoaderDevice(const Config& config, u8 address)
    : UeiDevice(address), config_(config), serial_(config.serial), flash_(config.flashSize, 0xFF) {
  // Publishes the configured identity as SystemClass values; the serial value is rewritten later
  // by LOAD, REBOOT and RestartIntoFirmware.
  SetValue(kSystemClass, kOptionModule, 0, 1, address);
  SetValue(kSystemClass, kOptionRouter, 0, 1, 0);
  SetValue(kSystemClass, kOptionVersion, 0, 4, config.version);
  SetValue(kSystemClass, kOptionModel, 0, 1, config.model);
  SetValue(kSystemClass, kOptionSerial, 0, 4, config.serial);
  SetValue(kSystemClass, kOptionFeatures, 0, 4, config.protocolFeatures);
  // The capability query answers 0 (present) only for a device that offers
  // UEI data; the UEI device answers every query alike.
  SetHasUei(config.ueiData ? 0 : 1);
  worker_ = std::thread([this] { Worker(); });
}

LoaderDevice::~LoaderDevice() {
  {
    // stopping_ is set under worker_mutex_ so the worker's wait predicate cannot miss it; drops
    // still queued are discarded, and join waits out a delayed drop that is already sleeping.
    std::lock_guard guard(worker_mutex_);
    stopping_ = true;
  }
  worker_cv_.notify_all();
  worker_.join();
}

void LoaderDevice::SetLinkDropHandler(std::function<void(u32)> handler) {
  // Waits for a handler that is running, so a cleared one is never called
  // again.
  std::lock_guard guard(handler_mutex_);
  drop_handler_ = std::move(handler);
}

void LoaderDevice::SetRequestHook(std::function<void(u8, u32)> hook) {
  std::lock_guard guard(hook_mutex_);
  request_hook_ = std::move(hook);
}

void LoaderDevice::AddFault(u8 sub, LoaderFault fault, u32 count, u32 skip, u32 delay_ms) {
  std::lock_guard guard(loader_mutex_);
  // Entries keep the order they were added in, which is the order TakeFault searches them.
  faults_.push_back(FaultEntry{sub, fault, count, skip, delay_ms});
}

void LoaderDevice::ClearFaults() {
  std::lock_guard guard(loader_mutex_);
  faults_.clear();
}

// Caller holds loader_mutex_. A matching entry with skips left uses one up and lets the search go
// on, so a later entry for the same sub-command can apply to this very request. Example:
// AddFault(kUpgradeData, kNoReply, 1, 2): the first two DATA requests bring skip to 1 and 0 and
// pass, the third takes kNoReply and brings count to 0, and later ones pass again.
bool LoaderDevice::TakeFault(u8 sub, LoaderFault* fault, u32* delay_ms) {
  for (FaultEntry& entry : faults_) {
    if (entry.sub != sub || entry.count == 0) continue;
    if (entry.skip > 0) {
      --entry.skip;
      continue;
    }
    --entry.count;
    *fault = entry.fault;
    *delay_ms = entry.delay_ms;
    return true;
  }
  return false;
}

std::vector<Bytes> LoaderDevice::Answer(const Bytes& frame) {
  // A frame needs address, length, command and sub-command; one for another address or command
  // goes to the UEI device untouched. data drops the address and length, so data[0] is 95 and
  // data[1] the sub-command.
  if (frame.size() < 4 || frame[0] != address() || frame[2] != kUpgradeCommand) {
    return UeiDevice::Answer(frame);
  }
  const Bytes data(frame.begin() + 2, frame.end());
  bool drop = false;
  std::vector<Bytes> replies;
  // Sub-commands 0 to 7 go to Upgrade; 7 (status) has no case there and gets no reply.
  if (data[1] <= kUpgradeStatus) {
    replies = Upgrade(data, &drop);
    // Read after Upgrade released loader_mutex_, since requests() takes it again. The hook runs
    // under hook_mutex_ only and before the replies are returned, so a blocking hook holds them
    // back; UEI data sets never reach it.
    const u32 nth = requests(data[1]);
    std::lock_guard guard(hook_mutex_);
    if (request_hook_) request_hook_(data[1], nth);
  } else if (data[1] == kUeiDataSet && data.size() >= 3) {
    replies = UeiData(data, &drop);
  } else {
    return UeiDevice::Answer(frame);
  }
  bool restart = false;
  u32 serial;
  {
    std::lock_guard guard(loader_mutex_);
    serial = serial_;
    // exchange consumes the flag, so one LOAD in kReplyThenDrop gives exactly one delayed drop.
    restart = std::exchange(restartAfterReply_, false);
  }
  // A device that restarts after answering lets its answer go out first.
  if (drop || restart) DropLink(serial, restart ? kRestartAfterReplyMs : 0);
  return replies;
}

// Caller holds loader_mutex_. Every byte counts in the sum. With the firmware running the bytes
// extend the newest RAM block, or are only summed when there is none (INIT clears the blocks but
// leaves prepared_ set); with the loader running they wait in pending_ for WRITE.
void LoaderDevice::TakeData(const u8* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) sum_ += bytes[i];
  if (!loader_running_) {
    if (ram_.empty()) return;
    ram_.back().second.insert(ram_.back().second.end(), bytes, bytes + size);
  } else {
    pending_.insert(pending_.end(), bytes, bytes + size);
  }
}

std::vector<Bytes> LoaderDevice::Upgrade(const Bytes& data, bool* drop) {
  const u8 sub = data[1];
  std::lock_guard guard(loader_mutex_);
  // Counted before any fault is drawn, so ignored and dropped requests count too.
  ++requests_[sub];
  LoaderFault fault{};
  u32 delay = 0;
  const bool faulty = TakeFault(sub, &fault, &delay);
  // These two faults return before the request has any effect; kDropLink also throws away the
  // pending loader data.
  if (faulty && fault == LoaderFault::kIgnored) return {};
  if (faulty && fault == LoaderFault::kDropLink) {
    pending_.clear();
    *drop = true;
    return {};
  }
  const bool status1 = faulty && fault == LoaderFault::kStatus1;
  Bytes reply = {kUpgradeCommand};
  switch (sub) {
    case kUpgradeInit:
      // Answers [95, 0, loadBase as four bytes].
      ram_.clear();
      reply.push_back(kUpgradeInit);
      PutBE(&reply, config_.loadBase, 4);
      break;
    case kUpgradeData: {
      // k counts the data bytes after the sub-command. They are taken only after a PREPARE that
      // succeeded, when k is at most 26 and, with the loader running, pending_ stays within
      // blockSize; RAM blocks have no such limit. The reply echoes k when taken, k - 1 otherwise.
      // Example: blockSize 512, 500 pending, k 20: 520 > 512, nothing taken, answer 19.
      const size_t k = data.size() - 2;
      const bool room = prepared_ && k <= 26 &&
                        (!loader_running_ || pending_.size() + k <= config_.blockSize);
      const bool refuse = faulty && fault == LoaderFault::kWrongCount;
      reply.push_back(kUpgradeData);
      if (room && !refuse) {
        TakeData(data.data() + 2, k);
        ++data_packets_;
        reply.push_back(static_cast<u8>(k));
      } else {
        reply.push_back(static_cast<u8>(k == 0 ? 0 : k - 1));
      }
      break;
    }
    case kUpgradeLoad:
      // Counted even when refused; with no RAM block there is nothing to start and no reply.
      ++loads_;
      if (ram_.empty()) return {};  // nothing to start
      loader_running_ = true;
      prepared_ = false;
      pending_.clear();
      // The loader knows no serial number but the default one: it answers
      // to it in discovery and in the serial read until REBOOT.
      serial_ = kDefaultLoaderSerial;
      SetValue(kSystemClass, kOptionSerial, 0, 4, serial_);
      // kDrop drops at once without a reply; kReplyThenDrop leaves a flag that Answer reads after
      // this reply is built.
      if (config_.loadMode == LoadMode::kDrop) {
        *drop = true;
        return {};
      }
      restartAfterReply_ = config_.loadMode == LoadMode::kReplyThenDrop;
      reply.push_back(kUpgradeLoad);
      break;
    case kUpgradePrepare: {
      reply.push_back(kUpgradeStatus);
      u8 status = 1;
      // The address sits in data[3..6]; data[2] is not read. With the firmware running any address
      // opens a new RAM block; with the loader running it must lie in flash. Example: flashBase 0,
      // flashSize 0x100000, at 0x100000 gives status 1. The cursor moves even on status 1.
      if (data.size() >= 7) {
        const u32 at = GetBE32(data.data() + 3);
        if (!loader_running_) {
          ram_.emplace_back(at, Bytes{});
          status = 0;
        } else if (at >= config_.flashBase && at - config_.flashBase < config_.flashSize) {
          status = 0;
        }
        cursor_ = at;
      }
      // prepared_ follows the status actually answered, so a forced status 1 also makes later DATA
      // refused.
      if (status1) status = 1;
      prepared_ = status == 0;
      pending_.clear();
      sum_ = 0;
      reply.push_back(status);
      // Reply: [95, 7, status, block size as two bytes].
      const u16 size = faulty && fault == LoaderFault::kBlockSizeZero ? 0 : config_.blockSize;
      PutBE(&reply, size, 2);
      break;
    }
    case kUpgradeSum:
      ++sum_requests_;
      reply.push_back(kUpgradeStatus);
      reply.push_back(status1 ? 1 : 0);
      // The sum of data bytes since the last PREPARE, SUM or WRITE, wrapping at 32 bits; reading
      // it starts a new sum.
      PutBE(&reply, sum_ + (faulty && fault == LoaderFault::kWrongSum ? 1 : 0), 4);
      sum_ = 0;
      break;
    case kUpgradeWrite: {
      reply.push_back(kUpgradeStatus);
      u8 status = 1;
      if (!status1 && loader_running_ && prepared_ && data.size() >= 4) {
        // n, the length the host gives, must equal the bytes pending and fit in flash from the
        // cursor; the cursor then advances so pieces land back to back. Example: cursor 0x1000,
        // flashBase 0, 512 pending, n 512: flash[0x1000..0x11FF] is written and the cursor becomes
        // 0x1200.
        const u32 n = static_cast<u32>(data[2]) << 8 | data[3];
        const u64 offset = static_cast<u64>(cursor_) - config_.flashBase;
        if (n == pending_.size() && offset + n <= config_.flashSize) {
          std::copy(pending_.begin(), pending_.end(), flash_.begin() + static_cast<long>(offset));
          cursor_ += n;
          ++writes_;
          status = 0;
        }
      }
      // Pending data and sum are dropped whether or not the piece was committed.
      pending_.clear();
      sum_ = 0;
      reply.push_back(status);
      break;
    }
    case kUpgradeReboot:
      // Back to the firmware under the configured serial; the link drops at once and no reply goes
      // out.
      ++reboots_;
      loader_running_ = false;
      prepared_ = false;
      serial_ = config_.serial;
      SetValue(kSystemClass, kOptionSerial, 0, 4, serial_);
      *drop = true;
      return {};
    default:
      return {};
  }
  // These faults act after the request took effect: the reply is cut short, withheld, or handed to
  // SendLater with the fault's delay.
  if (faulty && fault == LoaderFault::kShortReply) reply.pop_back();
  std::vector<Bytes> out{MakeFrame(address(), reply)};
  if (faulty && fault == LoaderFault::kNoReply) return {};
  if (faulty && fault == LoaderFault::kLateReply) {
    SendLater(out.front(), delay);
    return {};
  }
  return out;
}

std::vector<Bytes> LoaderDevice::UeiData(const Bytes& data, bool* drop) {
  // The option index is the low five bits of data[2]. Each chunk carries payload in
  // data[3..size-2] and ends with a sequence byte whose 0x80 bit means more follows; sequences
  // count from 0 modulo 128. Example: chunks ending 0x80, 0x81, 0x02 are buffered, buffered, then
  // completed as one set.
  const u8 index = data[2] & 0x1F;
  std::lock_guard guard(loader_mutex_);
  if (data.size() < 4) return {};
  const u8 sequence = data.back();
  if ((sequence & 0x7F) != uei_sequence_) {
    // Out of sequence: the string is lost, as the device would lose it.
    uei_pending_.clear();
    uei_sequence_ = 0;
    return {MakeFrame(address(), {kUpgradeCommand, static_cast<u8>(kUpgradeDataUeiOption | 0xC0),
                                  static_cast<u8>(index | 0x80), 24})};
  }
  uei_pending_.insert(uei_pending_.end(), data.begin() + 3, data.end() - 1);
  uei_sequence_ = static_cast<u8>((uei_sequence_ + 1) & 0x7F);
  if (sequence & 0x80) return {};
  // A moved-from vector is valid but unspecified, so it is cleared for the next set.
  const Bytes whole = std::move(uei_pending_);
  uei_pending_.clear();
  uei_sequence_ = 0;
  // Only a completed set counts as a request and can draw a fault, under the key kUeiDataSet.
  ++requests_[kUeiDataSet];
  LoaderFault fault{};
  u32 delay = 0;
  const bool faulty = TakeFault(kUeiDataSet, &fault, &delay);
  if (faulty && fault == LoaderFault::kIgnored) return {};
  if (faulty && fault == LoaderFault::kDropLink) {
    pending_.clear();
    *drop = true;
    return {};
  }
  // The whole set is taken as one piece under the DATA rules but without the 26-byte cap, counting
  // in uei_sets_ and not data_packets_; refused or forced to status 1, it answers an error reply
  // with index | 0x80.
  const bool room = prepared_ && (!loader_running_ || pending_.size() + whole.size() <= config_.blockSize);
  Bytes reply = {kUpgradeCommand, static_cast<u8>(kUpgradeDataUeiOption | 0xC0), index};
  if (room && !(faulty && fault == LoaderFault::kStatus1)) {
    TakeData(whole.data(), whole.size());
    ++uei_sets_;
  } else {
    reply = {kUpgradeCommand, static_cast<u8>(kUpgradeDataUeiOption | 0xC0),
             static_cast<u8>(index | 0x80), 29};
  }
  std::vector<Bytes> out{MakeFrame(address(), reply)};
  if (faulty && fault == LoaderFault::kNoReply) return {};
  if (faulty && fault == LoaderFault::kLateReply) {
    SendLater(out.front(), delay);
    return {};
  }
  return out;
}

// Resets mode and serial under loader_mutex_, then queues the drop outside it, since DropLink
// takes that mutex itself and a std::mutex cannot be locked twice by one thread.
void LoaderDevice::RestartIntoFirmware() {
  u32 serial;
  {
    std::lock_guard guard(loader_mutex_);
    loader_running_ = false;
    prepared_ = false;
    pending_.clear();
    serial_ = config_.serial;
    SetValue(kSystemClass, kOptionSerial, 0, 4, serial_);
    serial = serial_;
  }
  DropLink(serial);
}

// link_drops_ counts a drop when it is queued, before the handler has run.
void LoaderDevice::DropLink(u32 serial, u32 afterMs) {
  {
    std::lock_guard guard(loader_mutex_);
    ++link_drops_;
  }
  {
    std::lock_guard guard(worker_mutex_);
    drops_.emplace_back(serial, afterMs);
  }
  worker_cv_.notify_all();
}

// Takes drops one at a time in queue order, so a delayed drop holds back those behind it.
// worker_mutex_ is released while it sleeps and while the handler runs, so DropLink and the
// destructor can still take it.
void LoaderDevice::Worker() {
  std::unique_lock lock(worker_mutex_);
  for (;;) {
    worker_cv_.wait(lock, [this] { return stopping_ || !drops_.empty(); });
    if (stopping_) return;
    const auto [serial, afterMs] = drops_.front();
    drops_.pop_front();
    lock.unlock();
    if (afterMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    {
      std::lock_guard guard(handler_mutex_);
      if (drop_handler_) drop_handler_(serial);
    }
    lock.lock();
  }
}

// Byte by byte in 64-bit arithmetic, so addresses near the top of the 32-bit range do not wrap;
// bytes outside flash read 0xFF. Example: flashBase 0x1000, address 0xFF0, size 0x20: the first 16
// bytes are 0xFF, the rest flash_[0..15].
Bytes LoaderDevice::Flash(u32 address, u32 size) const {
  std::lock_guard guard(loader_mutex_);
  Bytes out(size, 0xFF);
  for (u32 i = 0; i < size; ++i) {
    const u64 offset = static_cast<u64>(address) + i - config_.flashBase;
    if (address + static_cast<u64>(i) >= config_.flashBase && offset < flash_.size()) {
      out[i] = flash_[offset];
    }
  }
  return out;
}

std::vector<std::pair<u32, Bytes>> LoaderDevice::LoaderRam() const {
  std::lock_guard guard(loader_mutex_);
  return ram_;
}

bool LoaderDevice::loader_running() const {
  std::lock_guard guard(loader_mutex_);
  return loader_running_;
}

u32 LoaderDevice::loads() const {
  std::lock_guard guard(loader_mutex_);
  return loads_;
}

u32 LoaderDevice::reboots() const {
  std::lock_guard guard(loader_mutex_);
  return reboots_;
}

u32 LoaderDevice::writes() const {
  std::lock_guard guard(loader_mutex_);
  return writes_;
}

u32 LoaderDevice::data_packets() const {
  std::lock_guard guard(loader_mutex_);
  return data_packets_;
}

u32 LoaderDevice::uei_sets() const {
  std::lock_guard guard(loader_mutex_);
  return uei_sets_;
}

u32 LoaderDevice::sum_requests() const {
  std::lock_guard guard(loader_mutex_);
  return sum_requests_;
}

u32 LoaderDevice::link_drops() const {
  std::lock_guard guard(loader_mutex_);
  return link_drops_;
}

u32 LoaderDevice::current_serial() const {
  std::lock_guard guard(loader_mutex_);
  return serial_;
}

u32 LoaderDevice::requests(u8 sub) const {
  std::lock_guard guard(loader_mutex_);
  // find leaves the map unchanged, so a sub-command never seen reads 0.
  auto it = requests_.find(sub);
  return it == requests_.end() ? 0 : it->second;
}

}  // namespace gvsim::device
