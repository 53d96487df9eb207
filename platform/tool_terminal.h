// The size of the terminal the tool draws on. Callable from any thread.
#ifndef GRIDVAULT_PLATFORM_TOOL_TERMINAL_H
#define GRIDVAULT_PLATFORM_TOOL_TERMINAL_H

namespace gv::platform {

// Returns the width in columns of the terminal open as `fd`, read from its
// window size at each call so that a resize is followed; 0 when `fd` is not a
// terminal or the terminal does not report a width.
int TerminalColumns(int fd);

}  // namespace gv::platform

#endif
