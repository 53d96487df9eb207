// The tool's process-wide signal dispositions: a broken pipe never ends the
// process, and while the tool writes a device (from the loader start until
// the reboot) the stop signals (SIGINT, SIGTERM, SIGHUP) are held so that an
// interruption cannot leave the device half written. signal.h stays here.
#ifndef GRIDVAULT_PLATFORM_TOOL_SIGNALS_H
#define GRIDVAULT_PLATFORM_TOOL_SIGNALS_H

namespace gv::platform {

// Ignores SIGPIPE for the whole process: a write to a closed pipe or socket
// then fails with its error instead of ending the process. Main thread, once
// at start.
void IgnoreBrokenPipe();

// From now until ReleaseStopSignals, SIGINT, SIGTERM and SIGHUP do not end
// the process: the first one writes `firstNotice` (a line) to standard error
// and is remembered; a second one writes `secondNotice` and ends the process
// with that signal's default action. Calling it again while held changes
// nothing. The texts must outlive the hold (string literals). Main thread.
void HoldStopSignals(const char* firstNotice, const char* secondNotice);

// True while the stop signals are held. Any thread.
bool StopSignalsHeld();

// Puts back the dispositions HoldStopSignals found. A signal that came while
// held is kept for TakeHeldStopSignal. Does nothing when not held. Main thread.
void ReleaseStopSignals();

// The stop signal that came while the signals were held (0: none), and
// forgets it. Main thread.
int TakeHeldStopSignal();

// Ends the process with `signal` as if it had not been caught: the default
// action is put back and the signal raised. Returns only when that signal's
// default action does not end the process. Main thread.
void RaiseWithDefaultAction(int signal);

}  // namespace gv::platform

#endif
