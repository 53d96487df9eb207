#include "platform/tool_signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace gv::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

std::atomic<bool> g_held{false};
std::atomic<int> g_received{0};       // the first stop signal taken while held
std::atomic<int> g_count{0};          // stop signals taken while held
std::atomic<const char*> g_first{nullptr};
std::atomic<const char*> g_second{nullptr};
struct sigaction g_previous[kStopSignalCount];

void writeLine(const char* text) {
  if (text == nullptr) return;
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
  (void)!::write(STDERR_FILENO, "\n", 1);
}

// Puts back `signal`'s default action. Async-signal-safe.
void setDefaultAction(int signal) {
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
}

// Async-signal-safe: atomics, write, sigaction and raise only.
void onStopSignal(int signal) {
  const int seen = g_count.fetch_add(1) + 1;
  if (seen == 1) {
    g_received.store(signal);
    writeLine(g_first.load());
    return;
  }
  writeLine(g_second.load());
  setDefaultAction(signal);
  // The handler runs with `signal` blocked: raised now, it arrives on return.
  ::raise(signal);
}

}  // namespace

void IgnoreBrokenPipe() {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void HoldStopSignals(const char* firstNotice, const char* secondNotice) {
  if (g_held.load()) return;
  g_first.store(firstNotice);
  g_second.store(secondNotice);
  g_count.store(0);
  g_received.store(0);
  struct sigaction hold;
  memset(&hold, 0, sizeof hold);
  hold.sa_handler = onStopSignal;
  sigemptyset(&hold.sa_mask);
  for (int s : kStopSignals) sigaddset(&hold.sa_mask, s);
  hold.sa_flags = SA_RESTART;
  for (int i = 0; i < kStopSignalCount; ++i) ::sigaction(kStopSignals[i], &hold, &g_previous[i]);
  g_held.store(true);
}

bool StopSignalsHeld() { return g_held.load(); }

void ReleaseStopSignals() {
  if (!g_held.load()) return;
  for (int i = 0; i < kStopSignalCount; ++i) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
  g_held.store(false);
}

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
