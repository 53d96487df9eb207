// Stream internals that tests look at. Internal to the library.
#ifndef GRIDVAULT_COMMON_STREAM_INTERNAL_H
#define GRIDVAULT_COMMON_STREAM_INTERNAL_H

#include "gridvault/tStream.h"

// The push-back ring's capacity (0 until first needed) and the bytes waiting
// in it; 0 for a bad stream. Same thread rules as tStream_Read.
u32 gvStream_PushBackCapacity(const tStream* stream);
u32 gvStream_PushBackCount(const tStream* stream);

// Controls a transport offers beyond the public procedures, for the link
// that drives it. A transport without a control procedure answers tErrMode.
enum gvStreamOp : u32 {
  // `value` milliseconds become the longest a get waits for a byte; unlike
  // tStream_SetReadTimeout there is no cap, and gvStreamWaitForever waits
  // until a byte comes or a wake or stop ends the wait.
  gvStreamSetReadWait = 1,
  // Ends the get that waits now (or the next one) with tErrNotReady, once.
  gvStreamWakeRead = 2,
  // `value` 1: every get ends at once with tErrNotReady, and every write
  // ends at once with tErrCancel, now and until the stop is taken back with
  // `value` 0. Blocked calls return within a few milliseconds.
  gvStreamStopReads = 3,
  gvStreamStopWrites = 4,
  // For a link whose reading passes between threads, on transports that
  // can watch for bytes without taking them (others answer tErrMode):
  // Waits up to `value` milliseconds (gvStreamWaitForever: no limit),
  // without taking a byte, until new bytes arrive for a get, or the
  // connection needs the attention of a get (closed, reset). tErrNone then;
  // tErrNotReady when the time passed, a wake came (and is taken) or reads
  // are stopped. Bytes the transport took in already are not looked at: the
  // thread that read last reads them (gvStreamHasBuffered) before anyone
  // waits. Any thread, also while another thread reads.
  gvStreamAwaitReadable = 5,
  // `value` 0: new bytes no longer end the waits of gvStreamAwaitReadable
  // (another thread reads them meanwhile), and closing wakes no one; 1: they
  // do again (the initial state), ending a wait at once when bytes are there.
  // Any thread.
  gvStreamGateReads = 6,
  // tErrNone when the next get delivers a byte that the transport took in
  // already, without asking the system; tErrNotReady otherwise. Same thread
  // rules as a get.
  gvStreamHasBuffered = 7,
  // For a transport that connects anew by itself (a TCP stream after a
  // reset): once it did, every write-some fails with tErrConnection, nothing
  // sent, until this op takes the news (tErrNone, once per new connection),
  // so nothing meant for the old connection goes out on the new one.
  // tErrNotReady when there is no news; tErrMode for transports that never
  // connect anew. Same thread rules as a write.
  gvStreamTakeNewConnection = 8,
};
inline constexpr u32 gvStreamWaitForever = 0xFFFFFFFFu;

typedef tErr (*gvStreamControlProc)(u32 op, u32 value, void* ref);

// Installs the transport's control procedure. tErrParam for a bad stream.
tErr gvStream_SetControlProc(tStream* stream, gvStreamControlProc control);

// A write that reports how far it got: sends as much of `count` bytes as the
// transport takes within its write deadline and sets `*sent` to the bytes
// the device will take as sent, whole frames or not (the rest is to follow
// before anything else). tErrNone when all went; else the error that ended
// it. Bytes past `*sent` that reached the line anyway are discarded by the
// device (a framed line ends them with a delimiter).
typedef tErr (*gvStreamWriteSomeProc)(const u8* buffer, u32 count, u32* sent, void* ref);

// Installs the transport's write-some procedure. tErrParam for a bad stream.
tErr gvStream_SetWriteSomeProc(tStream* stream, gvStreamWriteSomeProc write_some);

// Writes through the transport's write-some procedure; a transport without
// one is written with tStream_Write, and `*sent` is then all or nothing.
// tErrParam for a bad stream, a null buffer or a null `sent`. Same thread
// rules as tStream_Write.
tErr gvStream_WriteSome(tStream* stream, const u8* buffer, u32 count, u32* sent);

// Runs one control of the stream's transport. tErrParam for a bad stream,
// tErrMode without a control procedure. Callable from any thread.
tErr gvStream_Control(tStream* stream, u32 op, u32 value);

// The context `stream` was made with when its get procedure is `get` (so a
// transport reaches only streams of its own); null otherwise or for a bad
// stream. Any thread; the context lives as long as the stream.
void* gvStream_ContextOf(const tStream* stream, tStreamGetProc get);

#endif
