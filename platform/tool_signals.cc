#include "platform/tool_signals.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace gv::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
constexpr char kProgressMark[] = "{written}";

std::atomic<bool> g_held{false};
std::atomic<int> g_received{0};       // the first stop signal taken while held
std::atomic<int> g_count{0};          // SIGINT and SIGTERM taken while held
std::atomic<const char*> g_first{nullptr};
std::atomic<const char*> g_second{nullptr};
std::atomic<const char*> g_hangUp{nullptr};
std::atomic<std::uint64_t> g_done{0};
std::atomic<std::uint64_t> g_total{0};
std::atomic<bool> g_lineOpen{false};       // standard output ends in an unfinished line
std::atomic<bool> g_sharedTerminal{false};  // standard output and error are one terminal
struct sigaction g_previous[kStopSignalCount];
bool g_installed[kStopSignalCount];

void writeBytes(const char* text, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes `value` in decimal. Async-signal-safe.
void writeNumber(std::uint64_t value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  writeBytes(digits + at, sizeof digits - at);
}

// Writes `text` and a line end to standard error, "{written}" as the stop
// progress, after ending an unfinished line of standard output on the same
// terminal. Async-signal-safe.
void writeNotice(const char* text) {
  if (text == nullptr) return;
  if (g_lineOpen.exchange(false) && g_sharedTerminal.load()) {
    (void)!::write(STDOUT_FILENO, "\n", 1);
  }
  const size_t markLength = sizeof kProgressMark - 1;
  for (const char* mark = strstr(text, kProgressMark); mark != nullptr;
       mark = strstr(text, kProgressMark)) {
    writeBytes(text, static_cast<size_t>(mark - text));
    writeNumber(g_done.load());
    writeBytes(" of ", 4);
    writeNumber(g_total.load());
    writeBytes(" bytes", 6);
    text = mark + markLength;
  }
  writeBytes(text, strlen(text));
  writeBytes("\n", 1);
}

// Puts errno back as it was when it goes.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// Puts back `signal`'s default action. Async-signal-safe.
void setDefaultAction(int signal) {
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
}

// Async-signal-safe: atomics, write, strstr, sigaction and raise only; the
// interrupted code's errno is kept.
void onStopSignal(int signal) {
  const ErrnoKeeper keep;
  int none = 0;
  g_received.compare_exchange_strong(none, signal);
  if (signal == SIGHUP) {
    writeNotice(g_hangUp.load());
    return;
  }
  if (g_count.fetch_add(1) == 0) {
    writeNotice(g_first.load());
    return;
  }
  writeNotice(g_second.load());
  setDefaultAction(signal);
  // The handler runs with `signal` blocked: raised now, it arrives on return.
  ::raise(signal);
}

// True when standard output and standard error are the same terminal.
bool outputsShareTerminal() {
  if (::isatty(STDOUT_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return false;
  struct stat out;
  struct stat err;
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

}  // namespace

void IgnoreBrokenPipe() {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void HoldStopSignals(const char* firstNotice, const char* secondNotice, const char* hangUpNotice) {
  if (g_held.load()) return;
  g_first.store(firstNotice);
  g_second.store(secondNotice);
  g_hangUp.store(hangUpNotice);
  g_count.store(0);
  g_received.store(0);
  g_done.store(0);
  g_total.store(0);
  g_sharedTerminal.store(outputsShareTerminal());
  struct sigaction hold;
  memset(&hold, 0, sizeof hold);
  hold.sa_handler = onStopSignal;
  sigemptyset(&hold.sa_mask);
  for (int s : kStopSignals) sigaddset(&hold.sa_mask, s);
  hold.sa_flags = SA_RESTART;
  for (int i = 0; i < kStopSignalCount; ++i) {
    g_installed[i] = false;
    if (::sigaction(kStopSignals[i], nullptr, &g_previous[i]) != 0) continue;
    // An ignored signal (nohup, a shell's background job) stays ignored.
    if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = ::sigaction(kStopSignals[i], &hold, nullptr) == 0;
  }
  g_held.store(true);
}

void SetStopNotices(const char* firstNotice, const char* secondNotice) {
  if (!g_held.load()) return;
  g_first.store(firstNotice);
  g_second.store(secondNotice);
}

void SetStopProgress(std::uint64_t done, std::uint64_t total) {
  g_done.store(done);
  g_total.store(total);
}

void SetOutputLineOpen(bool open) { g_lineOpen.store(open); }

bool StopSignalsHeld() { return g_held.load(); }

void ReleaseStopSignals() {
  if (!g_held.load()) return;
  for (int i = 0; i < kStopSignalCount; ++i) {
    if (g_installed[i]) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
  g_held.store(false);
}

int PendingStopSignal() { return g_received.load(); }

int TakeHeldStopSignal() { return g_received.exchange(0); }

void RaiseWithDefaultAction(int signal) {
  setDefaultAction(signal);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
}

}  // namespace gv::platform
