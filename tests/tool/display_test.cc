#include "tool/display.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>

#include "tests/sim/recording_display.h"
#include "tests/sim/terminal_screen.h"
#include "tool/debug_log.h"

namespace {

std::string bar(int equals, int spaces) {
  return "[" + std::string(equals, '=') + ">" + std::string(spaces, ' ') + "]";
}

TEST(ProgressLineTest, TableOfFractions) {
  struct Case {
    double fraction;
    const char* label;
    std::string want;
  };
  const std::string label10 = "Transfer10";  // 10 characters: bar width 55
  const Case kCases[] = {
      {0.5, nullptr, "\r" + bar(34, 34) + " ( 50% ) "},
      {0.0, nullptr, "\r" + bar(0, 68) + " (  0% ) "},
      {1.0, nullptr, "\r" + bar(69, 0) + " (100% ) "},
      {-0.5, nullptr, "\r" + bar(0, 68) + " (  0% ) "},
      {7.0, nullptr, "\r" + bar(69, 0) + " (100% ) "},
      {0.999, nullptr, "\r" + bar(68, 0) + " ( 99% ) "},
      {0.5, label10.c_str(), "\r (Transfer10) " + bar(27, 27) + " ( 50% ) "},
      {1.0, label10.c_str(), "\r (Transfer10) " + bar(55, 0) + " (100% ) "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(formatProgressLine(c.fraction, c.label), c.want);
  }
}

TEST(ProgressLineTest, NotANumberReadsAsZero) {
  EXPECT_EQ(formatProgressLine(std::nan(""), nullptr), "\r" + bar(0, 68) + " (  0% ) ");
}

TEST(ProgressLineTest, OverlongLabelKeepsTheMarkerAndNoNegativeWidth) {
  const std::string label(200, 'L');
  for (double f : {0.0, 0.5, 1.0}) {
    const std::string line = formatProgressLine(f, label.c_str());
    const std::string want = f == 0.0   ? "[>] (  0% ) "
                             : f == 0.5 ? "[>] ( 50% ) "
                                        : "[=>] (100% ) ";
    EXPECT_EQ(line, "\r (" + label + ") " + want);
  }
}

TEST(DisplayPrintfTest, LevelsMutingAndTruncation) {
  gvsim::RecordingDisplay display;
  displayPrintf(&display, DISPLAY_INFO, "a %d", 1);
  displayPrintf(&display, DISPLAY_ERROR, "b %s", "x");
  displayPrintf(&display, 7, "c");
  setMuted(&display, true);
  displayPrintf(&display, DISPLAY_ERROR, "dropped");
  display.info("direct");  // a muted display still prints what it is told directly
  setMuted(&display, false);
  const std::string longText(3000, 'x');
  displayPrintf(&display, DISPLAY_INFO, "%s", longText.c_str());
  displayPrintf(nullptr, DISPLAY_INFO, "no display");

  EXPECT_EQ(display.errorLines(), std::vector<std::string>{"b x"});
  const std::vector<std::string> info = display.infoLines();
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0], "a 1");
  EXPECT_EQ(info[1], "c");
  EXPECT_EQ(info[2], "direct");
  EXPECT_EQ(info[3], std::string(2047, 'x'));
}

// Reads all of `file` from the start.
std::string readAll(FILE* file) {
  fflush(file);
  rewind(file);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  return out;
}

// Points stdout (fd 1) at `fd` for the fixture's lifetime.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(CliDisplayTest, RedirectedOutputHoldsOnlyInformationLines) {
  CLI_Display display;
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  {
    StdoutRedirect redirect(fileno(file));
    EXPECT_FALSE(CLI_Display::isTerminal());
    display.showProgress(0.5, nullptr);
    display.showActivity(true, "Downloading");
    display.showActivity(false, "Downloading");
    display.clear(false);
    display.info("one");
    display.showProgress(1.0, "x");
    display.info("two");
  }
  EXPECT_EQ(readAll(file), "one\ntwo\n");
  fclose(file);
}

// Reads what is available on the pty master within a short bounded wait.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(CliDisplayTest, TerminalGetsBarActivityFramesAndLineClearing) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios tio;
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  cfmakeraw(&tio);  // no newline translation, no echo
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);

  CLI_Display display;
  std::string got;
  {
    StdoutRedirect redirect(slave);
    ASSERT_TRUE(CLI_Display::isTerminal());
    display.showActivity(false, nullptr);  // start from a known line
    for (int i = 0; i < 9; ++i) display.showActivity(true, "Downloading");
    display.clear(true);   // keep: nothing written
    display.clear(false);
    display.showProgress(0.5, nullptr);
    display.info("done");
  }
  got = drain(master);
  close(slave);
  close(master);

  // The frame counter is shared process-wide, so find where this run started.
  const char* frames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
  bool matched = false;
  for (int start = 0; start < 8 && !matched; ++start) {
    std::string want = "\r\x1b[K";
    for (int i = 0; i < 9; ++i) {
      want += std::string("\r (Downloading) ") + frames[(start + i) % 8] + "      \r";
    }
    want += "\r\x1b[K";
    want += formatProgressLine(0.5, nullptr);
    want += "done\n";
    if (got == want) matched = true;
  }
  EXPECT_TRUE(matched) << "got: " << got;
}

TEST(CliDisplayTest, ActivityFramesCycleFromOneDot) {
  // Five calls after a full cycle show one to five dots; the ninth is one dot again.
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios tio;
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  CLI_Display display;
  std::string got;
  {
    StdoutRedirect redirect(slave);
    for (int i = 0; i < 16; ++i) display.showActivity(true, nullptr);
  }
  got = drain(master);
  close(slave);
  close(master);
  // 16 frames cover two full cycles whatever the start; each frame appears twice.
  std::vector<std::string> seen;
  size_t pos = 0;
  while ((pos = got.find("\r ", pos)) != std::string::npos) {
    const size_t end = got.find(' ', pos + 2);
    seen.push_back(got.substr(pos + 2, end - pos - 2));
    pos = got.find('\r', end);
    ++pos;
  }
  ASSERT_EQ(seen.size(), 16u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(seen[i], seen[i + 8]);
  size_t one = 0;
  while (one < 8 && seen[one] != ".") ++one;
  ASSERT_LT(one, 8u);
  const char* order[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(seen[one + i], order[i]);
}

// Draws with `draw` on `pty` as standard output and returns the bytes written.
template <typename Draw>
std::string drawOn(gvsim::PseudoTerminal& pty, Draw draw) {
  {
    StdoutRedirect redirect(pty.slave());
    draw();
  }
  return pty.ReadAll();
}

// The bar between "[" and "]" of `row`: filled equals signs, the ">" marker,
// then blanks. Returns the number of equals signs, or -1 when the bar is not
// of that shape; `cells` gets the bar's width.
int barFill(const std::string& row, size_t* cells) {
  const size_t open = row.find('[');
  const size_t close = row.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return -1;
  const std::string bar = row.substr(open + 1, close - open - 1);
  *cells = bar.size();
  const size_t marker = bar.find('>');
  if (marker == std::string::npos || bar.find_first_not_of('=') != marker ||
      bar.find_first_not_of(' ', marker + 1) != std::string::npos) {
    return -1;
  }
  return static_cast<int>(marker);
}

// Progress drawn on terminals of several widths, with and without a label:
// no line is wider than the terminal less one column, nothing wraps, the
// label and the percent part stay whole, and from 81 columns (82 at 100 %,
// which is one column wider) the line is the full layout. The display reads
// the width at each draw, so one terminal resized between draws is followed.
TEST(CliDisplayTest, ProgressFitsTheTerminalWidth) {
  gvsim::PseudoTerminal pty(80);
  ASSERT_TRUE(pty.ok());
  CLI_Display display;
  for (int width : {40, 60, 80, 81, 120, 60}) {
    ASSERT_TRUE(pty.Resize(width));
    for (const char* label : {static_cast<const char*>(nullptr), "Firmware"}) {
      for (double fraction : {0.0, 0.5, 1.0}) {
        const int percent = static_cast<int>(fraction * 100);
        SCOPED_TRACE(testing::Message() << "width " << width << ", label "
                                        << (label ? label : "none") << ", " << percent << " %");
        const std::string bytes =
            drawOn(pty, [&] { display.showProgress(fraction, label); });
        gvsim::TerminalScreen screen(width);
        screen.Feed(bytes);
        EXPECT_EQ(screen.unknown(), "");
        EXPECT_LE(screen.widest(), static_cast<size_t>(width - 1));
        EXPECT_EQ(screen.wraps(), 0u);
        const std::vector<std::string> rows = screen.Rows();
        ASSERT_EQ(rows.size(), 1u) << bytes;
        const std::string& row = rows[0];

        const bool fullLayout = width >= 82 || (width == 81 && fraction < 1.0);
        if (fullLayout) {
          EXPECT_EQ(bytes, formatProgressLine(fraction, label));
          continue;
        }
        char percentPart[16];
        snprintf(percentPart, sizeof percentPart, "] (%3d%% )", percent);
        EXPECT_EQ(row.substr(row.size() - strlen(percentPart)), percentPart) << row;
        if (label != nullptr) {
          EXPECT_EQ(row.rfind(" (Firmware) [", 0), 0u) << row;
        }
        // A shrunk bar takes every column up to the last but one, and is
        // filled in proportion, the marker in its last cell at 100 %.
        EXPECT_EQ(bytes.size(), static_cast<size_t>(width)) << bytes;  // "\r" + width - 1
        size_t cells = 0;
        const int filled = barFill(row, &cells);
        ASSERT_GE(filled, 0) << row;
        EXPECT_EQ(filled, static_cast<int>(fraction * static_cast<double>(cells - 1))) << row;
      }
    }
  }
}

TEST(ProgressLineTest, NarrowTerminalsCutTheLabelThenKeepThePercent) {
  struct Case {
    int columns;
    const char* label;
    double fraction;
    std::string want;
  };
  const Case kCases[] = {
      // Ten bar cells are kept beside the label; the label gives way first.
      {30, "Firmware", 0.5, "\r (Firm) [====>     ] ( 50% ) "},
      {27, "Firmware", 1.0, "\r (F) [=========>] (100% ) "},
      {26, "Firmware", 1.0, "\r[=============>] (100% ) "},
      {22, "Firmware", 0.0, "\r[>         ] (  0% ) "},
      {13, nullptr, 1.0, "\r[>] (100% ) "},
      // Not even the marker: the percent alone.
      {12, nullptr, 0.5, "\r 50%"},
      {3, nullptr, 1.0, "\r10"},
      {1, "Firmware", 1.0, "\r"},
      // Width unknown: the full layout.
      {0, "Firmware", 0.5, formatProgressLine(0.5, "Firmware")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.columns);
    const std::string line = formatProgressLine(c.fraction, c.label, c.columns);
    EXPECT_EQ(line, c.want);
    if (c.columns > 0) {
      EXPECT_LE(line.size() - 1, static_cast<size_t>(c.columns - 1));
    }
  }
}

// The activity line on terminals of several widths: never wider than the
// terminal less one column, each frame blanks what the previous one left, and
// the label is cut only where the line does not fit.
TEST(CliDisplayTest, ActivityFitsTheTerminalWidth) {
  gvsim::PseudoTerminal pty(80);
  ASSERT_TRUE(pty.ok());
  CLI_Display display;
  for (int width : {12, 20, 30, 40, 80}) {
    ASSERT_TRUE(pty.Resize(width));
    for (const char* label : {static_cast<const char*>(nullptr), "Downloading", "Verifying Update"}) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", label " << (label ? label : "none"));
      gvsim::TerminalScreen screen(width);
      std::vector<size_t> dots;
      std::string prefix;
      for (int frame = 0; frame < 8; ++frame) {
        screen.Feed(drawOn(pty, [&] { display.showActivity(true, label); }));
        const std::vector<std::string> rows = screen.Rows();
        ASSERT_EQ(rows.size(), 1u);
        const std::string& row = rows[0];
        const size_t last = row.find_last_not_of('.');
        ASSERT_NE(last, std::string::npos) << row;
        dots.push_back(row.size() - last - 1);
        if (frame == 0) prefix = row.substr(0, last + 1);
        EXPECT_EQ(row.substr(0, last + 1), prefix);
      }
      EXPECT_EQ(screen.unknown(), "");
      EXPECT_LE(screen.widest(), static_cast<size_t>(width - 1));
      EXPECT_EQ(screen.wraps(), 0u);
      EXPECT_EQ(screen.column(), 0u);
      // Every frame from one to five dots shows, the full frame too.
      std::sort(dots.begin(), dots.end());
      EXPECT_EQ(dots, (std::vector<size_t>{1, 2, 2, 3, 3, 4, 4, 5}));
      const std::string whole = label != nullptr ? std::string(" (") + label + ") " : " ";
      if (width >= 36) {
        EXPECT_EQ(prefix, whole);
      } else {
        EXPECT_LE(prefix.size(), whole.size());
      }
    }
  }
  EXPECT_EQ(formatActivityLine("Verifying Update", "..", 20), "\r (Veri) ..      \r");
  EXPECT_EQ(formatActivityLine("Verifying Update", ".....", 12), "\r .....     \r");
  EXPECT_EQ(formatActivityLine("Verifying Update", ".", 0), "\r (Verifying Update) .      \r");
}

// Clearing after a bar or an activity line leaves a blank line, at any width,
// without writing a column.
TEST(CliDisplayTest, ClearingBlanksWhatWasDrawn) {
  gvsim::PseudoTerminal pty(80);
  ASSERT_TRUE(pty.ok());
  CLI_Display display;
  for (int width : {40, 80, 120}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(pty.Resize(width));
    gvsim::TerminalScreen screen(width);
    screen.Feed(drawOn(pty, [&] {
      display.showProgress(1.0, "Firmware");
      display.clear(true);  // keep: the bar stays
    }));
    EXPECT_EQ(screen.Rows().size(), 1u);
    screen.Feed(drawOn(pty, [&] { display.clear(false); }));
    EXPECT_TRUE(screen.Rows().empty());
    screen.Feed(drawOn(pty, [&] {
      display.showProgress(0.5, nullptr);
      display.showActivity(true, "Verifying Update");
      display.showActivity(false, "Verifying Update");
    }));
    EXPECT_TRUE(screen.Rows().empty());
    screen.Feed(drawOn(pty, [&] { display.info("done"); }));
    EXPECT_EQ(screen.Rows(), std::vector<std::string>{"done"});
    EXPECT_EQ(screen.unknown(), "");
    EXPECT_EQ(screen.wraps(), 0u);
    EXPECT_LE(screen.widest(), static_cast<size_t>(width - 1));
  }
}

// A terminal that does not report its size gets the full layout.
TEST(CliDisplayTest, UnknownWidthKeepsTheFullLayout) {
  gvsim::PseudoTerminal pty(0, 0);
  ASSERT_TRUE(pty.ok());
  CLI_Display display;
  EXPECT_EQ(drawOn(pty, [&] { display.showProgress(0.5, nullptr); }),
            formatProgressLine(0.5, nullptr));
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
    resetDebugMaskForTest(0);
    setDebugLogFile(file_);
  }
  void TearDown() override {
    setDebugLogFile(nullptr);
    resetDebugMaskForTest(0);
    fclose(file_);
  }
  FILE* file_ = nullptr;
};

TEST_F(DebugLogTest, MaskZeroAlwaysWritesOthersNeedTheirBit) {
  debugLog(0, "always %d\n", 1);
  debugLog(DEBUG_ServerComm, "hidden\n");
  setDebugMask(DEBUG_ServerComm | DEBUG_Flasher);
  debugLog(DEBUG_ServerComm, "shown\n");
  debugLog(DEBUG_APP, "still hidden\n");
  debugLog(DEBUG_APP | DEBUG_Flasher, "any shared bit\n");
  EXPECT_EQ(readAll(file_), "always 1\nshown\nany shared bit\n");
}

TEST_F(DebugLogTest, MaskOnlyGrowsAndLongMessagesAreCut) {
  setDebugMask(0x1);
  setDebugMask(0x20);
  EXPECT_EQ(getDebugMask(), 0x21u);
  const std::string longText(5000, 'y');
  debugLog(0, "%s", longText.c_str());
  EXPECT_EQ(readAll(file_), std::string(2047, 'y'));
}

TEST_F(DebugLogTest, NoStreamWritesNothing) {
  setDebugLogFile(nullptr);
  debugLog(0, "nowhere\n");
  setDebugLogFile(file_);
  EXPECT_EQ(readAll(file_), "");
}

}  // namespace
