// The tool's console display: every line the tool shows its user goes through a
// FlasherDisplayInterface. CLI_Display is the console implementation; tests use
// gvsim::RecordingDisplay (tests/sim/recording_display.h), which records calls.
#ifndef GRIDVAULT_TOOL_DISPLAY_H
#define GRIDVAULT_TOOL_DISPLAY_H

#include <string>

#include "gridvault/gv_defs.h"

// Abstract display. Used from the tool's main thread only.
class FlasherDisplayInterface {
 public:
  virtual ~FlasherDisplayInterface() = default;

  // Clears the current (progress or activity) line unless `keep` is true.
  virtual void clear(bool keep) = 0;
  // Draws a progress bar for `fraction` (0.0 to 1.0; values outside are clamped)
  // with an optional `label` (may be null). Overwrites the current line.
  virtual void showProgress(double fraction, const char* label) = 0;
  // With `on` true, draws the next frame of the activity indicator after the
  // optional `label` (may be null); with `on` false, clears the line.
  virtual void showActivity(bool on, const char* label) = 0;
  // Prints one information line (`text`, without its line break).
  virtual void info(const char* text) = 0;
  // Prints one error line (`text`, without its line break).
  virtual void error(const char* text) = 0;

  // When set, displayPrintf drops its messages; info and error called directly
  // still print. Written through setMuted.
  u8 muted = 0;
};

// The console display: information to standard output, errors to standard
// error. The progress bar, the activity indicator and line clearing are drawn
// only when standard output is a terminal, so redirected output holds only the
// information lines. The bar and the activity line are fitted to the
// terminal's width, read at each draw, so that a line never wraps (a carriage
// return cannot take back a wrapped line); line clearing erases to the end of
// the line and so never wraps either.
class CLI_Display : public FlasherDisplayInterface {
 public:
  // Sets muted to 0 and switches stdout and stderr to unbuffered mode.
  CLI_Display();

  void clear(bool keep) override;
  void showProgress(double fraction, const char* label) override;
  void showActivity(bool on, const char* label) override;
  void info(const char* text) override;
  void error(const char* text) override;

  // Returns whether the drawing operations are active (stdout is a terminal).
  static bool isTerminal();

  // The errno of the first write to standard output that failed (a full
  // disk, a closed pipe), 0 while none has.
  int outputErrno() const { return outputErrno_; }

 private:
  // Writes `size` bytes of `text` to standard output; remembers the first
  // failure.
  void put(const char* text, size_t size);

  int outputErrno_ = 0;
};

// Ends the run's output: flushes standard output and checks it. When anything
// written to it was lost, says so on standard error (with the cause that
// `display`, may be null, saw) and returns 1; otherwise returns `status`.
int finishStandardOutput(const CLI_Display* display, int status);

// Message levels of displayPrintf.
enum : int { DISPLAY_INFO = 0, DISPLAY_ERROR = 1 };

// Formats a message (at most 2047 characters; longer output is cut) and hands
// it to display->error when `level` is 1, else to display->info. Does nothing
// when the display is muted or null.
void displayPrintf(FlasherDisplayInterface* display, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sets the display's muted flag (not virtual; works on any display).
void setMuted(FlasherDisplayInterface* display, bool muted);

// Returns the text of the progress line that CLI_Display draws for `fraction`
// and `label` (may be null) on a terminal `columns` wide, starting with "\r"
// and without line break. The fraction is clamped to 0..1. With `columns` 0
// (width unknown), or when the line fits in `columns` - 1 columns, the bar is
// the full one: 69 cells, or 65 less the label's length (at least one, the
// ">" marker) with a label. Otherwise the bar shrinks to the cells left beside
// the label and the percent part; below ten cells the label is cut, then
// dropped, and on the narrowest terminals only the percent is left, so the
// line never takes more than `columns` - 1 columns. Exposed for tests.
std::string formatProgressLine(double fraction, const char* label, int columns = 0);

// Returns the activity line that CLI_Display draws for `frame` after `label`
// (may be null) on a terminal `columns` wide: "\r", the label in parentheses,
// the frame and six blanks, "\r". With `columns` 0 (width unknown) or when the
// line with the longest frame (five dots) fits in `columns` - 1 columns the
// line is whole; otherwise the label is cut to the same length for every
// frame (dropped when nothing of it fits) and the rest cut to `columns` - 1
// columns. Exposed for tests.
std::string formatActivityLine(const char* label, const char* frame, int columns = 0);

#endif
