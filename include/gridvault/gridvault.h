/* Everything the SDK's flat interface offers, in one include. */
#ifndef GRIDVAULT_GRIDVAULT_H
#define GRIDVAULT_GRIDVAULT_H

#include "gv_defs.h"
#include "tErr.h"
#include "tPacket.h"
#include "tLinkSpec.h"
#include "tVersion.h"
#include "tTime.h"
#include "tFile.h"
#include "tDirectory.h"
#include "tStream.h"
#include "tStreamTransports.h"
#include "tPacketQueue.h"
#include "tMutex.h"
#include "tLogger.h"
#include "tLink.h"
#include "tDiscovery.h"

#endif
