// Measures how much memory a piece of work needs at its peak, by running it
// in a child process of its own. Only for single-threaded callers: the child
// is a fork of the caller.
#ifndef GRIDVAULT_TESTS_SIM_PEAK_RSS_H
#define GRIDVAULT_TESTS_SIM_PEAK_RSS_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace gvsim {

// A bound on peak memory for a test: `kb` as it is, or with the room that a
// sanitizer's shadow memory and quarantine take under a sanitizer build.
inline long PeakRssBoundKb(long kb) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return kb * 4 + 256 * 1024;
#else
  return kb;
#endif
}

// What one run of the work in a child process gave.
struct ChildRun {
  bool ran = false;         // the child ended normally and reported
  bool result = false;      // what the work returned
  long peakGrowthKb = -1;   // the child's peak resident size less its size at the start
};

// Forks, runs `work` in the child and waits for it. The child's resident
// size at the start is what it shares with the caller; the growth above it
// is the work's own peak cost.
inline ChildRun RunInChild(const std::function<bool()>& work) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const bool result = work();
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    const int64_t report[2] = {result ? 1 : 0, after.ru_maxrss - before.ru_maxrss};
    (void)!write(fds[1], report, sizeof report);
    _exit(0);
  }
  close(fds[1]);
  int64_t report[2] = {0, -1};
  const bool got = read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.ran = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.result = report[0] != 0;
  run.peakGrowthKb = static_cast<long>(report[1]);
  return run;
}

}  // namespace gvsim

#endif
