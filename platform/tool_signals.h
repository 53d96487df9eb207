// The tool's process-wide signal dispositions: a broken pipe never ends the
// process, and while the tool writes a device (from the loader start until
// the reboot) the stop signals (SIGINT, SIGTERM, SIGHUP) are held so that an
// interruption cannot leave the device half written. signal.h stays here.
#ifndef GRIDVAULT_PLATFORM_TOOL_SIGNALS_H
#define GRIDVAULT_PLATFORM_TOOL_SIGNALS_H

#include <cstdint>

namespace gv::platform {

// Ignores SIGPIPE for the whole process: a write to a closed pipe or socket
// then fails with its error instead of ending the process. Main thread, once
// at start.
void IgnoreBrokenPipe();

// From now until ReleaseStopSignals, SIGINT, SIGTERM and SIGHUP do not end
// the process. The first SIGINT or SIGTERM writes `firstNotice` (a line) to
// standard error; a second one writes `secondNotice` and ends the process
// with that signal's default action. A SIGHUP never ends it (nobody is left
// to ask): each writes `hangUpNotice`. The first stop signal of any kind is
// kept for TakeHeldStopSignal. A signal that was ignored when the hold began
// (a run under nohup) stays ignored. A notice may hold "{written}", which is
// written as the progress of SetStopProgress ("N of M bytes"). Calling it
// again while held changes nothing. The texts must outlive the hold (string
// literals). Main thread.
void HoldStopSignals(const char* firstNotice, const char* secondNotice, const char* hangUpNotice);

// While held: from now on a first SIGINT or SIGTERM writes `firstNotice`
// and a second one `secondNotice` (same rules as HoldStopSignals). Does
// nothing when not held. Main thread.
void SetStopNotices(const char* firstNotice, const char* secondNotice);

// The progress that "{written}" in a notice stands for: `done` of `total`
// bytes. Cleared by HoldStopSignals. Any thread.
void SetStopProgress(std::uint64_t done, std::uint64_t total);

// Tells the notices that standard output ends in an unfinished line (a
// progress bar or an activity line) while `open`: a notice first ends that
// line when standard output and standard error are one terminal. Any thread.
void SetOutputLineOpen(bool open);

// True while the stop signals are held. Any thread.
bool StopSignalsHeld();

// Puts back the dispositions HoldStopSignals found. A signal that came while
// held is kept for TakeHeldStopSignal. Does nothing when not held. Main thread.
void ReleaseStopSignals();

// Calls ReleaseStopSignals when it goes: a hold ends however the scope that
// may take it ends. Main thread.
struct StopSignalRelease {
  StopSignalRelease() = default;
  ~StopSignalRelease() { ReleaseStopSignals(); }
  StopSignalRelease(const StopSignalRelease&) = delete;
  StopSignalRelease& operator=(const StopSignalRelease&) = delete;
};

// The stop signal that came while the signals were held (0: none), without
// forgetting it. Main thread.
int PendingStopSignal();

// The stop signal that came while the signals were held (0: none), and
// forgets it. Main thread.
int TakeHeldStopSignal();

// Ends the process with `signal` as if it had not been caught: the default
// action is put back and the signal raised. Returns only when that signal's
// default action does not end the process. Main thread.
void RaiseWithDefaultAction(int signal);

}  // namespace gv::platform

#endif
