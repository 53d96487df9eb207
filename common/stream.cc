/*
 * Wraps caller-supplied get, put, write and delete procs and their context pointer in one handle,
 * and adds a push-back ring so that a read ending in tErrNotReady loses no bytes. Every read
 * helper takes waiting ring bytes before calling get. The optional wait, control and write-some
 * procs are held in atomics and may be set after creation; a null one makes its call return
 * tErrMode or fall back to the plain write. Every entry point first checks the handle's marker,
 * which tStream_Destroy clears.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/stream_internal.h"
#include "gridvault/tStream.h"

namespace {
// Marker stored in each live stream and zeroed on destroy; Valid compares against it to reject
// stale or foreign pointers.
constexpr u32 kStreamCheck = 0x4321;
// The ring grows in steps of this many bytes.
constexpr u32 kRingStep = 512;
// tStream_SetReadTimeout clamps the wait it passes on to this many milliseconds.
constexpr u32 kMaxReadWait = 1000;
// Reads of up to this many bytes need no heap scratch buffer.
constexpr u32 kStackScratch = 64;
}  // namespace

struct tStream {
  tStreamGetProc get;
  tStreamPutProc put;
  tStreamWriteProc write;
  tStreamDeleteProc del;
  void* ref;
  // Push-back ring: bytes taken from get and handed back, oldest at `read_index`.
  u8* ring;
  u32 ring_count;
  u32 ring_capacity;
  u32 read_index;
  // Reserve sets this to ring_count after laying the bytes out; HandBack and TakeWaiting move only
  // read_index.
  u32 write_index;
  u32 check;
  // Optional procs; null means the stream has none.
  std::atomic<tStreamWaitProc> wait;
  std::atomic<gvStreamControlProc> control;
  std::atomic<gvStreamWriteSomeProc> write_some;
};

namespace {

bool Valid(const tStream* s) { return s && s->check == kStreamCheck; }

// Makes room for `extra` more bytes in the ring, which holds at most
// capacity - 1, growing it by 512 at a time and laying the waiting bytes out
// from the start in order. False when memory runs out.
bool Reserve(tStream* s, u32 extra) {
  // The ring holds at most capacity - 1 bytes, so it already fits while ring_count + extra stays
  // below capacity; u64 keeps the sum from wrapping.
  if (static_cast<u64>(s->ring_count) + extra < s->ring_capacity) return true;
  u64 capacity = s->ring_capacity ? s->ring_capacity : kRingStep;
  while (static_cast<u64>(s->ring_count) + extra >= capacity) capacity += kRingStep;
  // A capacity beyond u32 cannot be stored, so growth fails as if memory had run out.
  if (capacity > 0xFFFFFFFFull) return false;
  u8* grown = static_cast<u8*>(std::malloc(capacity));
  if (!grown) return false;
  // Copies the waiting bytes oldest first, wrapping at the old capacity; with no ring yet,
  // ring_count is 0 and no modulo runs.
  for (u32 i = 0; i < s->ring_count; ++i) grown[i] = s->ring[(s->read_index + i) % s->ring_capacity];
  std::free(s->ring);
  s->ring = grown;
  s->ring_capacity = static_cast<u32>(capacity);
  s->read_index = 0;
  s->write_index = s->ring_count;
  return true;
}

// Puts `count` bytes back in front of the waiting ones, so they are delivered
// first and in their order. tErrMemory when the ring cannot grow.
tErr HandBack(tStream* s, const u8* bytes, u32 count) {
  if (count == 0) return tErrNone;
  if (!Reserve(s, count)) return tErrMemory;
  const u32 cap = s->ring_capacity;
  // Steps read_index back count places with wraparound; Reserve keeps count below cap. Example:
  // cap 512, read_index 3, count 5 gives 510, and the bytes land at 510, 511, 0, 1, 2.
  s->read_index = (s->read_index + cap - count % cap) % cap;
  for (u32 i = 0; i < count; ++i) s->ring[(s->read_index + i) % cap] = bytes[i];
  s->ring_count += count;
  return tErrNone;
}

// Takes the oldest waiting byte, when there is one.
bool TakeWaiting(tStream* s, u8* byte) {
  if (s->ring_count == 0) return false;
  *byte = s->ring[s->read_index];
  // ring_count > 0 means Reserve has run, so ring_capacity is nonzero here.
  s->read_index = (s->read_index + 1) % s->ring_capacity;
  --s->ring_count;
  return true;
}

// One byte: a waiting one first, else from get. Same results as get.
tErr NextByte(tStream* s, u8* byte) {
  if (TakeWaiting(s, byte)) return tErrNone;
  return s->get(byte, s->ref);
}

}  // namespace

u32 gvStream_PushBackCapacity(const tStream* stream) {
  return Valid(stream) ? stream->ring_capacity : 0;
}

u32 gvStream_PushBackCount(const tStream* stream) { return Valid(stream) ? stream->ring_count : 0; }

tErr gvStream_SetControlProc(tStream* stream, gvStreamControlProc control) {
  if (!Valid(stream)) return tErrParam;
  stream->control.store(control);
  return tErrNone;
}

tErr gvStream_Control(tStream* stream, u32 op, u32 value) {
  if (!Valid(stream)) return tErrParam;
  gvStreamControlProc control = stream->control.load();
  if (!control) return tErrMode;
  return control(op, value, stream->ref);
}

// Hands back the context only when the stream was built with this get proc, so a transport can
// confirm a stream is its own before casting the pointer.
void* gvStream_ContextOf(const tStream* stream, tStreamGetProc get) {
  if (!Valid(stream) || stream->get != get) return nullptr;
  return stream->ref;
}

tErr gvStream_SetWriteSomeProc(tStream* stream, gvStreamWriteSomeProc write_some) {
  if (!Valid(stream)) return tErrParam;
  stream->write_some.store(write_some);
  return tErrNone;
}

tErr gvStream_WriteSome(tStream* stream, const u8* buffer, u32 count, u32* sent) {
  if (sent == nullptr) return tErrParam;
  *sent = 0;
  if (!Valid(stream) || !buffer) return tErrParam;
  if (count == 0) return tErrNone;
  gvStreamWriteSomeProc write_some = stream->write_some.load();
  if (write_some) return write_some(buffer, count, sent, stream->ref);
  // Without a partial-write proc, the whole write either succeeds, reporting all bytes sent, or
  // reports none.
  const tErr err = tStream_Write(stream, buffer, count);
  if (err == tErrNone) *sent = count;
  return err;
}

extern "C" {

GV_API tStream* tStream_Create(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                               tStreamDeleteProc del, void* ref) {
  auto* s = new (std::nothrow) tStream{get, put, write, del, ref, nullptr, 0, 0, 0, 0, kStreamCheck, {}, {}, {}};
  if (!s) return nullptr;
  s->wait.store(nullptr);
  s->control.store(nullptr);
  s->write_some.store(nullptr);
  return s;
}

// *stream is cleared even when the handle turns out invalid. The ring is freed whatever the delete
// proc returns, and its result is passed on.
GV_API tErr tStream_Destroy(tStream** stream) {
  if (!stream) return tErrParam;
  tStream* s = *stream;
  *stream = nullptr;
  if (!Valid(s)) return tErrParam;
  tErr result = s->del ? s->del(s->ref) : tErrNone;
  std::free(s->ring);
  s->ring = nullptr;
  s->check = 0;
  delete s;
  return result;
}

GV_API tErr tStream_SetWaitProc(tStream* stream, tStreamWaitProc wait) {
  if (!Valid(stream)) return tErrParam;
  stream->wait.store(wait);
  return tErrNone;
}

GV_API tErr tStream_SetReadTimeout(tStream* stream, u32 milliseconds) {
  if (!Valid(stream)) return tErrParam;
  tStreamWaitProc wait = stream->wait.load();
  if (!wait) return tErrMode;
  return wait(std::min(milliseconds, kMaxReadWait), stream->ref);
}

GV_API tErr tStream_Read(tStream* stream, u8* buffer, u32 count) {
  if (!Valid(stream) || !buffer) return tErrParam;
  if (!stream->get) return tErrMode;
  // Bytes are gathered in scratch, not in buffer, so a read cut short by tErrNotReady leaves
  // buffer untouched. Example: count 100 exceeds 64 and uses the heap vector.
  u8 small[kStackScratch];
  std::vector<u8> large;
  u8* scratch = small;
  if (count > kStackScratch) {
    try {
      large.resize(count);
    } catch (const std::bad_alloc&) {
      return tErrResource;
    }
    scratch = large.data();
  }
  u32 had = 0;
  tErr err = tErrNone;
  while (had < count) {
    err = NextByte(stream, &scratch[had]);
    if (err != tErrNone) break;
    ++had;
  }
  // At end of stream the bytes that came are copied out and tErrEOF is returned.
  if (err == tErrNone || err == tErrEOF) {
    if (had) std::memcpy(buffer, scratch, had);
    return err;
  }
  if (err == tErrNotReady) {
    // Bytes come from get only once the ring is empty, so the ring holds
    // nothing now and the bytes go back in their order.
    tErr back = HandBack(stream, scratch, had);
    return back == tErrNone ? tErrNotReady : back;
  }
  return err;
}

GV_API tErr tStream_Write(tStream* stream, const u8* buffer, u32 count) {
  if (!Valid(stream) || !buffer) return tErrParam;
  // The write proc takes anything longer than one byte, or every write when there is no put; a
  // single byte goes to put when there is one. A count of 0 with a write proc returns tErrNone
  // without calling it.
  if (stream->write && (count > 1 || !stream->put)) {
    return count ? stream->write(buffer, count, stream->ref) : tErrNone;
  }
  if (!stream->put) return tErrMode;
  for (u32 i = 0; i < count; ++i) {
    tErr err = stream->put(&buffer[i], stream->ref);
    if (err != tErrNone) return err;
  }
  return tErrNone;
}

// Copies bytes from in's get straight to out's put, skipping in's push-back ring, until end of
// stream, which counts as success; any other error, tErrNotReady included, ends the copy.
GV_API tErr tStream_Flush(tStream* in, tStream* out) {
  if (!Valid(in) || !Valid(out)) return tErrParam;
  if (!in->get || !out->put) return tErrMode;
  for (;;) {
    u8 byte;
    tErr err = in->get(&byte, in->ref);
    if (err == tErrEOF) return tErrNone;
    if (err != tErrNone) return err;
    err = out->put(&byte, out->ref);
    if (err != tErrNone) return err;
  }
}

GV_API tErr tStream_WriteCString(tStream* stream, const char* text) {
  if (!Valid(stream) || !text) return tErrParam;
  tErr err = tStream_Write(stream, reinterpret_cast<const u8*>(text), static_cast<u32>(std::strlen(text)));
  if (err != tErrNone) return err;
  const u8 zero = 0;
  // The terminating zero goes out as a separate one-byte write.
  return tStream_Write(stream, &zero, 1);
}

GV_API tErr tStream_WriteRecord(tStream* stream, const u8* data, u32 count, const u8* terminator,
                                u32 terminatorLength) {
  if (!Valid(stream) || !data || !terminator || terminatorLength == 0) return tErrParam;
  tErr err = tStream_Write(stream, data, count);
  if (err != tErrNone) return err;
  return tStream_Write(stream, terminator, terminatorLength);
}

GV_API tErr tStream_WriteCStringRecord(tStream* stream, const char* text, const char* terminator) {
  if (!Valid(stream) || !text || !terminator) return tErrParam;
  return tStream_WriteRecord(stream, reinterpret_cast<const u8*>(text),
                             static_cast<u32>(std::strlen(text)),
                             reinterpret_cast<const u8*>(terminator),
                             static_cast<u32>(std::strlen(terminator)) + 1);
}

GV_API tErr tStream_ReadRecord(tStream* stream, u8* buffer, u32* length, u32 size,
                               const u8* terminator, u32 terminatorLength) {
  if (length) *length = 0;
  if (!Valid(stream) || !buffer || !terminator || terminatorLength == 0 || size == 0) return tErrParam;
  if (!stream->get) return tErrMode;
  // Bytes taken by this call. The record is known to be longer than `size`
  // only once size + terminatorLength bytes came without the terminator.
  const u64 overrun_at = static_cast<u64>(size) + terminatorLength;
  // The up-front reservation is capped at 4096 bytes whatever size is.
  std::vector<u8> taken;
  try {
    taken.reserve(static_cast<size_t>(std::min<u64>(overrun_at, 4096)));
  } catch (const std::bad_alloc&) {
    return tErrResource;
  }
  for (;;) {
    u8 byte;
    tErr err = NextByte(stream, &byte);
    // Every byte taken goes back, so the next call starts the record over from its first byte.
    if (err == tErrNotReady) {
      tErr back = HandBack(stream, taken.data(), static_cast<u32>(taken.size()));
      return back == tErrNone ? tErrNotReady : back;
    }
    if (err == tErrEOF) {
      if (taken.empty()) return tErrEOF;
      // A final record without a terminator counts as complete when it fits.
      if (taken.size() <= size) {
        std::memcpy(buffer, taken.data(), taken.size());
        if (length) *length = static_cast<u32>(taken.size());
        return tErrNone;
      }
      break;  // longer than `size`: cut below
    }
    if (err != tErrNone) return err;
    try {
      taken.push_back(byte);
    } catch (const std::bad_alloc&) {
      return tErrResource;
    }
    // Checks whether the newest bytes end with the terminator. Example: terminator CR LF and size
    // 4; "ab" then CR LF gives record 2.
    if (taken.size() >= terminatorLength &&
        std::memcmp(taken.data() + taken.size() - terminatorLength, terminator, terminatorLength) == 0) {
      const size_t record = taken.size() - terminatorLength;
      if (record <= size) {
        if (record) std::memcpy(buffer, taken.data(), record);
        if (length) *length = static_cast<u32>(record);
        return tErrNone;
      }
    }
    // Example: size 4 and a 2-byte terminator; after 6 bytes with no terminator the loop stops, 4
    // bytes are delivered, 2 go back and tErrOverrun is returned.
    if (taken.size() >= overrun_at) break;
  }
  // The record does not fit: deliver its first `size` bytes and leave the rest
  // in the stream for the next call.
  std::memcpy(buffer, taken.data(), size);
  if (length) *length = size;
  tErr back = HandBack(stream, taken.data() + size, static_cast<u32>(taken.size() - size));
  return back == tErrNone ? tErrOverrun : back;
}

GV_API tErr tStream_ReadCString(tStream* stream, char* buffer, u32 size) {
  if (!Valid(stream) || !buffer || size < 2) return tErrParam;
  const u8 zero = 0;
  u32 length = 0;
  // size - 1 leaves room for the zero this function appends. Example: size 8 allows 7 characters.
  tErr err = tStream_ReadRecord(stream, reinterpret_cast<u8*>(buffer), &length, size - 1, &zero, 1);
  // length is 0 when tErrEOF comes back, so that case yields an empty string.
  if (err == tErrNone || err == tErrEOF || err == tErrOverrun) buffer[length] = 0;
  return err;
}

GV_API tErr tStream_ReadCStringRecord(tStream* stream, char* buffer, u32 size, const char* terminator) {
  // The terminator is matched without its trailing zero byte, and an empty one is rejected.
  if (!Valid(stream) || !buffer || size < 2 || !terminator || !*terminator) return tErrParam;
  u32 length = 0;
  tErr err = tStream_ReadRecord(stream, reinterpret_cast<u8*>(buffer), &length, size - 1,
                                reinterpret_cast<const u8*>(terminator),
                                static_cast<u32>(std::strlen(terminator)));
  if (err == tErrNone || err == tErrEOF || err == tErrOverrun) buffer[length] = 0;
  return err;
}

}  // extern "C"
