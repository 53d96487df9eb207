/* Byte streams: every transport of the SDK (serial port, packetized serial
   port, TCP socket, USB, the device-sharing client, files) is a tStream made
   of up to four transport procedures and an opaque transport context. */
#ifndef GRIDVAULT_TSTREAM_H
#define GRIDVAULT_TSTREAM_H

#include "gv_defs.h"
#include "tErr.h"

GV_BEGIN_DECLS

/* A byte stream. Owned by its creator until tStream_Destroy. A stream has no
   lock: one thread may read while another writes; two threads must not read
   at once. Every function refuses a destroyed or foreign stream with
   tErrParam. */
typedef struct tStream tStream;

/* Delivers one byte into *byte. tErrNotReady when none is available now (the
   only failure after which reading may go on without losing bytes), tErrEOF
   at the end of a finite source, another code when the transport failed or
   its peer is gone. */
typedef tErr (*tStreamGetProc)(u8* byte, void* ref);
/* Sends the one byte that `byte` points to. */
typedef tErr (*tStreamPutProc)(const u8* byte, void* ref);
/* Sends `count` bytes. */
typedef tErr (*tStreamWriteProc)(const u8* buffer, u32 count, void* ref);
/* Releases the transport and its context. */
typedef tErr (*tStreamDeleteProc)(void* ref);
/* Sets how long, in milliseconds, get may wait for a byte before it answers
   tErrNotReady (0: answer at once). Optional; see tStream_SetReadTimeout. */
typedef tErr (*tStreamWaitProc)(u32 milliseconds, void* ref);

/* Makes a stream over the transport procedures (any may be null: no get for an
   output-only transport, no put and write for an input-only one) with an empty
   push-back ring. The stream owns `ref` from then on and hands it to delete on
   destroy. Returns null when memory runs out (`ref` is not released then). */
GV_API tStream* tStream_Create(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                               tStreamDeleteProc del, void* ref);

/* Releases the transport (through delete), the stream and sets *stream to null.
   Returns delete's result (tErrNone without one); tErrParam (and *stream set to
   null) when *stream is null or not a live stream. */
GV_API tErr tStream_Destroy(tStream** stream);

/* Registers the transport's optional wait procedure (null removes it). Called
   by transports right after tStream_Create. tErrParam for a bad stream. */
GV_API tErr tStream_SetWaitProc(tStream* stream, tStreamWaitProc wait);

/* Lets a read wait up to `milliseconds` (at most 1000; more counts as 1000) for
   a byte before it answers tErrNotReady; 0 answers at once (the default). A
   link's reader thread sets 1000 so an idle link sleeps in the kernel and
   still sees a stop within a second. tErrMode when the transport cannot wait;
   tErrParam for a bad stream. Callable from any thread; takes effect at the
   next wait. */
GV_API tErr tStream_SetReadTimeout(tStream* stream, u32 milliseconds);

/* Reads exactly `count` bytes into `buffer`, waiting push-back bytes first.
   tErrNone with all bytes; tErrNotReady when fewer were there: the bytes had
   are handed back to the stream (the next read delivers them first) and
   `buffer` is untouched; tErrEOF at the end of a finite source, with the bytes
   had copied to `buffer`; any other transport failure is returned with the
   bytes had dropped. tErrParam for a bad stream or a null buffer, tErrMode
   without a get procedure, tErrMemory when the bytes could not be handed back. */
GV_API tErr tStream_Read(tStream* stream, u8* buffer, u32 count);

/* Writes `count` bytes: one write call when the transport has write and count
   is above 1, else one put per byte, stopping at the first failure, whose code
   is returned. tErrParam for a bad stream or a null buffer; tErrMode when the
   transport has neither put nor write. */
GV_API tErr tStream_Write(tStream* stream, const u8* buffer, u32 count);

/* Moves bytes from `in` (through its get, not its push-back ring) to `out` one
   at a time until `in` has none. tErrNone when `in` ended (tErrEOF); any other
   failure of get (tErrNotReady included) or of put is returned. tErrParam for a
   bad stream, tErrMode when `in` has no get or `out` no put. */
GV_API tErr tStream_Flush(tStream* in, tStream* out);

/* Writes the text's characters and its terminating 0 byte. */
GV_API tErr tStream_WriteCString(tStream* stream, const char* text);

/* Writes `data` and then `terminator`, each as tStream_Write does. tErrParam for
   a bad stream, a null data or terminator, or a terminatorLength of 0. */
GV_API tErr tStream_WriteRecord(tStream* stream, const u8* data, u32 count,
                                const u8* terminator, u32 terminatorLength);

/* tStream_WriteRecord of the text's characters and of the terminator's
   characters followed by the terminator's own 0 byte. */
GV_API tErr tStream_WriteCStringRecord(tStream* stream, const char* text, const char* terminator);

/* Reads one record ending with the terminator sequence into `buffer` (`size`
   bytes); the terminator is consumed and not stored. *length (when not null)
   gets the record's length.
   tErrNone: a whole record, or the bytes before the end of the stream when at
     least one came.
   tErrEOF: the stream ended before any byte (length 0).
   tErrOverrun: the record is longer than `size`: its first `size` bytes are
     returned and the rest stays in the stream, to be read by the next call.
   tErrNotReady: the record is not complete yet; every byte taken is handed
     back, so a later call reads the whole record.
   Any other read failure is returned with the bytes taken dropped.
   tErrParam for a bad stream, a null buffer or terminator, a terminatorLength
   of 0 or a size of 0; tErrMode without a get procedure. */
GV_API tErr tStream_ReadRecord(tStream* stream, u8* buffer, u32* length, u32 size,
                               const u8* terminator, u32 terminatorLength);

/* tStream_ReadRecord ended by one 0 byte, at most size - 1 characters, then a 0
   byte after them (also on tErrEOF and tErrOverrun). tErrParam when size is
   below 2. */
GV_API tErr tStream_ReadCString(tStream* stream, char* buffer, u32 size);

/* tStream_ReadRecord ended by the terminator's characters (without its 0 byte),
   at most size - 1 characters, then a 0 byte after them. A record written by
   tStream_WriteCStringRecord leaves the terminator's 0 byte in the stream as
   the first byte of the next record. tErrParam when size is below 2 or the
   terminator is null or empty. */
GV_API tErr tStream_ReadCStringRecord(tStream* stream, char* buffer, u32 size, const char* terminator);

/* Makes a stream that reads the file `name` (get and delete only; the end of
   the file is tErrEOF). tErrResource when the name or out-pointer is null, the
   file cannot be opened as tFile_Open opens it (a regular file only, never
   blocking) or the stream cannot be made. */
GV_API tErr tStream_CreateFileInput(const char* name, tStream** stream);

/* Makes a stream that writes the file `name`, created anew (put, write and
   delete only). tErrResource as for tStream_CreateFileInput. */
GV_API tErr tStream_CreateFileOutput(const char* name, tStream** stream);

/* Opens the serial port at the path `port` (a terminal device such as
   /dev/ttyUSB0), exclusively and in raw mode, and makes a stream over it. A
   port that another stream holds (in this process or another, whoever runs
   it) is refused; the speed and framing are read back after they are set, and
   one the driver did not take fails the open.
   baudIndex 0..7 selects 2400, 4800, 9600, 19200, 38400, 57600, 115200,
   230400; `parity` nonzero selects odd parity with checking; sevenDataBits and
   twoStopBits are 0 or 1. Reads answer at once (tErrNotReady when no byte has
   arrived) until tStream_SetReadTimeout asks them to wait; a port whose peer is
   gone answers tErrIO. Writes send the whole buffer within one second, else
   tErrTimeout (a line that does not drain); a hung-up port gives tErrIO and a
   stop of the link ends a waiting write at once (tErrCancel). Destroying the stream waits (bounded by the line time of what is
   queued plus a margin) until the bytes written have left the port, then puts
   the port's former settings back and gives up the hold.
   tErrParam for a null port or out-pointer; tErrRange for a baud index above
   7; tErrMode for sevenDataBits or twoStopBits other than 0 or 1; tErrIO when
   the path cannot be opened, is not a terminal, is held by another stream or
   did not take the settings; tErrResource when the stream
   cannot be made. */
GV_API tErr tStream_CreateSerial(const char* port, u32 baudIndex, u8 parity, u32 sevenDataBits,
                                 u32 twoStopBits, tStream** stream);

/* Opens the serial port as tStream_CreateSerial does and wraps it in the
   packetized framing (COBS with CRC-8, zero-delimited). When the wrapping
   fails, the port's settings are put back, the port is closed and the
   framing's error returned. */
GV_API tErr tStream_CreateSerial_Packetized(const char* port, u32 baudIndex, u8 parity,
                                            u32 sevenDataBits, u32 twoStopBits, tStream** stream);

GV_END_DECLS

#endif
