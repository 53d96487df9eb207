// A display for tests: records every call it receives, in order, and prints
// nothing. Use it wherever the tool wants a FlasherDisplayInterface.
#ifndef GRIDVAULT_TESTS_SIM_RECORDING_DISPLAY_H
#define GRIDVAULT_TESTS_SIM_RECORDING_DISPLAY_H

#include <string>
#include <vector>

#include "tool/display.h"

namespace gvsim {

class RecordingDisplay final : public FlasherDisplayInterface {
 public:
  enum class Kind { Clear, Progress, Activity, Info, Error };

  // One recorded call. `flag` is keep (Clear) or on (Activity); `fraction` is the
  // progress fraction as given; `text` is the label or the line; `hasText` is
  // false when the label was null.
  struct Call {
    Kind kind;
    bool flag = false;
    double fraction = 0.0;
    std::string text;
    bool hasText = false;
  };

  void clear(bool keep) override { calls.push_back({Kind::Clear, keep, 0.0, {}, false}); }
  void showProgress(double fraction, const char* label) override {
    calls.push_back({Kind::Progress, false, fraction, label ? label : "", label != nullptr});
  }
  void showActivity(bool on, const char* label) override {
    calls.push_back({Kind::Activity, on, 0.0, label ? label : "", label != nullptr});
  }
  void info(const char* text) override {
    calls.push_back({Kind::Info, false, 0.0, text ? text : "", text != nullptr});
  }
  void error(const char* text) override {
    calls.push_back({Kind::Error, false, 0.0, text ? text : "", text != nullptr});
  }

  // Returns the texts of the calls of `kind`, in order.
  std::vector<std::string> lines(Kind kind) const {
    std::vector<std::string> out;
    for (const Call& c : calls) {
      if (c.kind == kind) out.push_back(c.text);
    }
    return out;
  }
  std::vector<std::string> infoLines() const { return lines(Kind::Info); }
  std::vector<std::string> errorLines() const { return lines(Kind::Error); }

  // Returns true when some info or error line contains `needle`.
  bool saw(const std::string& needle) const {
    for (const Call& c : calls) {
      if ((c.kind == Kind::Info || c.kind == Kind::Error) && c.text.find(needle) != std::string::npos)
        return true;
    }
    return false;
  }

  // Returns how many calls of `kind` were recorded.
  size_t count(Kind kind) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.kind == kind ? 1 : 0;
    return n;
  }

  std::vector<Call> calls;
};

}  // namespace gvsim

#endif
