// The USB transport: a tStream over one device of the family, chosen by its
// serial number, through the installed USB backend.

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "common/sdk_trace.h"
#include "common/stream_internal.h"
#include "gridvault/tStreamTransports.h"
#include "platform/usb_backend.h"

namespace gv {
namespace {

constexpr u32 kUsbCheck = 0xDEAD;
constexpr u32 kDefaultReadWaitMs = 1000;
constexpr u32 kMaxReadWaitMs = 1000;
// One OUT transfer may take this long, and the whole of one write at most
// kWriteDeadlineMs: a device that takes nothing costs a write one second, and
// a stop waits at most one transfer.
constexpr u32 kWriteTimeoutMs = 400;
constexpr u32 kWriteDeadlineMs = 1000;
// No transfer ends on a full 512-byte packet.
constexpr u32 kFullHighSpeedPacket = 512;

// Owned by the stream. The reading state is the reader thread's; writes keep
// no state between calls.
struct UsbContext {
  u32 check = kUsbCheck;
  std::unique_ptr<UsbConnection> connection;
  std::atomic<u32> read_wait_ms{kDefaultReadWaitMs};
  // gvStreamStopReads / gvStreamStopWrites: checked before every transfer.
  std::atomic<bool> reads_stopped{false};
  std::atomic<bool> writes_stopped{false};
  std::vector<u8> read_buffer;  // one IN transfer's worth
  u32 read_count = 0;
  u32 read_position = 0;
};

UsbContext* Context(void* ref) {
  auto* context = static_cast<UsbContext*>(ref);
  return context != nullptr && context->check == kUsbCheck ? context : nullptr;
}

tErr _usbRead(u8* byte, void* ref) {
  UsbContext* c = Context(ref);
  if (c == nullptr || byte == nullptr) return tErrParam;
  if (!c->connection) return tErrIO;
  if (c->read_position < c->read_count) {
    *byte = c->read_buffer[c->read_position++];
    return tErrNone;
  }
  if (c->reads_stopped.load()) return tErrNotReady;
  u32 received = 0;
  const tErr error = c->connection->BulkRead(c->read_buffer.data(),
                                             static_cast<u32>(c->read_buffer.size()), &received,
                                             c->read_wait_ms.load());
  if (received > c->read_buffer.size()) received = static_cast<u32>(c->read_buffer.size());
  // Bytes are kept whatever ended the transfer (also a time-out whose cancel
  // came too late to stop them).
  if (received > 0 && (error == tErrNone || error == tErrNotReady || error == tErrCancel)) {
    c->read_count = received;
    c->read_position = 1;
    *byte = c->read_buffer[0];
    return tErrNone;
  }
  c->read_count = c->read_position = 0;
  if (error == tErrNone || error == tErrNotReady) return tErrNotReady;
  // Every transfer of a device that is gone fails at once, so each read and
  // write reports it; a passing fault lets the next transfer through.
  SdkTrace(0x01, "usb stream: read failed: %d\n", static_cast<int>(error));
  return error;
}

// Sends `count` bytes in chunks within the write deadline; `*sent_total`
// counts what went. With `finish_started` the deadline holds only until the
// first byte has gone: from then on the write goes on until the buffer is
// whole, so that no frame is left cut (the device would join its first
// bytes to the next frame); only a stop or a failed device ends it sooner (a
// link stops its writes only to close the stream, and closing the device
// ends what it got of the frame).
tErr UsbWrite(UsbContext* c, const u8* buffer, u32 count, u32* sent_total, bool finish_started) {
  *sent_total = 0;
  if (!c->connection) return tErrIO;
  if (count == 0) return tErrNone;
  if (buffer == nullptr) return tErrParam;
  const u32 out_packet = c->connection->OutPacketSize();
  const u32 packet = out_packet == 0 ? 64 : out_packet;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteDeadlineMs);
  while (count > 0) {
    if (c->writes_stopped.load()) return tErrCancel;
    const bool finishing = finish_started && *sent_total > 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // The device took too little in time: a passing fault.
    if (!finishing && left <= 0) return tErrWrite;
    u32 chunk = count < packet ? count : packet;
    if (chunk == kFullHighSpeedPacket) chunk = kFullHighSpeedPacket - 1;
    u32 sent = 0;
    const u32 timeout = finishing || left >= static_cast<long long>(kWriteTimeoutMs)
                            ? kWriteTimeoutMs
                            : static_cast<u32>(left);
    const tErr error = c->connection->BulkWrite(buffer, chunk, &sent, timeout);
    if (sent > chunk) sent = chunk;
    // What went is never sent again: the rest of the chunk follows.
    buffer += sent;
    count -= sent;
    *sent_total += sent;
    if (error == tErrNone || error == tErrTimeout) continue;
    SdkTrace(0x01, "usb stream: write failed: %d\n", static_cast<int>(error));
    return error;
  }
  return tErrNone;
}

tErr _usbWrite(const u8* buffer, u32 count, void* ref) {
  UsbContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  u32 sent = 0;
  return UsbWrite(c, buffer, count, &sent, true);
}

// The link's write: gives up at the deadline, telling how much went; the
// link sends the rest first when it writes again.
tErr _usbWriteSome(const u8* buffer, u32 count, u32* sent, void* ref) {
  UsbContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  return UsbWrite(c, buffer, count, sent, false);
}

tErr _usbPut(const u8* byte, void* ref) { return _usbWrite(byte, 1, ref); }

tErr _usbDelete(void* ref) {
  UsbContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  c->connection.reset();  // cancels, releases the interface and closes the device
  c->check = 0;
  delete c;
  return tErrNone;
}

// Reads cannot be woken (a transfer runs to its time-out), so only the stops
// are offered: a stopped stream starts no further transfer.
tErr _usbControl(u32 op, u32 value, void* ref) {
  UsbContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  switch (op) {
    case gvStreamStopReads:
      c->reads_stopped.store(value != 0);
      return tErrNone;
    case gvStreamStopWrites:
      c->writes_stopped.store(value != 0);
      return tErrNone;
    default:
      return tErrMode;
  }
}

tErr _usbWait(u32 milliseconds, void* ref) {
  UsbContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  c->read_wait_ms.store(milliseconds > kMaxReadWaitMs ? kMaxReadWaitMs : milliseconds);
  return tErrNone;
}

}  // namespace
}  // namespace gv

tErr tStream_CreateUSB(u32 serial, tStream** stream) {
  if (stream == nullptr) return tErrParam;
  *stream = nullptr;
  std::unique_ptr<gv::UsbConnection> connection;
  const tErr opened = gv::GetUsbBackend()->Open(serial, &connection);
  if (opened != tErrNone) {
    gv::SdkTrace(0x01, "usb stream: open %08X: %d\n", serial, static_cast<int>(opened));
    return opened;
  }
  auto* c = new (std::nothrow) gv::UsbContext;
  if (c == nullptr) return tErrMemory;
  const u32 in_size = connection->InPacketSize();
  try {
    c->read_buffer.assign(in_size == 0 ? 64 : in_size, 0);
  } catch (const std::bad_alloc&) {
    delete c;
    return tErrMemory;
  }
  c->connection = std::move(connection);
  tStream* made = tStream_Create(gv::_usbRead, gv::_usbPut, gv::_usbWrite, gv::_usbDelete, c);
  if (made == nullptr) {
    gv::_usbDelete(c);
    return tErrMemory;
  }
  tStream_SetWaitProc(made, gv::_usbWait);
  gvStream_SetControlProc(made, gv::_usbControl);
  gvStream_SetWriteSomeProc(made, gv::_usbWriteSome);
  *stream = made;
  return tErrNone;
}
