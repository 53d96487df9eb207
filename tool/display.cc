#include "tool/display.h"

#include <unistd.h>  // isatty: whether standard output is a terminal

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/tool_signals.h"
#include "platform/tool_terminal.h"

namespace {

// Index of the next activity frame; shared by all displays (main thread only).
u8 g_activityFrame = 0;

const char* const kActivityFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

// Clears the current terminal line: carriage return, then erase to end of line.
constexpr const char kClearLine[] = "\r\x1b[K";

constexpr int kBarWidth = 69;       // equals signs of a full bar without a label
constexpr int kLabelBarSpace = 65;  // bar plus label width with a label
// Fewest bar cells kept beside a label on a narrow terminal before the label
// is cut.
constexpr size_t kMinShrunkBar = 10;
// Characters of the longest activity frame.
constexpr size_t kLongestFrame = 5;

double clampFraction(double fraction) {
  if (std::isnan(fraction) || fraction < 0.0) return 0.0;
  if (fraction > 1.0) return 1.0;
  return fraction;
}

}  // namespace

std::string formatProgressLine(double fraction, const char* label, int columns) {
  fraction = clampFraction(fraction);
  const int percent = static_cast<int>(fraction * 100.0);
  char tail[32];
  snprintf(tail, sizeof tail, "] (%3d%% ) ", percent);
  std::string text = label != nullptr ? label : "";

  // The full layout: a bar of 69 cells, or 65 less the label's length with a
  // label, scaled by `fraction`; at 1.0 the marker takes one cell more.
  int width = kBarWidth;
  if (label != nullptr) {
    width = text.size() >= static_cast<size_t>(kLabelBarSpace) - 1
                ? 1
                : kLabelBarSpace - static_cast<int>(text.size());
  }
  int filled = static_cast<int>(fraction * width);
  int spaces = width - filled - 1 > 0 ? width - filled - 1 : 0;
  const size_t decoration = label != nullptr ? 4 : 0;  // " (" and ") " around the label
  const size_t fullColumns = decoration + text.size() + 2 + filled + spaces + strlen(tail);

  const size_t room = columns > 0 ? static_cast<size_t>(columns) - 1 : fullColumns;
  const size_t fixed = 1 + strlen(tail);  // "[" and the closing part
  bool withLabel = label != nullptr;
  if (fullColumns > room) {
    // Too narrow: the bar takes the cells left beside the label and the
    // percent part, always the same number at every fraction. The label keeps
    // its length while that leaves kMinShrunkBar cells, else it is cut, and
    // dropped when not even one character of it fits.
    if (withLabel && room < fixed + decoration + text.size() + kMinShrunkBar) {
      const size_t keep = room > fixed + decoration + kMinShrunkBar
                              ? room - fixed - decoration - kMinShrunkBar
                              : 0;
      text.resize(std::min(keep, text.size()));
      withLabel = !text.empty();
    }
    const size_t used = fixed + (withLabel ? decoration + text.size() : 0);
    if (room < used + 1) {
      // Not even the marker fits: the percent alone, cut to the room left.
      char shortPercent[16];
      snprintf(shortPercent, sizeof shortPercent, "%3d%%", percent);
      return "\r" + std::string(shortPercent).substr(0, room);
    }
    const int cells = static_cast<int>(room - used);
    filled = static_cast<int>(fraction * (cells - 1));
    spaces = cells - 1 - filled;
  }

  std::string line = "\r";
  if (withLabel) {
    line += " (";
    line += text;
    line += ") ";
  }
  // `filled` equals signs, the ">" marker, then spaces up to the bar's width.
  line += '[';
  line.append(static_cast<size_t>(filled), '=');
  line += '>';
  line.append(static_cast<size_t>(spaces), ' ');
  line += tail;
  return line;
}

std::string formatActivityLine(const char* label, const char* frame, int columns) {
  std::string text = label != nullptr ? label : "";
  const std::string pad = "      ";  // blanks what a longer frame left
  // Whether the line fits is decided for the longest frame, so that the
  // label does not change from frame to frame.
  const size_t longestColumns =
      (label != nullptr ? text.size() + 4 : 1) + kLongestFrame + pad.size();
  std::string visible;
  if (columns <= 0 || longestColumns <= static_cast<size_t>(columns) - 1) {
    visible = label != nullptr ? " (" + text + ") " + frame + pad : " " + std::string(frame) + pad;
  } else {
    // Too narrow: the label is cut so that the longest frame still fits, and
    // dropped when nothing of it would; what remains is cut to the room.
    const size_t room = static_cast<size_t>(columns) - 1;
    const size_t longest = kLongestFrame + pad.size();
    bool withLabel = false;
    if (label != nullptr && room > 4 + longest) {
      text.resize(std::min(text.size(), room - 4 - longest));
      withLabel = true;
    }
    visible = withLabel ? " (" + text + ") " + frame + pad : " " + std::string(frame) + pad;
    visible.resize(std::min(visible.size(), room));
  }
  return "\r" + visible + "\r";
}

CLI_Display::CLI_Display() {
  muted = 0;
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

bool CLI_Display::isTerminal() { return isatty(fileno(stdout)) == 1; }

void CLI_Display::put(const char* text, size_t size) {
  errno = 0;
  if (fwrite(text, 1, size, stdout) != size && outputErrno_ == 0) {
    outputErrno_ = errno != 0 ? errno : EIO;
  }
}

void CLI_Display::clear(bool keep) {
  if (keep || !isTerminal()) return;
  put(kClearLine, sizeof kClearLine - 1);
  gv::platform::SetOutputLineOpen(false);
}

void CLI_Display::showProgress(double fraction, const char* label) {
  if (!isTerminal()) return;
  const std::string line =
      formatProgressLine(fraction, label, gv::platform::TerminalColumns(fileno(stdout)));
  put(line.data(), line.size());
  // A stop notice on the same terminal first ends the bar's line.
  gv::platform::SetOutputLineOpen(true);
}

void CLI_Display::showActivity(bool on, const char* label) {
  if (!isTerminal()) return;
  if (!on) {
    put(kClearLine, sizeof kClearLine - 1);
    gv::platform::SetOutputLineOpen(false);
    return;
  }
  const std::string line = formatActivityLine(label, kActivityFrames[g_activityFrame],
                                              gv::platform::TerminalColumns(fileno(stdout)));
  put(line.data(), line.size());
  gv::platform::SetOutputLineOpen(true);
  g_activityFrame = static_cast<u8>((g_activityFrame + 1) % 8);
}

void CLI_Display::info(const char* text) {
  std::string line = text ? text : "";
  line += '\n';
  put(line.data(), line.size());
  gv::platform::SetOutputLineOpen(false);
}

void CLI_Display::error(const char* text) { fprintf(stderr, "%s\n", text ? text : ""); }

void displayPrintf(FlasherDisplayInterface* display, int level, const char* format, ...) {
  if (display == nullptr || display->muted) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (level == DISPLAY_ERROR) {
    display->error(buffer);
  } else {
    display->info(buffer);
  }
}

void setMuted(FlasherDisplayInterface* display, bool muted) {
  if (display != nullptr) display->muted = muted ? 1 : 0;
}

int finishStandardOutput(const CLI_Display* display, int status) {
  errno = 0;
  const bool flushed = fflush(stdout) == 0;
  const int flushErrno = errno;
  if (flushed && !ferror(stdout)) return status;
  int cause = display != nullptr ? display->outputErrno() : 0;
  if (cause == 0 && !flushed) cause = flushErrno;
  if (cause != 0) {
    fprintf(stderr, "Could not write to standard output: %s\n", strerror(cause));
  } else {
    fprintf(stderr, "Could not write to standard output\n");
  }
  return 1;
}
