#include "gridvault/tErr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ErrorCase {
  int code;
  const char* name;
  const char* description;
};

TEST(ErrorText, NamesAndDescriptions) {
  const ErrorCase cases[] = {
      {0, "tErrNone", "Success, no error"},
      {11, "tErrNotReady", "Not ready, no bytes available"},
      {18, "tErrTimeout", "Timeout occurred"},
      {27, "tErrShortCommand", "GridVault command to short"},
      {34, "tErrUnknown", "Unknown error"},
      {35, "tErrUnknown", "Unknown error"},
      {1000, "tErrUnknown", "Unknown error"},
      {-1, "tErrUnknown", "Unknown error"},
      {-2147483647 - 1, "tErrUnknown", "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(tError_GetErrorText(static_cast<tErr>(c.code)), c.name);
    EXPECT_STREQ(tError_GetErrorDescription(static_cast<tErr>(c.code)), c.description);
  }
}

TEST(ErrorText, EveryCodeHasDistinctTexts) {
  for (int code = 0; code <= tErrUnknown; ++code) {
    const std::string name = tError_GetErrorText(static_cast<tErr>(code));
    EXPECT_EQ(name.rfind("tErr", 0), 0u) << code;
    EXPECT_FALSE(std::string(tError_GetErrorDescription(static_cast<tErr>(code))).empty());
    for (int other = 0; other < code; ++other)
      EXPECT_NE(name, tError_GetErrorText(static_cast<tErr>(other)));
  }
}

}  // namespace
