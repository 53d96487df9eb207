// Worker threads with a cooperative stop. No thread is ever killed. The link
// engine's threads end promptly once stopped (every blocking call of theirs
// is ended by the stop) and are joined with JoinThread; _stopThread keeps the
// flat interface's bounded wait, after which a thread still running is left
// to finish on its own, detached.
#ifndef GRIDVAULT_COMMON_THREAD_H
#define GRIDVAULT_COMMON_THREAD_H

#include <functional>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

// Thread procedure of the flat form: one argument, an unsigned result.
typedef unsigned (*tThreadProc)(void* argument);

struct tThreadRecord;

// Starts `procedure(argument)` on a new thread at once. Returns its record,
// or NULL when the record or the thread cannot be made. The caller owns the
// record and releases it with _stopThread. `argument` must stay valid until
// the thread ends, also when _stopThread gives up on it.
tThreadRecord* _startThread(tThreadProc procedure, void* argument);

// Signals nothing: waits up to 5000 ms for the thread to end (the procedure
// must see its own stop flag), joins it, and frees the record. A thread that
// is still running then is detached and left to end on its own. Always 0.
// `*record` is cleared. Callable from any thread but the one being stopped.
tErr _stopThread(tThreadRecord** record);

namespace gv {

// Starts `body` on a new thread; what it captures (shared_ptrs) stays alive
// for as long as the thread runs, also past a stop that gave up waiting.
// NULL when the thread cannot be made.
tThreadRecord* StartThread(std::function<unsigned()> body);

// As _stopThread, with the wait given in milliseconds. Returns true when the
// thread ended within it.
bool StopThread(tThreadRecord** record, u32 waitMs);

// Waits up to `waitMs` for the thread of `record` to end, without joining
// or releasing it. True when it ended. Any thread but the one awaited.
bool AwaitThreadEnd(tThreadRecord* record, u32 waitMs);

// Waits for the thread to end however long it takes, joins it and frees the
// record; `*record` is cleared. For threads whose every blocking call a stop
// ends, so the wait is short. Any thread but the one joined.
void JoinThread(tThreadRecord** record);

// Milliseconds _stopThread waits before giving up on a thread.
constexpr u32 kThreadStopWaitMs = 5000;

}  // namespace gv

#endif
