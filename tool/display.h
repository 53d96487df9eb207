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
// information lines.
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
// and `label` (may be null), starting with "\r" and without line break.
// The fraction is clamped to 0..1; a label too long for a bar gets a bar of
// width one (just the ">" marker). Exposed for tests.
std::string formatProgressLine(double fraction, const char* label);

#endif
