/* The device transports as byte streams: a TCP connection and a USB device.
   (The serial transports are in tStream.h.) */
#ifndef GRIDVAULT_TSTREAMTRANSPORTS_H
#define GRIDVAULT_TSTREAMTRANSPORTS_H

#include "gv_defs.h"
#include "tErr.h"
#include "tStream.h"

GV_BEGIN_DECLS

/* Connects to a device's TCP port and makes a stream over the connection.
   `address` is the IPv4 address in network byte order (as a linkSpec holds
   it), `port` in host order. Packet frames travel bare (address, length,
   data). The connection attempt waits at most 5 seconds.
   Reads answer at once (tErrNotReady when no byte is there) until
   tStream_SetReadTimeout lets them wait; a connection the device closed gives
   tErrConnection on every later read and write; a connection it reset gives
   tErrConnection once and is made anew by the next read or write. A write
   that could send no byte within one second gives up (tErrBusy, a passing
   stall, nothing sent); once a byte went it goes on until the whole buffer
   is sent, however long the device takes, so that no frame is left cut. A
   stop of the link ends a waiting write at once (tErrCancel); one stopped
   inside a frame drops the connection, which is made anew by the next read
   or write.
   Returns tErrNone and the stream in *stream, or tErrResource for every
   failure (null out-pointer, no connection, no memory); *stream is null then.
   Callable from any thread; the stream is then used as every tStream. */
GV_API tErr tStream_CreateSocket(u32 address, u16 port, tStream** stream);

/* Opens the USB device with the serial number `serial` (the kernel device
   "/dev/gridvault.%08X" when present, else the family's interface through
   the USB library) and makes a stream over it. Packet frames travel bare; USB
   keeps the transfer boundaries. A read waits up to 1000 ms for an IN transfer
   (tStream_SetReadTimeout changes that) before tErrNotReady; a device that is
   gone gives tErrIO. Writes go out in chunks of at most one OUT packet (a
   512-byte chunk is cut to 511); a chunk partly written is continued. A write
   that could send no byte within one second gives up (tErrWrite, a passing
   fault, nothing sent); once a byte went it goes on until the whole buffer
   is sent, so that no frame is left cut, ended sooner only by a stop of the
   link or a device that is gone.
   Returns tErrNone and the stream; tErrParam for a null out-pointer;
   tErrNotFound when no such device is present; tErrBusy when it is held by
   another program; tErrPermission when it may not be opened; tErrInitialization
   when its interface cannot be set up; tErrMemory when the stream cannot be
   made. Callable from any thread. */
GV_API tErr tStream_CreateUSB(u32 serial, tStream** stream);

/* Makes a stream to the device-sharing server at `address` (IPv4, network
   byte order) and `port` (host order): each write of whole packet frames
   leaves as one message per packet (tErrPacket for anything else, tErrBusy
   when the messages cannot be handed over within 1000 ms); received messages
   are read byte by byte (empty ones are skipped). The connection is made in
   the background: a server that is not there shows only as reads that answer
   tErrNotReady. tErrParam for a null out-pointer, tErrConnection for port 0,
   tErrMemory or tErrResource when the stream cannot be made (nothing is left
   behind then). Callable from any thread; the stream is then used as every
   tStream. */
GV_API tErr tStream_CreateClient(u32 address, u16 port, tStream** stream);

GV_END_DECLS

#endif
