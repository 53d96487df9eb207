// A program outside the project: it sees only the installed headers and the
// shared library that pkg-config names.
#include <gridvault/gridvault.h>

#include <cstdio>
#include <cstring>

int main() {
  if (std::strcmp(tError_GetErrorText(tErrTimeout), "tErrTimeout") != 0) return 1;
  std::printf("linked against gridvault: %s\n", tError_GetErrorDescription(tErrNone));
  return 0;
}
