// Fuzzes the serial wire-frame decoder: the COBS decoder on its own, and the
// packetized stream reading a line of fuzz bytes, checked against a plain
// reference (split at zeros, decode without limits, test length and CRC-8).
// Also feeds the bytes to the framing's write side and checks every wire
// frame it sends.
//
// Input: byte 0 holds flags (bit 0: the line fails instead of going idle at
// its end; bit 1: the line delivers one byte per get and then goes idle, so
// frames arrive across many reads); the rest is the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/cobs.h"
#include "common/crc8.h"
#include "common/packetized_serial.h"
#include "common/serial_stream.h"
#include "gridvault/tStream.h"

// The serial port is not used here: the framing runs over the script below.
tErr gvSerial_Open(const char*, u32, u8, u32, u32, void**) { return tErrIO; }
tErr gvSerial_Get(u8*, void*) { return tErrIO; }
tErr gvSerial_Put(const u8*, void*) { return tErrIO; }
tErr gvSerial_Write(const u8*, u32, void*) { return tErrIO; }
tErr gvSerial_Delete(void*) { return tErrNone; }
tErr gvSerial_SetReadWait(u32, void*) { return tErrNone; }
tErr gvSerial_Control(u32, u32, void*) { return tErrNone; }

namespace {

using Bytes = std::vector<u8>;

// A packet frame of at most 30 bytes and its CRC-8.
constexpr size_t kMaxBody = 31;

#define CHECK(condition) \
  do {                   \
    if (!(condition)) std::abort(); \
  } while (0)

struct Line {
  const u8* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool fail_at_end = false;
  bool trickle = false;
  bool idle_once = false;  // trickle: the next get answers "nothing yet"
  std::vector<Bytes> writes;
};

tErr LineGet(u8* byte, void* ref) {
  auto* line = static_cast<Line*>(ref);
  if (line->pos >= line->size) return line->fail_at_end ? tErrIO : tErrNotReady;
  if (line->idle_once) {
    line->idle_once = false;
    return tErrNotReady;
  }
  *byte = line->data[line->pos++];
  line->idle_once = line->trickle;
  return tErrNone;
}

// A one-byte write goes straight to put, unframed; only write carries frames.
tErr LinePut(const u8*, void*) { return tErrNone; }

tErr LineWrite(const u8* buffer, u32 count, void* ref) {
  static_cast<Line*>(ref)->writes.emplace_back(buffer, buffer + count);
  return tErrNone;
}

tErr LineDelete(void*) { return tErrNone; }

// COBS decoding without any size limit, as published.
bool ReferenceDecode(const Bytes& in, Bytes* out) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    const size_t code = in[i];
    if (code == 0 || i + code > in.size()) return false;
    for (size_t k = 1; k < code; ++k) {
      if (in[i + k] == 0) return false;
      out->push_back(in[i + k]);
    }
    i += code;
    if (code != 0xFF && i < in.size()) out->push_back(0);
  }
  return !in.empty();
}

// The packet bytes a good line delivers: every complete zero-ended segment
// that decodes to frame + CRC-8 with a matching length byte.
Bytes ReferenceFrames(const u8* data, size_t size) {
  Bytes frames;
  Bytes segment;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      segment.push_back(data[i]);
      continue;
    }
    Bytes body;
    if (!segment.empty() && ReferenceDecode(segment, &body) && body.size() >= 3 &&
        body.size() <= kMaxBody && body.size() == static_cast<size_t>(body[1]) + 3 &&
        gv::Crc8(body.data(), body.size() - 1) == body.back()) {
      frames.insert(frames.end(), body.begin(), body.end() - 1);
    }
    segment.clear();
  }
  return frames;
}

void FuzzCobsDecoder(const u8* data, size_t size) {
  const Bytes in(data, data + size);
  Bytes reference;
  const bool reference_ok = ReferenceDecode(in, &reference);
  // Exactly sized output, and one byte short of it.
  Bytes out(size + 1);
  size_t decoded = 0;
  const bool ok = gv::CobsDecode(in.data(), in.size(), out.data(), out.size(), &decoded);
  CHECK(ok == reference_ok);
  if (!ok) return;
  CHECK(decoded == reference.size());
  CHECK(Bytes(out.begin(), out.begin() + decoded) == reference);
  if (decoded > 0) {
    Bytes short_out(decoded - 1);
    CHECK(!gv::CobsDecode(in.data(), in.size(), short_out.data(), short_out.size(), &decoded));
  }
  // Whatever decodes, re-encodes into a form without zeros that decodes alike.
  Bytes encoded(gv::CobsMaxEncodedSize(reference.size()));
  const size_t length = gv::CobsEncode(reference.data(), reference.size(), encoded.data(), encoded.size());
  CHECK(length > 0 && length <= encoded.size());
  for (size_t i = 0; i < length; ++i) CHECK(encoded[i] != 0);
  Bytes again(length + 1);
  CHECK(gv::CobsDecode(encoded.data(), length, again.data(), again.size(), &decoded));
  CHECK(Bytes(again.begin(), again.begin() + decoded) == reference);
}

void FuzzStream(const u8* data, size_t size, u8 flags) {
  Line line;
  line.data = data;
  line.size = size;
  line.fail_at_end = (flags & 1) != 0;
  line.trickle = (flags & 2) != 0;
  tStream* stream = nullptr;
  CHECK(gv::_createPacketizedStream(LineGet, LinePut, LineWrite, LineDelete, &line, nullptr,
                                    &stream) == tErrNone);
  Bytes delivered;
  for (;;) {
    u8 byte = 0;
    const tErr error = tStream_Read(stream, &byte, 1);
    if (error == tErrNone) {
      delivered.push_back(byte);
      continue;
    }
    if (error == tErrNotReady && line.pos < line.size) continue;
    CHECK(error == (line.fail_at_end ? tErrIO : tErrNotReady));
    break;
  }
  CHECK(delivered == ReferenceFrames(data, size));

  // The write side: whatever it accepts goes out as checked wire frames.
  const tErr written = tStream_Write(stream, data, static_cast<u32>(size));
  CHECK(written == tErrNone || written == tErrPacket);
  for (const Bytes& wire : line.writes) {
    CHECK(wire.size() >= 4 && wire.size() <= gv::kPacketizedMaxWireFrame);
    CHECK(wire.back() == 0);
    for (size_t i = 0; i + 1 < wire.size(); ++i) CHECK(wire[i] != 0);
    Bytes body;
    CHECK(ReferenceDecode(Bytes(wire.begin(), wire.end() - 1), &body));
    CHECK(body.size() <= kMaxBody && body.size() == static_cast<size_t>(body[1]) + 3);
    CHECK(body[0] != 0);
    CHECK(gv::Crc8(body.data(), body.size() - 1) == body.back());
  }
  CHECK(tStream_Destroy(&stream) == tErrNone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzCobsDecoder(data + 1, size - 1);
  FuzzStream(data + 1, size - 1, data[0]);
  return 0;
}
