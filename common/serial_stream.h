// The serial-port transport's context and procedures, for transports that
// wrap a serial port in a framing of their own (the packetized serial stream).
// Internal to the library.
#ifndef GRIDVAULT_COMMON_SERIAL_STREAM_H
#define GRIDVAULT_COMMON_SERIAL_STREAM_H

#include "common/stream_internal.h"
#include "gridvault/tStream.h"

// Opens and configures the serial port at `port` as tStream_CreateSerial
// describes (same arguments and errors, except that a null `ref` is tErrParam)
// and stores a new serial context in *ref, owned by the caller until
// gvSerial_Delete. Reads answer at once until gvSerial_SetReadWait.
tErr gvSerial_Open(const char* port, u32 baudIndex, u8 parity, u32 sevenDataBits,
                   u32 twoStopBits, void** ref);

// The tStream procedures over a serial context. A null or foreign context
// gives tErrIO.
// Get: one byte; tErrNotReady when none arrived within the read wait (at once
//   by default); tErrIO when the port failed or its peer is gone.
tErr gvSerial_Get(u8* byte, void* ref);
// Put: gvSerial_Write of one byte.
tErr gvSerial_Put(const u8* byte, void* ref);
// Write: sends all `count` bytes within one second in all; tErrTimeout when
//   the line did not take them in time, tErrCancel when writes were stopped
//   (gvSerial_Control), tErrIO when the port failed.
tErr gvSerial_Write(const u8* buffer, u32 count, void* ref);
// Delete: puts the port's former settings back (tErrIO when that fails), closes
//   the port and frees the context.
tErr gvSerial_Delete(void* ref);

// Sets how long gvSerial_Get waits for a byte: 0 answers at once, values above
// 1000 count as 1000. Has the tStreamWaitProc signature, for
// tStream_SetWaitProc; tErrIO for a null or foreign context. Callable from any
// thread; takes effect at the next get.
tErr gvSerial_SetReadWait(u32 milliseconds, void* ref);

// The gvStream_Control operations (stream_internal.h) on a serial context;
// tErrIO for a null or foreign context. Callable from any thread.
tErr gvSerial_Control(u32 op, u32 value, void* ref);

#endif
