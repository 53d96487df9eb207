// Fuzzes the settings-file reader and writer: any text loads, and a table
// written out and read back holds only its own entries (blanks at the ends of
// keys and values are not kept by the format), also after a set() of
// arbitrary text: no value can smuggle in a line of its own.
//
// Input: settings-file text, then optionally a NUL, a key, a NUL and a value
// for one set().
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tool/attributes_file.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
  return t;
}

// Every entry read back from `a`'s text is an entry of `a` (as the file
// carries it: key and value without blanks at their ends); nothing else
// appears.
void checkRoundTrip(const AttributesFile& a) {
  AttributesFile b;
  b.loadText(a.text());
  check(b.attributes().size() <= a.attributes().size());
  for (const auto& [key, value] : b.attributes()) {
    bool found = false;
    for (const auto& [k, v] : a.attributes())
      found = found || (trim(k) == key && trim(v) == value);
    check(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);

  AttributesFile a;
  a.loadText(text);
  check(!a.dirty());
  for (const auto& [key, value] : a.attributes()) {
    check(key.find('=') == std::string::npos && key.find('\n') == std::string::npos);
    check(value.find('\n') == std::string::npos);
    check(key.empty() || (!isBlank(key.front()) && !isBlank(key.back())));
    check(value.empty() || (!isBlank(value.front()) && !isBlank(value.back())));
  }
  checkRoundTrip(a);

  if (split != std::string_view::npos) {
    const std::string_view rest = input.substr(split + 1);
    const size_t second = rest.find('\0');
    const std::string key(rest.substr(0, second));
    const std::string value(second == std::string_view::npos ? std::string_view()
                                                             : rest.substr(second + 1));
    const bool stored = a.set(key.c_str(), value);
    if (stored) check(a.getString(key.c_str(), nullptr) == value);
    checkRoundTrip(a);
    (void)a.getInt(key.c_str(), -1);
  }
  return 0;
}
