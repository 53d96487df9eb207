// The packetized framing of serial links: each outgoing packet frame goes on
// the line as COBS(frame + CRC-8) followed by a 0x00 delimiter, and incoming
// wire frames are checked and turned back into packet frames. Internal to the
// library; the public creator is tStream_CreateSerial_Packetized.
#ifndef GRIDVAULT_COMMON_PACKETIZED_SERIAL_H
#define GRIDVAULT_COMMON_PACKETIZED_SERIAL_H

#include "common/stream_internal.h"
#include "gridvault/tStream.h"

namespace gv {

// Largest wire frame: 30 frame bytes + CRC, one COBS code byte, the delimiter.
inline constexpr u32 kPacketizedMaxWireFrame = 33;

// Makes a stream of the four framing procedures below over the inner
// transport (`ref` and its procedures; `wait` may be null when the inner
// transport cannot wait). tErrParam for a null `stream` (else *stream is set to
// null first); tErrMemory when the context cannot be had; tErrResource when the
// stream object cannot be made. On failure the inner transport stays open for
// the caller to close; on success the new stream owns it.
tErr _createPacketizedStream(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                             tStreamDeleteProc del, void* ref, tStreamWaitProc wait,
                             tStream** stream, gvStreamControlProc control = nullptr);

// Get: delivers the bytes (address, length, data) of checked frames one call
//   at a time. It reads the line until a whole frame has passed its checks, and
//   answers tErrNotReady only when the inner get reported no byte within the
//   read time (or after one second of bytes that never made a frame; what was
//   gathered is kept). A frame whose COBS blocks, length or CRC-8 is wrong is
//   dropped and counted (PacketizedDroppedFrames) and reading goes on. An inner
//   failure other than tErrNotReady is passed on. Reader thread only.
tErr _packetizedRead(u8* byte, void* ref);
// Write: gathers the bytes into packet frames and sends each complete frame as
//   one wire frame through one inner write, in order. A byte that cannot start
//   or continue a frame (zero address, length above 28) drops it and the rest
//   of the buffer (tErrPacket). An inner failure on the first frame ends the
//   write there and is returned (the frames after it are not sent); on a later
//   frame a line that did not drain in time is written again (so a failed
//   write sent none of its frames, unless the line failed or was stopped).
//   After a failed inner write the next wire frame begins with the bytes 01 00,
//   which end any fragment of the cut frame so that it fails the device's
//   checks (also one that lacked only its delimiter). Bytes of an
//   unfinished frame wait for the next call. Writer thread only.
tErr _packetizedWrite(const u8* buffer, u32 count, void* ref);
// Write-some (the link's write): as Write, except that any inner failure ends
//   the write; `*sent` counts the bytes of the frames that went before it.
tErr _packetizedWriteSome(const u8* buffer, u32 count, u32* sent, void* ref);
// Put: passes the one byte to the inner put, unframed.
tErr _packetizedPut(const u8* byte, void* ref);
// Delete: deletes the inner transport (its result is returned) and the context.
tErr _packetizedDelete(void* ref);
// Wait: passes the read time to the inner transport (tErrMode when it cannot
//   wait).
tErr _packetizedWait(u32 milliseconds, void* ref);

// Number of received wire frames dropped for bad framing or CRC, counted over
// every packetized stream of the process. Callable from any thread.
u64 PacketizedDroppedFrames();

}  // namespace gv

#endif
