// What a user sees on a terminal: a pseudo-terminal of a chosen size that a
// program writes to, and a screen rebuilt from the bytes it wrote. Test only.
#ifndef GVSIM_TERMINAL_SCREEN_H
#define GVSIM_TERMINAL_SCREEN_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace gvsim {

// A screen `columns` wide fed with the bytes written to a terminal. It
// follows printable characters, carriage return, line feed and the erase to
// the end of the line (ESC [ K); anything else is kept in unknown(). A
// character written into the last column moves the cursor to the next row at
// once, as the strictest terminals do, so a line as wide as the screen wraps.
class TerminalScreen {
 public:
  explicit TerminalScreen(int columns) : columns_(static_cast<size_t>(std::max(columns, 1))) {}

  void Feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == '\r') {
        col_ = 0;
        run_ = 0;
      } else if (c == '\n') {
        ++row_;
        run_ = 0;
      } else if (c == 0x1b) {
        // A control sequence: ESC [, parameters, one final byte.
        size_t end = i + 1;
        if (end < bytes.size() && bytes[end] == '[') {
          ++end;
          while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) ++end;
        }
        const std::string_view sequence = bytes.substr(i, end + 1 - i);
        if (sequence == "\x1b[K" || sequence == "\x1b[0K") {
          Row().resize(std::min(Row().size(), col_));
        } else {
          unknown_ += sequence;
        }
        i = end;
      } else if (c < 0x20 || c == 0x7f) {
        unknown_ += static_cast<char>(c);
      } else if ((c & 0xc0) != 0x80) {  // a character (not a UTF-8 continuation byte)
        std::string& row = Row();
        if (row.size() <= col_) row.resize(col_ + 1, ' ');
        row[col_] = static_cast<char>(c);
        ++col_;
        widest_ = std::max(widest_, ++run_);
        if (col_ == columns_) {
          ++wraps_;
          ++row_;
          col_ = 0;
        }
      }
    }
  }

  // The rows from the top to the last one that holds anything, each without
  // its trailing blanks.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const std::string& row : rows_) {
      const size_t end = row.find_last_not_of(' ');
      rows.push_back(end == std::string::npos ? "" : row.substr(0, end + 1));
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  // The most characters written after one carriage return or line feed,
  // before the next.
  size_t widest() const { return widest_; }
  // How often a character in the last column moved the cursor to a new row.
  size_t wraps() const { return wraps_; }
  // The cursor's row and column, from 0.
  size_t row() const { return row_; }
  size_t column() const { return col_; }
  // Control characters and sequences the screen does not follow.
  const std::string& unknown() const { return unknown_; }

 private:
  std::string& Row() {
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    return rows_[row_];
  }

  size_t columns_;
  std::vector<std::string> rows_;
  size_t row_ = 0;
  size_t col_ = 0;
  size_t run_ = 0;
  size_t widest_ = 0;
  size_t wraps_ = 0;
  std::string unknown_;
};

// A pseudo-terminal `columns` wide and `rows` high with the usual settings of
// an interactive terminal (a line feed goes out as carriage return and line
// feed). A program writes to slave() or slavePath(); the test reads master().
class PseudoTerminal {
 public:
  PseudoTerminal(int columns, int rows = 24) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios tio{};
    if (tcgetattr(slave_, &tio) == 0) {
      tio.c_oflag |= OPOST | ONLCR;
      tcsetattr(slave_, TCSANOW, &tio);
    }
    Resize(columns, rows);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  std::string slavePath() const {
    char name[128] = {};
    return ptsname_r(master_, name, sizeof name) == 0 ? name : "";
  }

  // Sets the window size that the program reads with TIOCGWINSZ.
  bool Resize(int columns, int rows = 24) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    return ioctl(master_, TIOCSWINSZ, &size) == 0;
  }

  // Writes the end marker to the slave, after everything written so far.
  bool WriteEndMarker() {
    return write(slave_, kEndMarker, sizeof kEndMarker - 1) ==
           static_cast<ssize_t>(sizeof kEndMarker - 1);
  }

  // Reads the master until the end marker arrives (bounded by `timeoutMs`)
  // and returns every byte written before it. While a program writes, call it
  // from a thread of its own so that the program never blocks on a full
  // terminal.
  std::string ReadToEndMarker(int timeoutMs = 20000) { return ReadUntil(kEndMarker, timeoutMs); }

  // Every byte written to the slave so far: WriteEndMarker, then
  // ReadToEndMarker. For a writer in this thread that is done.
  std::string ReadAll(int timeoutMs = 20000) {
    if (!WriteEndMarker()) return {};
    return ReadToEndMarker(timeoutMs);
  }

  // Reads the master until `marker` has arrived or `timeoutMs` passed, and
  // returns what came before the marker (everything read, without it).
  std::string ReadUntil(const std::string& marker, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
      const size_t at = got_.find(marker);
      if (at != std::string::npos) {
        std::string out = got_.substr(0, at);
        got_.erase(0, at + marker.size());
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    out.swap(got_);
    return out;
  }

 private:
  static constexpr char kEndMarker[] = "<end of terminal output>";

  int master_ = -1;
  int slave_ = -1;
  std::string got_;
};

}  // namespace gvsim

#endif
