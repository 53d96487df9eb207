// Stream internals that tests look at. Internal to the library.
#ifndef GRIDVAULT_COMMON_STREAM_INTERNAL_H
#define GRIDVAULT_COMMON_STREAM_INTERNAL_H

#include "gridvault/tStream.h"

// The push-back ring's capacity (0 until first needed) and the bytes waiting
// in it; 0 for a bad stream. Same thread rules as tStream_Read.
u32 gvStream_PushBackCapacity(const tStream* stream);
u32 gvStream_PushBackCount(const tStream* stream);

#endif
