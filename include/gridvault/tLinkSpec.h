/* Link specifiers (which device and how to reach it) and model names. */
#ifndef GRIDVAULT_TLINKSPEC_H
#define GRIDVAULT_TLINKSPEC_H

#include "gv_defs.h"
#include "tErr.h"

GV_BEGIN_DECLS

/* The transport of a linkSpec. A sharing server advertises the link it serves
   with the link's own type plus 4. */
typedef enum linkType {
  USB = 1,           /* direct USB link */
  TCPIP = 2,         /* direct TCP link to the device's IPv4 address and port */
  SERIAL = 3,        /* direct serial-port link */
  SHARED = 4,        /* link through a device-sharing server */
  SHARED_USB = 5,    /* a USB device served by a device-sharing server */
  SHARED_TCPIP = 6,  /* a TCP device served by a device-sharing server */
  SHARED_SERIAL = 7  /* a serial device served by a device-sharing server */
} linkType;

/* Size of the serial port name field, terminator included. */
#define LINKSPEC_PORT_NAME_SIZE 100

/* Names a device and how to reach it: 128 bytes, 32 unsigned 32-bit words.
   Copied whole and passed by value; its bytes on the wire (discovery beacon)
   are the words in little-endian order. */
typedef struct linkSpec {
  u32 type;              /* a linkType value */
  u32 serial_num;        /* the device's serial number */
  u32 module;            /* module address on its bus (8-bit value) */
  u32 router;            /* module address of the router in front of it (8-bit value) */
  u32 router_serial_num; /* serial number of that router */
  u32 model;             /* model number (see tDefs_GetModelName) */
  union {
    u32 ip_address;      /* TCPIP and shared types: IPv4 address, network byte order */
    u32 baudrate;        /* SERIAL: baud rate */
  };
  union {
    u32 ip_port;         /* TCPIP and shared types: TCP port */
    char port_name[LINKSPEC_PORT_NAME_SIZE]; /* SERIAL: NUL-terminated port name, at most 99 characters */
  };
} linkSpec;

/* Returns a new zeroed specifier with `type` set, or null when memory runs
   out. The caller owns it and frees it with tLinkSpec_Destroy. */
GV_API linkSpec* tLinkSpec_Create(linkType type);

/* Returns a new heap copy of `spec`, or null when memory runs out. The caller
   owns it and frees it with tLinkSpec_Destroy. */
GV_API linkSpec* tLinkSpec_Copy(linkSpec spec);

/* Frees `*spec` and sets `*spec` to null. tErrParam when `spec` or `*spec` is
   null, else tErrNone. */
GV_API tErr tLinkSpec_Destroy(linkSpec** spec);

/* Returns the constant name of model number `model` ("Kavo3" for 15), or
   "Unknown" for a number without a name. Never null; callable from any thread. */
GV_API const char* tDefs_GetModelName(int model);

GV_END_DECLS

#endif
