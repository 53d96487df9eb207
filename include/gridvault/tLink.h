/* Links: a byte stream to one device joined to two packet queues, with a
   reader thread that assembles inbound packets (answering synchronisation and
   heartbeat frames itself) and a writer thread that sends queued packets.
   Links are named by ids of one process-wide registry; a second request for a
   device that already has a link shares it. */
#ifndef GRIDVAULT_TLINK_H
#define GRIDVAULT_TLINK_H

#include "gv_defs.h"
#include "tErr.h"
#include "tPacket.h"
#include "tPacketQueue.h"
#include "tStream.h"

GV_BEGIN_DECLS

/* A link id; 0 names no link. */
typedef u32 tLinkRef;
/* A stream handed to tLink_Create. */
typedef tStream* tStreamRef;

/* A link's state. Sending and receiving need linkStatusRunning. */
typedef enum linkStatus {
  linkStatusStopped = 0,
  linkStatusStarting = 1,
  linkStatusRunning = 2,
  linkStatusStopping = 3,
  linkStatusSyncing = 4,
  linkStatusInvalid = 5,
  linkStatusIOError = 6,
  linkStatusPacketError = 8
} linkStatus;

/* User packet filter: sees every complete inbound packet before it is queued
   (heartbeats included) and returns nonzero when it consumed it (the packet is
   then not queued). `packet` is valid only during the call: copy what you
   keep. Runs only on the link's reader thread (never on a caller's), with the
   link's filter lock held: it should return quickly and must not add or
   remove filters of the same link. An exception it throws is caught there
   and the packet counts as not consumed. tLink_Destroy and tLink_Reset of the
   same link, or of a link whose wait or put the thread is in, refuse it with
   tErrMode. */
typedef u8 (*tLinkUserFilter)(const tPacket* packet, void* ref);

/* ---- Creation and teardown. Each creator returns a link id, 0 on failure,
   and on failure leaves nothing behind. Each success adds one use, which
   tLink_Destroy releases. Caller's thread; they block while the link starts. */

/* Link on `stream`, which the link owns from this call on, also when the call
   fails (the stream is then destroyed). Never shared. */
GV_API tLinkRef tLink_Create(tStreamRef stream);

/* Link to the USB device with serial number `serial`, synchronised before it
   is returned; 0 when the device cannot be opened or does not answer the
   synchronisation within about 2 seconds, or when its link serves a sharing
   server. An existing link to the device is shared. */
GV_API tLinkRef tLink_CreateUSB(u32 serial);

/* Link to a device's TCP port: `address` IPv4 in network byte order (as a
   linkSpec holds it), `port` in host order. Shared only with a link of the
   same serial number, address and port; 0 when that link serves a sharing
   server or the connection fails. Not synchronised. */
GV_API tLinkRef tLink_CreateTCPIP(u32 serial, u32 address, u16 port);

/* Link over the packetized serial framing on the serial port at path
   `portName`, at `baud` (2400, 4800, 9600, 19200, 38400, 57600, 115200 or
   230400; any other rate gives 0). Shared with a link of the same serial
   number and port name; 0 when that link serves a sharing server. */
GV_API tLinkRef tLink_CreateSerial(u32 serial, const char* portName, u32 baud);

/* Link through the device-sharing server at `address` (IPv4, network byte
   order) and `port` (host order). A nonzero `ref` naming an existing link
   shares that link instead (0 when it names nothing). */
GV_API tLinkRef tLink_CreateClient(u32 address, u16 port, tLinkRef ref);

/* Starts a device-sharing server on `deviceLink` and returns a client link
   through it, or 0. `*port` receives the server's port; `*interfaceAddress`
   (IPv4, network byte order) names the interface to serve and receives the one
   used; `localOnly` serves this host only. */
GV_API tLinkRef tLink_CreateServer(tLinkRef deviceLink, u16* port, u32* interfaceAddress,
                                   u8 localOnly);

/* Releases one use of `*link`; the last use stops the link and frees it
   (queued packets, stream, filters, packet log): what is queued is sent for
   about a second, a write still blocked then is cut short, and both link
   threads have ended and the transport is closed when this returns (a
   caller's own stream of tLink_Create must bound its writes for that).
   `*link` is set to 0, except when the call is refused with tErrMode: called
   on one of the link's own threads (from a user filter), which the stop
   would have to join, or on a thread inside a wait or put of the link (from
   a packet filter), which the stop would wait for. tErrParam when `link` is
   null or names no link. */
GV_API tErr tLink_Destroy(tLinkRef* link);

/* Stops the link, makes its stream anew (up to 20 tries 100 ms apart) and
   starts it again with new, empty queues (nothing queued for the old
   connection goes out on the new one, which starts with its route frame);
   its user filters, packet log, pooled setting and locks stay. tErrParam for a link that is missing, was
   made on a caller's stream, or is a serial link (refused before anything is
   touched, as is a link through a sharing server while no client stream can
   be made); when no stream can be made the link is left stopped, without
   threads, in linkStatusIOError, and the last stream error is returned.
   tErrMode, touching nothing, when called on one of the link's own threads
   (from a user filter) or inside a wait or put of the link. */
GV_API tErr tLink_Reset(tLinkRef link);

/* The link's status; linkStatusInvalid when `link` names no link. Any thread. */
GV_API linkStatus tLink_GetStatus(tLinkRef link);

/* ---- Packets. Any thread. Taken packets belong to the caller
   (tPacket_Destroy). */

/* Sends `packet`: written at once on the caller's thread when nothing is
   queued before it and no write is under way (then the write's own error
   comes back: tErrBusy, tErrWrite or tErrTimeout when the transport took
   nothing of it in time, which leaves the link running; tErrIO or
   tErrConnection when it is gone, which sets linkStatusIOError), else a copy
   is queued for the link's writer. A full outbound queue (1000 packets) is
   waited on for about a second and then refused with tErrResource; a packet
   is never dropped once this said tErrNone: the writer writes it again after
   a failed write until it goes, and only a stop of the link (destroy, reset)
   drops what is still queued after its drain time. A frame is never left
   half-sent: a write that meets its one-second deadline before any byte
   went fails with nothing sent; one cut after some bytes went counts as
   accepted, and the writer sends the rest before anything else. A write
   blocks the caller for at most about a second.
   A transport found gone (tErrIO, tErrConnection) is another matter: the
   rest of a started write and every packet still queued are dropped then
   (their replies never come), and while the status stays linkStatusIOError
   every put fails at once with that error. Whatever was started or queued
   on one connection never goes out on another: when the transport connects
   anew (a TCP device that reset the connection and listens again), the link
   drops what is left from before and starts the new connection as a fresh
   one does, with its route frame and a synchronisation; puts made after
   that go out behind them. tErrParam for a missing link or an invalid
   packet. */
GV_API tErr tLink_PutPacket(tLinkRef link, const tPacket* packet);

/* Takes the oldest received packet, or NULL. Never waits. */
GV_API tPacket* tLink_GetPacket(tLinkRef link);

/* Takes the oldest received packet, waiting up to `timeoutMs` (0: only what
   is queued already); NULL. The wait ends at its deadline whatever the
   link's filters do. */
GV_API tPacket* tLink_AwaitPacket(tLinkRef link, u32 timeoutMs);

/* Takes the first received packet that `filter` accepts, or NULL. */
GV_API tPacket* tLink_GetFirst(tLinkRef link, tPacketFilter filter, void* ref);

/* Takes the first received packet that `filter` accepts, waiting up to
   `timeoutMs` while the link runs (0: a matching packet queued already):
   NULL at once when the link is not running, as soon as it stops running
   (stopped, transport failed, resynchronising) during the wait, and at the
   deadline whatever the link's filters do. `filter` runs on the calling
   thread. */
GV_API tPacket* tLink_AwaitFirst(tLinkRef link, tPacketFilter filter, void* ref, u32 timeoutMs);

/* Removes every received packet that `filter` accepts; returns how many (0 for
   a missing link). */
GV_API u32 tLink_DrainPackets(tLinkRef link, tPacketFilter filter, void* ref);

/* Pooled writes on (nonzero) or off: the writer gathers queued frames into
   writes of up to 4096 bytes. tErrParam for a missing link. */
GV_API tErr tLink_EnablePooledPackets(tLinkRef link, u8 on);

/* Adds `filter` with `ref` at the end of the link's chain of user filters and
   stores its token (never 0) in *token; the filters run in the order they were
   added and the first that consumes a packet ends the chain. While a link
   has user filters, callers that wait on it leave the reading to its reader
   thread; an add first ends the read of a caller that is reading and waits
   for it to give the stream up. tErrParam for a missing link, a null filter
   or a null token. */
GV_API tErr tLink_AddUserPacketFilter(tLinkRef link, tLinkUserFilter filter, void* ref, u32* token);

/* Removes the filter added under `token`; once it returns the filter is not
   running and will not run again. tErrParam for a missing link; tErrNotFound
   for a token not in the chain. Must not be called from a user filter. */
GV_API tErr tLink_RemoveUserPacketFilter(tLinkRef link, u32 token);

/* The link's own filter slot: installs `filter` with `ref` in it, replacing
   what this call installed before; NULL empties the slot. Filters added with
   tLink_AddUserPacketFilter are not touched. tErrParam for a missing link. */
GV_API tErr tLink_InstallUserPacketFilter(tLinkRef link, tLinkUserFilter filter, void* ref);

/* ---- Packet log: a ring of the link's recent frames (direction 1 sent,
   2 received, 3 a text marker), each record a direction byte, a length byte
   and the bytes. Any thread. */

typedef struct tPacketLog tPacketLog;

/* Sets the size of the log made by the next enable: 0 or negative means
   65536. tErrParam for a missing link or a size above 0x4000000; tErrBusy once
   the log exists. */
GV_API tErr tLink_PacketDebug_SetLogSize(tLinkRef link, s32 size);

/* Makes the link's log when it has none and marks it enabled. tErrParam for a
   missing link; tErrResource when the log or its lock cannot be made. Once
   made, the log records every frame until the link is destroyed. */
GV_API tErr tLink_PacketDebug_Enable(tLinkRef link);

/* Marks the log disabled (recording goes on). tErrParam for a missing link;
   tErrNotReady when the link has no log. */
GV_API tErr tLink_PacketDebug_Disable(tLinkRef link);

/* Takes the oldest record, as tPacketLog_Get. tErrParam for a missing link;
   tErrNotReady when the link has no log. */
GV_API tErr tLink_PacketDebug_Read(tLinkRef link, u32* direction, u32* length, u8* bytes);

/* Adds a record, as tPacketLog_Put. tErrParam for a missing link; tErrNotReady
   when the link has no log. */
GV_API tErr tLink_PacketDebug_Write(tLinkRef link, u8 direction, u32 length, const u8* bytes);

/* Returns a new empty log of `size` bytes, or NULL when size is below 3 or
   memory runs out. Not locked: the caller serialises its use. */
GV_API tPacketLog* tPacketLog_Create(u32 size);

/* Frees `*log` (when not NULL) and clears it. Always tErrNone. */
GV_API tErr tPacketLog_Destroy(tPacketLog** log);

/* Appends a record, evicting the oldest records until it fits. tErrOverrun
   when it can never fit (length + 2 not below the log's size) or is longer
   than 255 bytes; tErrParam for a null log or null bytes with a nonzero
   length. */
GV_API tErr tPacketLog_Put(tPacketLog* log, u8 direction, u32 length, const u8* bytes);

/* Takes the oldest record: *direction, *length and the bytes. In: *length is
   the capacity of `bytes`. tErrNotFound when empty; tErrOverrun when the
   record is longer than the capacity (*length then holds its length and the
   record stays); tErrParam for null arguments. */
GV_API tErr tPacketLog_Get(tPacketLog* log, u32* direction, u32* length, u8* bytes);

GV_END_DECLS

#endif
