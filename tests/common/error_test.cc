/*
 * Checks that each tErr code from 0 to 34 maps to its name and description text. Codes outside
 * that range, including negative values and the ends of int, must fall back to the texts of
 * tErrUnknown. Two enumerators are also compared with their codes in the table.
 */
#include "gridvault/tErr.h"

#include <gtest/gtest.h>

#include <climits>
#include <type_traits>

namespace {

// Negative codes must be values a tErr can hold, or reading them is undefined.
static_assert(std::is_same_v<std::underlying_type_t<tErr>, int>);

// One row of the table: a raw int code, and the name and description its lookup must return.
struct ErrorCase {
  int code;
  const char* name;
  const char* description;
};

TEST(ErrorText, NamesAndDescriptions) {
  // The rows run through every code from 0 to 34 in order, then out-of-range codes above and
  // below, including INT_MAX and INT_MIN.
  const ErrorCase cases[] = {
      {0, "tErrNone", "Success, no error"},
      {1, "tErrMemory", "Memory allocation"},
      {2, "tErrParam", "Invalid parameter"},
      {3, "tErrNotFound", "Not found"},
      {4, "tErrFileNameLength", "File name too long"},
      {5, "tErrBusy", "Resource busy"},
      {6, "tErrIO", "Input/Output error"},
      {7, "tErrMode", "Invalid Mode"},
      {8, "tErrWrite", "Write error"},
      {9, "tErrRead", "Read error"},
      {10, "tErrEOF", "End of file"},
      {11, "tErrNotReady", "Not ready, no bytes available"},
      {12, "tErrPermission", "Insufficient permissions"},
      {13, "tErrRange", "Value out of range"},
      {14, "tErrSize", "Invalid Size"},
      {15, "tErrOverrun", "Buffer/queue overrun"},
      {16, "tErrParse", "Parse error"},
      {17, "tErrConfiguration", "Configuration error"},
      {18, "tErrTimeout", "Timeout occurred"},
      {19, "tErrInitialization", "Initialization error"},
      {20, "tErrVersion", "Invalid version"},
      {21, "tErrUnimplemented", "Functionality unimplemented"},
      {22, "tErrDuplicate", "Duplicate request"},
      {23, "tErrCancel", "Cancellation occurred, or did not complete"},
      {24, "tErrPacket", "Packet byte invalid"},
      {25, "tErrConnection", "Connection error"},
      {26, "tErrIndexRange", "Index out of range"},
      {27, "tErrShortCommand", "GridVault command to short"},
      {28, "tErrInvalidEntity", "Invalid entity error"},
      {29, "tErrInvalidOption", "Invalid option code"},
      {30, "tErrResource", "Resource unavailable"},
      {31, "tErrMedia", "Media error"},
      {32, "tErrAsyncReturn", "Asynchronous return error"},
      {33, "tErrStreamStale", "Stream value is stale"},
      {34, "tErrUnknown", "Unknown error"},
      // Out of range, both ways: the texts of code 34.
      {35, "tErrUnknown", "Unknown error"},
      {1000, "tErrUnknown", "Unknown error"},
      {INT_MAX, "tErrUnknown", "Unknown error"},
      {-1, "tErrUnknown", "Unknown error"},
      {INT_MIN, "tErrUnknown", "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each code is cast straight to tErr, so out-of-range values reach the lookup functions
    // unchanged.
    EXPECT_STREQ(tError_GetErrorText(static_cast<tErr>(c.code)), c.name);
    EXPECT_STREQ(tError_GetErrorDescription(static_cast<tErr>(c.code)), c.description);
  }
  // The enumerators carry the codes of the table.
  EXPECT_EQ(tErrShortCommand, 27);
  EXPECT_EQ(tErrUnknown, 34);
}

}  // namespace
