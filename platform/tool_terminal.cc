/*
 * Reads a terminal's width through the TIOCGWINSZ ioctl, asking again whenever a signal interrupts
 * the call.
 */
#include "platform/tool_terminal.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace gv::platform {

int TerminalColumns(int fd) {
  winsize size{};
  int r;
  do {
    r = ::ioctl(fd, TIOCGWINSZ, &size);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? static_cast<int>(size.ws_col) : 0;
}

}  // namespace gv::platform
