/*
 * Maps tErr codes to a symbolic name and a description through one table indexed by code. Both
 * public lookups share one bounds check, which sends negative and too-large codes to the
 * tErrUnknown row.
 */
#include "gridvault/tErr.h"

namespace {

// One table row: the code's identifier as text and its description. Both are string literals with
// static storage, so callers may keep the pointers.
struct ErrorText {
  const char* name;
  const char* description;
};

// Indexed by code; the last entry also serves every code out of range.
constexpr ErrorText kErrorTexts[] = {
    {"tErrNone", "Success, no error"},
    {"tErrMemory", "Memory allocation"},
    {"tErrParam", "Invalid parameter"},
    {"tErrNotFound", "Not found"},
    {"tErrFileNameLength", "File name too long"},
    {"tErrBusy", "Resource busy"},
    {"tErrIO", "Input/Output error"},
    {"tErrMode", "Invalid Mode"},
    {"tErrWrite", "Write error"},
    {"tErrRead", "Read error"},
    {"tErrEOF", "End of file"},
    {"tErrNotReady", "Not ready, no bytes available"},
    {"tErrPermission", "Insufficient permissions"},
    {"tErrRange", "Value out of range"},
    {"tErrSize", "Invalid Size"},
    {"tErrOverrun", "Buffer/queue overrun"},
    {"tErrParse", "Parse error"},
    {"tErrConfiguration", "Configuration error"},
    {"tErrTimeout", "Timeout occurred"},
    {"tErrInitialization", "Initialization error"},
    {"tErrVersion", "Invalid version"},
    {"tErrUnimplemented", "Functionality unimplemented"},
    {"tErrDuplicate", "Duplicate request"},
    {"tErrCancel", "Cancellation occurred, or did not complete"},
    {"tErrPacket", "Packet byte invalid"},
    {"tErrConnection", "Connection error"},
    {"tErrIndexRange", "Index out of range"},
    {"tErrShortCommand", "GridVault command to short"},
    {"tErrInvalidEntity", "Invalid entity error"},
    {"tErrInvalidOption", "Invalid option code"},
    {"tErrResource", "Resource unavailable"},
    {"tErrMedia", "Media error"},
    {"tErrAsyncReturn", "Asynchronous return error"},
    {"tErrStreamStale", "Stream value is stale"},
    {"tErrUnknown", "Unknown error"},
};
// The row count must equal tErrUnknown + 1, so the table can neither end short of the tErrUnknown
// row nor run past it.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == tErrUnknown + 1);

const ErrorText& Lookup(tErr code) {
  const int index = static_cast<int>(code);
  // The code is checked at both ends as a signed int. For example, code -3 and code tErrUnknown +
  // 5 both get the "tErrUnknown" / "Unknown error" texts.
  if (index < 0 || index > tErrUnknown) return kErrorTexts[tErrUnknown];
  return kErrorTexts[index];
}

}  // namespace

const char* tError_GetErrorText(tErr code) { return Lookup(code).name; }

const char* tError_GetErrorDescription(tErr code) { return Lookup(code).description; }
