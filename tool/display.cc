#include "tool/display.h"

#include <unistd.h>  // isatty: the one terminal query the display needs

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Index of the next activity frame; shared by all displays (main thread only).
u8 g_activityFrame = 0;

const char* const kActivityFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

// Clears the current terminal line: carriage return, then erase to end of line.
constexpr const char kClearLine[] = "\r\x1b[K";

constexpr int kBarWidth = 69;       // equals signs of a full bar without a label
constexpr int kLabelBarSpace = 65;  // bar plus label width with a label

double clampFraction(double fraction) {
  if (std::isnan(fraction) || fraction < 0.0) return 0.0;
  if (fraction > 1.0) return 1.0;
  return fraction;
}

}  // namespace

std::string formatProgressLine(double fraction, const char* label) {
  fraction = clampFraction(fraction);
  const int percent = static_cast<int>(fraction * 100.0);
  int width = kBarWidth;
  std::string line = "\r";
  if (label != nullptr) {
    const size_t len = strlen(label);
    width = len >= static_cast<size_t>(kLabelBarSpace) - 1 ? 1
                                                          : kLabelBarSpace - static_cast<int>(len);
    line += " (";
    line += label;
    line += ") ";
  }
  // `filled` equals signs, the ">" marker, then spaces up to the bar's width.
  const int filled = static_cast<int>(fraction * width);
  const int spaces = width - filled - 1 > 0 ? width - filled - 1 : 0;
  line += '[';
  line.append(static_cast<size_t>(filled), '=');
  line += '>';
  line.append(static_cast<size_t>(spaces), ' ');
  char tail[32];
  snprintf(tail, sizeof tail, "] (%3d%% ) ", percent);
  line += tail;
  return line;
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
}

void CLI_Display::showProgress(double fraction, const char* label) {
  if (!isTerminal()) return;
  const std::string line = formatProgressLine(fraction, label);
  put(line.data(), line.size());
}

void CLI_Display::showActivity(bool on, const char* label) {
  if (!isTerminal()) return;
  if (!on) {
    put(kClearLine, sizeof kClearLine - 1);
    return;
  }
  const char* frame = kActivityFrames[g_activityFrame];
  const std::string line = label != nullptr
                               ? std::string("\r (") + label + ") " + frame + "      \r"
                               : std::string("\r ") + frame + "      \r";
  put(line.data(), line.size());
  g_activityFrame = static_cast<u8>((g_activityFrame + 1) % 8);
}

void CLI_Display::info(const char* text) {
  std::string line = text ? text : "";
  line += '\n';
  put(line.data(), line.size());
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
