// The one mapping of file-system errno values to tErr, header-only so that
// both the SDK's Linux layer and the tool's file library use it.
#ifndef GRIDVAULT_PLATFORM_ERRNO_ERR_H
#define GRIDVAULT_PLATFORM_ERRNO_ERR_H

#include <errno.h>

#include "gridvault/tErr.h"

namespace gv::platform {

// Maps an errno value to a tErr: a missing name tErrNotFound, denied access or
// a read-only file system tErrPermission, an existing name tErrDuplicate,
// exhausted memory tErrMemory, a busy device tErrBusy, anything else
// `otherwise`.
inline tErr ErrnoToErr(int err, tErr otherwise) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return tErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return tErrPermission;
    case EEXIST:
      return tErrDuplicate;
    case ENOMEM:
      return tErrMemory;
    case EBUSY:
      return tErrBusy;
    default:
      return otherwise;
  }
}

}  // namespace gv::platform

#endif
