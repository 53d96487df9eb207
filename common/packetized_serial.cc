#include "common/packetized_serial.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "common/cobs.h"
#include "common/crc8.h"
#include "common/sdk_trace.h"
#include "common/serial_stream.h"
#include "gridvault/tPacket.h"

namespace gv {
namespace {

constexpr u16 kPacketizedCheck = 0xC0B5;
// Encoded bytes of the largest wire frame, without the delimiter.
constexpr u32 kReceiveBufferSize = 32;
// Frame bytes plus the CRC-8.
constexpr u32 kBodySize = TPACKET_MAX_FRAME + 1;
// Longest one get may go on reading bytes that never complete a frame.
constexpr auto kReadBudget = std::chrono::milliseconds(1000);

std::atomic<u64> g_dropped_frames{0};

struct PacketizedContext {
  tStreamGetProc get = nullptr;
  tStreamPutProc put = nullptr;
  tStreamWriteProc write = nullptr;
  tStreamDeleteProc del = nullptr;
  void* ref = nullptr;
  tStreamWaitProc wait = nullptr;
  gvStreamControlProc control = nullptr;
  u16 check = kPacketizedCheck;

  // Receiving: the reader thread's alone.
  u8 receive[kReceiveBufferSize] = {};
  u32 receive_count = 0;
  bool receive_overflow = false;  // more than 32 bytes before the delimiter
  // The checked frame being delivered (its CRC-8 after it); bytes are left
  // while frame_position < frame_length.
  u8 frame[kBodySize] = {};
  u32 frame_length = 0;
  u32 frame_position = 0;

  // Sending: the writer thread's alone.
  tPacket* gather = nullptr;
  // A write of a wire frame failed, so part of it may be on the line: the
  // next wire frame starts with kCutMark, which makes the device's decoder
  // drop the fragment instead of joining it to that frame.
  bool line_cut = false;
};

PacketizedContext* Context(void* ref) {
  auto* context = static_cast<PacketizedContext*>(ref);
  return context != nullptr && context->check == kPacketizedCheck ? context : nullptr;
}

// Checks one gathered wire frame (without its delimiter) and, when it is good,
// makes it the ready frame. False for a frame to drop. Decodes straight into
// `frame`: called only once the previous frame was delivered whole.
bool AcceptWireFrame(PacketizedContext* c) {
  u8* body = c->frame;
  size_t size = 0;
  if (c->receive_overflow ||
      !CobsDecode(c->receive, c->receive_count, body, sizeof c->frame, &size))
    return false;
  if (size < 3 || size != static_cast<size_t>(body[1]) + 3) return false;
  if (Crc8(body, size - 1) != body[size - 1]) return false;
  c->frame_length = static_cast<u32>(size - 1);
  c->frame_position = 0;
  return true;
}

bool FrameReady(const PacketizedContext* c) { return c->frame_position < c->frame_length; }

tErr DeliverFrameByte(PacketizedContext* c, u8* byte) {
  *byte = c->frame[c->frame_position++];
  return tErrNone;
}

// Ends a cut wire frame: a COBS code byte for an empty block, then the
// delimiter. Whatever of the cut frame went (all of it but its delimiter
// included) then decodes one byte too long, or as a broken block, and fails
// the device's checks; on a clean line the two bytes are an empty frame,
// which the device drops too.
constexpr u8 kCutMark[2] = {0x01, 0x00};
constexpr u32 kCutMarkSize = sizeof kCutMark;

// Sends one wire frame (which follows kCutMarkSize spare bytes in `wire`)
// through the inner transport, after kCutMark when the frame before it was
// cut. A failure marks the line cut.
tErr SendWire(PacketizedContext* c, u8* wire, u32 wire_length) {
  std::memcpy(wire, kCutMark, kCutMarkSize);
  const u8* from = c->line_cut ? wire : wire + kCutMarkSize;
  const u32 length = c->line_cut ? wire_length + kCutMarkSize : wire_length;
  tErr error = tErrNone;
  if (c->write != nullptr) {
    error = c->write(from, length, c->ref);
  } else if (c->put == nullptr) {
    return tErrMode;
  } else {
    for (u32 i = 0; i < length && error == tErrNone; ++i) error = c->put(&from[i], c->ref);
  }
  c->line_cut = error != tErrNone;
  return error;
}

// A failure that passes (the line did not drain in time); any other ends the
// write.
bool PassingFailure(tErr error) { return error == tErrTimeout || error == tErrBusy; }

// Frames, encodes and sends the gathered packet; resets it. Once an earlier
// frame of the same write went (`frames_sent`), a frame the line does not
// take in time is sent again until it goes or the line fails or stops, so a
// write that fails has put no whole frame of its buffer on the line.
tErr SendGathered(PacketizedContext* c, bool frames_sent) {
  u8 body[kBodySize];
  u32 size = 0;
  tErr error = tPacket_GetBytes(c->gather, body, TPACKET_MAX_FRAME, &size);
  tPacket_Reset(c->gather);
  if (error != tErrNone) return error;
  body[size] = Crc8(body, size);
  u8 wire[kCutMarkSize + kPacketizedMaxWireFrame];
  const size_t encoded =
      CobsEncode(body, size + 1, wire + kCutMarkSize, sizeof wire - kCutMarkSize - 1);
  if (encoded == 0) return tErrOverrun;  // cannot happen for a frame of at most 30 bytes
  wire[kCutMarkSize + encoded] = 0;
  const u32 wire_length = static_cast<u32>(encoded + 1);
  for (;;) {
    error = SendWire(c, wire, wire_length);
    if (error == tErrNone || !frames_sent || !PassingFailure(error)) return error;
    SdkTrace(0x02, "packetized serial: line did not drain, sending the frame again\n");
  }
}

}  // namespace

u64 PacketizedDroppedFrames() { return g_dropped_frames.load(std::memory_order_relaxed); }

tErr _packetizedRead(u8* byte, void* ref) {
  PacketizedContext* c = Context(ref);
  if (c == nullptr || byte == nullptr) return tErrParam;
  if (FrameReady(c)) return DeliverFrameByte(c, byte);
  if (c->get == nullptr) return tErrMode;

  const auto give_up = std::chrono::steady_clock::now() + kReadBudget;
  for (;;) {
    u8 in = 0;
    const tErr error = c->get(&in, c->ref);
    if (error != tErrNone) return error;  // tErrNotReady: the line was idle for the read time
    if (in != 0) {
      if (c->receive_count < kReceiveBufferSize) {
        c->receive[c->receive_count++] = in;
      } else {
        c->receive_overflow = true;
      }
    } else if (c->receive_count > 0 || c->receive_overflow) {
      const bool good = AcceptWireFrame(c);
      const u32 gathered = c->receive_count;
      c->receive_count = 0;
      c->receive_overflow = false;
      if (good) return DeliverFrameByte(c, byte);
      g_dropped_frames.fetch_add(1, std::memory_order_relaxed);
      SdkTrace(0x02, "packetized serial: dropped a bad wire frame of %u bytes\n", gathered);
    }
    if (std::chrono::steady_clock::now() >= give_up) return tErrNotReady;
  }
}

namespace {

// Writes whole frames; `*sent` counts the bytes of the frames that went. With
// `retry_later_frames` a frame after the first that the line does not take in
// time is sent again (see SendGathered).
tErr PacketizedWrite(PacketizedContext* c, const u8* buffer, u32 count, u32* sent,
                     bool retry_later_frames) {
  *sent = 0;
  if (count == 0) return tErrNone;
  if (buffer == nullptr) return tErrParam;
  for (u32 i = 0; i < count; ++i) {
    if (tPacket_AddByte(c->gather, buffer[i]) != tErrNone) {
      // The buffer is not a run of whole frames: nothing after this byte can
      // be framed reliably, so none of it goes on the line.
      tPacket_Reset(c->gather);
      SdkTrace(0x02, "packetized serial: refused a malformed outgoing frame\n");
      return tErrPacket;
    }
    if (tPacket_IsComplete(c->gather)) {
      const tErr error = SendGathered(c, retry_later_frames && *sent > 0);
      if (error != tErrNone) return error;  // the line failed or stalled: send no more
      *sent = i + 1;
    }
  }
  *sent = count;
  return tErrNone;
}

}  // namespace

tErr _packetizedWrite(const u8* buffer, u32 count, void* ref) {
  PacketizedContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  u32 sent = 0;
  return PacketizedWrite(c, buffer, count, &sent, true);
}

tErr _packetizedWriteSome(const u8* buffer, u32 count, u32* sent, void* ref) {
  if (sent == nullptr) return tErrParam;
  *sent = 0;
  PacketizedContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  return PacketizedWrite(c, buffer, count, sent, false);
}

tErr _packetizedPut(const u8* byte, void* ref) {
  PacketizedContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  if (c->put == nullptr) return tErrMode;
  return c->put(byte, c->ref);
}

tErr _packetizedDelete(void* ref) {
  PacketizedContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  const tErr result = c->del != nullptr ? c->del(c->ref) : tErrNone;
  tPacket_Destroy(&c->gather);
  c->check = 0;
  delete c;
  return result;
}

tErr _packetizedWait(u32 milliseconds, void* ref) {
  PacketizedContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  if (c->wait == nullptr) return tErrMode;
  return c->wait(milliseconds, c->ref);
}

tErr _packetizedControl(u32 op, u32 value, void* ref) {
  PacketizedContext* c = Context(ref);
  if (c == nullptr) return tErrParam;
  if (c->control == nullptr) return tErrMode;
  return c->control(op, value, c->ref);
}

tErr _createPacketizedStream(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                             tStreamDeleteProc del, void* ref, tStreamWaitProc wait,
                             tStream** stream, gvStreamControlProc control) {
  if (stream == nullptr) return tErrParam;
  *stream = nullptr;
  auto* c = new (std::nothrow) PacketizedContext;
  if (c == nullptr) return tErrMemory;
  c->gather = tPacket_Create();
  if (c->gather == nullptr) {
    delete c;
    return tErrMemory;
  }
  c->get = get;
  c->put = put;
  c->write = write;
  c->del = del;
  c->ref = ref;
  c->wait = wait;
  c->control = control;
  tStream* made = tStream_Create(_packetizedRead, _packetizedPut, _packetizedWrite,
                                 _packetizedDelete, c);
  if (made == nullptr) {
    tPacket_Destroy(&c->gather);
    c->check = 0;
    delete c;
    return tErrResource;
  }
  if (wait != nullptr) tStream_SetWaitProc(made, _packetizedWait);
  if (control != nullptr) gvStream_SetControlProc(made, _packetizedControl);
  gvStream_SetWriteSomeProc(made, _packetizedWriteSome);
  *stream = made;
  return tErrNone;
}

}  // namespace gv

tErr tStream_CreateSerial_Packetized(const char* port, u32 baudIndex, u8 parity,
                                     u32 sevenDataBits, u32 twoStopBits, tStream** stream) {
  if (stream == nullptr) return tErrParam;
  *stream = nullptr;
  void* serial = nullptr;
  const tErr opened = gvSerial_Open(port, baudIndex, parity, sevenDataBits, twoStopBits, &serial);
  if (opened != tErrNone) return opened;
  const tErr made = gv::_createPacketizedStream(gvSerial_Get, gvSerial_Put, gvSerial_Write,
                                                gvSerial_Delete, serial, gvSerial_SetReadWait,
                                                stream, gvSerial_Control);
  if (made != tErrNone) gvSerial_Delete(serial);  // settings back, port closed
  return made;
}
