// The packet log: a byte ring of records {direction, length, bytes}, and the
// link operations that make, switch and read a link's log.
#include <cstdio>
#include <new>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "gridvault/tLink.h"

// Records follow one another in the ring as a direction byte, a length byte, then that many bytes.
struct tPacketLog {
  u32 enabled;  // set and cleared by the link's enable and disable; recording ignores it
  u8* buffer;
  u32 size;
  u32 read;   // read == write: empty; one byte always stays free
  u32 write;
};

namespace {

constexpr u32 kDefaultLogSize = 0x10000;
// The cap that tLink_PacketDebug_SetLogSize enforces.
constexpr s32 kLargestLogSize = 0x4000000;
constexpr u32 kLongestRecord = 255;  // the length byte holds at most this
constexpr u32 kSmallestLog = 3;

// Bytes in use, modulo the wrap. For size 8, read 6 and write 2: (8 - 6 + 2) % 8 = 4.
u32 Used(const tPacketLog* log) { return (log->size - log->read + log->write) % log->size; }

// Moves the read index past the oldest record.
void EvictOldest(tPacketLog* log) {
  const u32 length = log->buffer[(log->read + 1) % log->size];
  // Skips the two header bytes plus the payload. The sum is made in u64 so it cannot overflow
  // before the modulo.
  log->read = static_cast<u32>((static_cast<u64>(log->read) + 2 + length) % log->size);
}

std::shared_ptr<gv::LinkState> Link(tLinkRef link) { return gv::RegistryLookupLink(link); }

// Runs `op` on the link's log with the log's lock held.
template <typename Op>
tErr WithLog(gv::LinkState& state, Op op) {
  tPacketLog* log = state.packetLog.load();
  if (log == nullptr) return tErrNotReady;
  // The lock is published before the log, so it is never null once a log is seen.
  tMutex* mutex = state.packetLogMutex.load();
  tMutex_Lock(mutex);
  tErr err = op(log);
  tMutex_Unlock(mutex);
  return err;
}

}  // namespace

tPacketLog* tPacketLog_Create(u32 size) {
  // Size 3 is the smallest that holds one empty record: two header bytes plus the byte that stays
  // free.
  if (size < kSmallestLog) return nullptr;
  tPacketLog* log = new (std::nothrow) tPacketLog{0, nullptr, size, 0, 0};
  if (log == nullptr) return nullptr;
  log->buffer = new (std::nothrow) u8[size];
  if (log->buffer == nullptr) {
    delete log;
    return nullptr;
  }
  return log;
}

tErr tPacketLog_Destroy(tPacketLog** log) {
  if (log != nullptr && *log != nullptr) {
    delete[] (*log)->buffer;
    delete *log;
    *log = nullptr;
  }
  return tErrNone;
}

tErr tPacketLog_Put(tPacketLog* log, u8 direction, u32 length, const u8* bytes) {
  if (log == nullptr || (bytes == nullptr && length != 0)) return tErrParam;
  const u64 needed = static_cast<u64>(length) + 2;
  // Records longer than 255 bytes are refused, not cut. So is any record that could not fit even
  // in an empty ring.
  if (length > kLongestRecord || log->size <= needed) return tErrOverrun;
  while (log->size - Used(log) <= needed) EvictOldest(log);
  auto put = [log](u8 byte) {
    log->buffer[log->write] = byte;
    log->write = (log->write + 1) % log->size;
  };
  put(direction);
  put(static_cast<u8>(length));
  for (u32 i = 0; i < length; ++i) put(bytes[i]);
  return tErrNone;
}

tErr tPacketLog_Get(tPacketLog* log, u32* direction, u32* length, u8* bytes) {
  if (log == nullptr || direction == nullptr || length == nullptr) return tErrParam;
  if (log->read == log->write) return tErrNotFound;
  // On entry *length is the caller's buffer capacity. It always comes back as the record's length.
  const u32 capacity = *length;
  const u32 recordLength = log->buffer[(log->read + 1) % log->size];
  *direction = log->buffer[log->read];
  *length = recordLength;
  // A buffer that is too small leaves the record in place, so the caller can read it again with a
  // larger buffer.
  if (recordLength > capacity) return tErrOverrun;
  // A null buffer is accepted only for an empty record; otherwise the record stays unread.
  if (bytes == nullptr && recordLength != 0) return tErrParam;
  log->read = (log->read + 2) % log->size;
  for (u32 i = 0; i < recordLength; ++i) {
    bytes[i] = log->buffer[log->read];
    log->read = (log->read + 1) % log->size;
  }
  return tErrNone;
}

tErr tLink_PacketDebug_SetLogSize(tLinkRef link, s32 size) {
  std::shared_ptr<gv::LinkState> state = Link(link);
  // Negative sizes are allowed and stored as 0, which Enable then turns into the 64 KiB default.
  if (!state || size > kLargestLogSize) return tErrParam;
  std::lock_guard<std::mutex> lock(state->packetLogSetup);
  // The size is fixed once the log exists.
  if (state->packetLog.load() != nullptr) return tErrBusy;
  state->packetLogSize = size < 0 ? 0 : static_cast<u32>(size);
  return tErrNone;
}

tErr tLink_PacketDebug_Enable(tLinkRef link) {
  std::shared_ptr<gv::LinkState> state = Link(link);
  if (!state) return tErrParam;
  {
    std::lock_guard<std::mutex> lock(state->packetLogSetup);
    if (state->packetLogSize.load() == 0) state->packetLogSize = kDefaultLogSize;
    if (state->packetLog.load() == nullptr) {
      // The lock exists before the log is published: whoever sees the log
      // finds its lock.
      if (state->packetLogMutex.load() == nullptr) {
        char name[64];
        // The state's address keeps the name distinct per link.
        snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(state.get()));
        tMutex* mutex = tMutex_Create(name);
        // A lock that was made is kept when the log then fails, and a later Enable reuses it.
        if (mutex == nullptr) return tErrResource;
        state->packetLogMutex = mutex;
      }
      tPacketLog* log = tPacketLog_Create(state->packetLogSize.load());
      if (log == nullptr) return tErrResource;
      state->packetLog = log;
    }
  }
  // Sets the flag after the setup lock is released, under the log's own lock.
  return WithLog(*state, [](tPacketLog* log) {
    log->enabled = 1;
    return tErrNone;
  });
}

tErr tLink_PacketDebug_Disable(tLinkRef link) {
  std::shared_ptr<gv::LinkState> state = Link(link);
  if (!state) return tErrParam;
  const tErr err = WithLog(*state, [](tPacketLog* log) {
    log->enabled = 0;
    return tErrNone;
  });
  // Wakes a waiting reader even when there is no log and the call fails.
  gv::LinkPacketLogChanged(*state);
  return err;
}

tErr tLink_PacketDebug_Read(tLinkRef link, u32* direction, u32* length, u8* bytes) {
  std::shared_ptr<gv::LinkState> state = Link(link);
  if (!state) return tErrParam;
  return WithLog(*state, [&](tPacketLog* log) { return tPacketLog_Get(log, direction, length, bytes); });
}

tErr tLink_PacketDebug_Write(tLinkRef link, u8 direction, u32 length, const u8* bytes) {
  std::shared_ptr<gv::LinkState> state = Link(link);
  if (!state) return tErrParam;
  const tErr err =
      WithLog(*state, [&](tPacketLog* log) { return tPacketLog_Put(log, direction, length, bytes); });
  // Only a record that went in counts as a change.
  if (err == tErrNone) gv::LinkPacketLogChanged(*state);
  return err;
}
