// The stop-signal hold of the tool, in a child process each (death tests):
// what a first, a second and a hang-up signal do, and that a signal ignored
// before the hold stays ignored.
#include "platform/tool_signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr const char kFirst[] = "first notice";
constexpr const char kSecond[] = "second notice, {written} so far";
constexpr const char kHangUp[] = "hang-up notice";

// Holds the signals, raises `signals` in turn, lets go and exits with the
// signal that was kept (0: none).
[[noreturn]] void RaiseWhileHeld(std::initializer_list<int> signals) {
  gv::platform::HoldStopSignals(kFirst, kSecond, kHangUp);
  gv::platform::SetStopProgress(5, 9);
  for (int sig : signals) ::raise(sig);
  gv::platform::ReleaseStopSignals();
  std::_Exit(gv::platform::TakeHeldStopSignal());
}

class ToolSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ToolSignalsTest, FirstSignalIsKeptAndTheRunGoesOn) {
  EXPECT_EXIT(RaiseWhileHeld({SIGINT}), ::testing::ExitedWithCode(SIGINT), "^first notice\n$");
  EXPECT_EXIT(RaiseWhileHeld({SIGTERM}), ::testing::ExitedWithCode(SIGTERM), "^first notice\n$");
}

TEST_F(ToolSignalsTest, SecondSignalEndsTheProcessSayingHowFarItGot) {
  EXPECT_EXIT(RaiseWhileHeld({SIGINT, SIGINT}), ::testing::KilledBySignal(SIGINT),
              "^first notice\nsecond notice, 5 of 9 bytes so far\n$");
  EXPECT_EXIT(RaiseWhileHeld({SIGINT, SIGTERM}), ::testing::KilledBySignal(SIGTERM),
              "second notice, 5 of 9 bytes so far");
}

TEST_F(ToolSignalsTest, HangUpsNeverEndAHeldRun) {
  EXPECT_EXIT(RaiseWhileHeld({SIGHUP, SIGHUP, SIGHUP}), ::testing::ExitedWithCode(SIGHUP),
              "^hang-up notice\nhang-up notice\nhang-up notice\n$");
  // A hang-up is no first stop signal: one SIGINT after it only warns.
  EXPECT_EXIT(RaiseWhileHeld({SIGHUP, SIGINT}), ::testing::ExitedWithCode(SIGHUP),
              "^hang-up notice\nfirst notice\n$");
}

TEST_F(ToolSignalsTest, SignalIgnoredBeforeTheHoldStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        gv::platform::HoldStopSignals(kFirst, kSecond, kHangUp);
        ::raise(SIGHUP);
        ::raise(SIGHUP);
        gv::platform::ReleaseStopSignals();
        struct sigaction now;
        ::sigaction(SIGHUP, nullptr, &now);
        std::_Exit(gv::platform::TakeHeldStopSignal() == 0 && now.sa_handler == SIG_IGN ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(ToolSignalsTest, NoticesAfterTheRebootReplaceTheWritingOnes) {
  EXPECT_EXIT(
      {
        gv::platform::HoldStopSignals(kFirst, kSecond, kHangUp);
        gv::platform::SetStopNotices("restarting", "stopped while restarting");
        ::raise(SIGINT);
        ::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "^restarting\nstopped while restarting\n$");
}

}  // namespace
