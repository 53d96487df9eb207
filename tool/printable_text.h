// Text from files, devices and servers made safe to print: it may hold bytes
// that would drive the terminal (escape sequences, bell, line breaks).
#ifndef GRIDVAULT_TOOL_PRINTABLE_TEXT_H
#define GRIDVAULT_TOOL_PRINTABLE_TEXT_H

#include <string>

// Returns `text` with every byte outside printable ASCII (0x20 to 0x7E)
// replaced by `replacement`. Pure; callable from any thread.
inline std::string printableText(std::string text, char replacement) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) c = replacement;
  }
  return text;
}

#endif
