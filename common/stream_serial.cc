// The serial-port stream: a terminal device behind the stream procedures.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "common/serial_stream.h"
#include "common/stream_signals.h"
#include "platform/fs.h"
#include "platform/serial_port.h"

namespace platform = gv::platform;

namespace {

// Kept in every context and zeroed on delete; Context rejects a ref whose check differs or whose
// port is missing.
constexpr u32 kSerialCheck = 0xDEEF;
// Cap applied by gvSerial_SetReadWait; a gvStreamSetReadWait sent through gvSerial_Control stores
// its value uncapped.
constexpr u32 kMaxReadWait = 1000;
// The whole of one write ends within this.
constexpr u32 kWriteDeadlineMs = 1000;
// Indexed by baudIndex, which must be 0 to 7; index 2, for example, gives 9600.
constexpr u32 kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

struct SerialContext {
  u32 check = kSerialCheck;
  std::unique_ptr<platform::SerialPort> port;
  u32 baud = 0;
  // The read wait starts at 0 ms until a wait procedure or control sets it.
  gv::StreamSignals signals{0};
  // Bytes taken from the port in one system call and handed out one by one;
  // touched by the reading thread only.
  u8 input[256];
  // input_next equal to input_count means every buffered byte was handed out; both start at 0, so
  // the first get reads the port.
  u32 input_count = 0;
  u32 input_next = 0;
};

SerialContext* Context(void* ref) {
  auto* ctx = static_cast<SerialContext*>(ref);
  return ctx && ctx->check == kSerialCheck && ctx->port ? ctx : nullptr;
}

}  // namespace

// Checks run in order: null arguments give tErrParam, a baud index past the table tErrRange, flags
// other than 0 or 1 tErrMode, and an over-long port name tErrIO. Any nonzero parity selects odd
// parity.
tErr gvSerial_Open(const char* port, u32 baudIndex, u8 parity, u32 sevenDataBits, u32 twoStopBits,
                   void** ref) {
  if (!port || !ref) return tErrParam;
  if (baudIndex >= sizeof kBaudRates / sizeof kBaudRates[0]) return tErrRange;
  if (sevenDataBits > 1 || twoStopBits > 1) return tErrMode;
  if (std::strlen(port) > platform::MaxPathLength()) return tErrIO;
  platform::SerialSettings settings;
  settings.baud = kBaudRates[baudIndex];
  settings.odd_parity = parity != 0;
  settings.seven_data_bits = sevenDataBits == 1;
  settings.two_stop_bits = twoStopBits == 1;
  auto* ctx = new (std::nothrow) SerialContext;
  if (!ctx) return tErrMemory;
  // Any platform open error is reported as tErrIO, and the context is freed.
  tErr err = platform::OpenSerialPort(port, settings, &ctx->port);
  if (err != tErrNone) {
    delete ctx;
    return tErrIO;
  }
  ctx->baud = settings.baud;
  *ref = ctx;
  return tErrNone;
}

tErr gvSerial_Get(u8* byte, void* ref) {
  SerialContext* ctx = Context(ref);
  if (!ctx || !byte) return tErrIO;
  // The port is read only once the buffer is drained, so bytes already taken in are still
  // delivered after reads are stopped.
  if (ctx->input_next == ctx->input_count) {
    if (ctx->signals.reads_stopped()) return tErrNotReady;
    u32 got = 0;
    const gv::platform::WaitCancel cancel = ctx->signals.ReadCancel();
    tErr err =
        ctx->port->Read(ctx->input, sizeof ctx->input, ctx->signals.read_wait_ms(), &got, cancel);
    if (err == tErrNotReady) ctx->signals.TakeWake(cancel);  // a wake ends one wait only
    // On an error the buffer indices stay as they were, so the next get tries the port again.
    if (err != tErrNone) return err;
    ctx->input_count = got;
    ctx->input_next = 0;
  }
  *byte = ctx->input[ctx->input_next++];
  return tErrNone;
}

tErr gvSerial_Write(const u8* buffer, u32 count, void* ref) {
  SerialContext* ctx = Context(ref);
  // A null buffer is accepted only with a count of 0.
  if (!ctx || (!buffer && count)) return tErrIO;
  if (ctx->signals.writes_stopped()) return tErrCancel;
  return ctx->port->Write(buffer, count, kWriteDeadlineMs, ctx->signals.WriteCancel());
}

// A put is a one-byte write, so the same stop and deadline apply to it.
tErr gvSerial_Put(const u8* byte, void* ref) { return gvSerial_Write(byte, 1, ref); }

tErr gvSerial_Delete(void* ref) {
  auto* ctx = static_cast<SerialContext*>(ref);
  // Only the check is tested, so a context without a port is still freed, with tErrIO as the
  // result.
  if (!ctx || ctx->check != kSerialCheck) return tErrIO;
  tErr result = ctx->port ? ctx->port->Close() : tErrIO;
  ctx->check = 0;
  delete ctx;
  return result;
}

tErr gvSerial_SetReadWait(u32 milliseconds, void* ref) {
  SerialContext* ctx = Context(ref);
  if (!ctx) return tErrIO;
  ctx->signals.set_read_wait_ms(milliseconds > kMaxReadWait ? kMaxReadWait : milliseconds);
  return tErrNone;
}

tErr gvSerial_Control(u32 op, u32 value, void* ref) {
  SerialContext* ctx = Context(ref);
  if (!ctx) return tErrIO;
  return ctx->signals.Control(op, value);
}

// `*stream` stays null on every failure; errors from gvSerial_Open are passed through unchanged.
extern "C" GV_API tErr tStream_CreateSerial(const char* port, u32 baudIndex, u8 parity,
                                            u32 sevenDataBits, u32 twoStopBits, tStream** stream) {
  if (!stream) return tErrParam;
  *stream = nullptr;
  void* ref = nullptr;
  tErr err = gvSerial_Open(port, baudIndex, parity, sevenDataBits, twoStopBits, &ref);
  if (err != tErrNone) return err;
  tStream* s = tStream_Create(gvSerial_Get, gvSerial_Put, gvSerial_Write, gvSerial_Delete, ref);
  if (!s) {
    gvSerial_Delete(ref);
    return tErrResource;
  }
  tStream_SetWaitProc(s, gvSerial_SetReadWait);
  // Without this, gvStream_Control answers tErrMode. The serial context never makes a gate, so
  // gvStreamGateReads still answers tErrMode.
  gvStream_SetControlProc(s, gvSerial_Control);
  *stream = s;
  return tErrNone;
}
