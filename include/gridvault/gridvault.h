/* Everything the SDK's flat interface offers, in one include. */
#ifndef GRIDVAULT_GRIDVAULT_H
#define GRIDVAULT_GRIDVAULT_H

#include "gv_defs.h"
#include "tErr.h"

#endif
