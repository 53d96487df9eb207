// Runs a program to its end as a user would, for the end-to-end tests.
#ifndef GVTEST_E2E_RUN_PROGRAM_H
#define GVTEST_E2E_RUN_PROGRAM_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/sim/temp_dir.h"

extern char** environ;

namespace gvtest {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// This process's environment less the variables named in `drop`.
inline std::vector<std::string> EnvironmentWithout(std::initializer_list<std::string_view> drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (std::string_view name : drop) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        dropped = true;
      }
    }
    if (!dropped) env.push_back(entry);
  }
  return env;
}

// The null-terminated pointer array of `strings` for exec and spawn calls
// (valid while `strings` is neither changed nor destroyed).
inline std::vector<char*> ExecArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

namespace detail {

// Spawns `args` with the environment `env`, standard input from /dev/null,
// standard output to the descriptor `stdoutFd` when it is not -1 (else to the
// file `stdoutPath`) and standard error to the file `errPath` (files created
// or emptied). With `defaultSignals` every signal is at its default action
// and none blocked in the child. The child's pid, or -1 (failing the test)
// when it cannot be started.
inline pid_t SpawnProgram(std::vector<std::string> args, std::vector<std::string> env,
                          const std::string& stdoutPath, int stdoutFd, const std::string& errPath,
                          bool defaultSignals) {
  std::vector<char*> argv = ExecArray(args);
  std::vector<char*> envp = ExecArray(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (defaultSignals) {
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << args[0];
  return rc == 0 ? pid : -1;
}

}  // namespace detail

// Runs `args` (the program, looked up on PATH unless it holds a slash, then
// its arguments) with the environment `env` and standard input from
// /dev/null; standard output and error go to the files `outPath` and
// `errPath` (created or emptied), which `out` and `err` hold afterwards.
// Standard output goes to `stdoutTo` instead when it is given, and `out`
// stays empty. Waits for the program to end; a program that cannot be
// started fails the test.
inline RunResult RunProgram(std::vector<std::string> args, std::vector<std::string> env,
                            const std::string& outPath, const std::string& errPath,
                            const std::string& stdoutTo = "") {
  RunResult result;
  const pid_t pid = detail::SpawnProgram(std::move(args), std::move(env),
                                         stdoutTo.empty() ? outPath : stdoutTo, -1, errPath,
                                         /*defaultSignals=*/false);
  if (pid < 0) return result;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (stdoutTo.empty()) result.out = gvsim::readWholeFile(outPath);
  result.err = gvsim::readWholeFile(errPath);
  return result;
}

// A program started with StartProgram, running until Wait.
struct StartedProgram {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;

  // Waits for the program's end. status is its exit status, or -1 when a
  // signal ended it (then *signal, when not null, receives it; else 0).
  RunResult Wait(int* signal = nullptr) {
    RunResult result;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
      result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      if (signal != nullptr) *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    }
    pid = -1;
    if (!outPath.empty()) result.out = gvsim::readWholeFile(outPath);
    result.err = gvsim::readWholeFile(errPath);
    return result;
  }
};

// Starts `args` as RunProgram does without waiting for it, with every
// signal at its default action. Standard output
// goes to the descriptor `stdoutFd` when it is not -1 (`outPath` is then not
// used). A program that cannot be started fails the test (pid stays -1).
inline StartedProgram StartProgram(std::vector<std::string> args, std::vector<std::string> env,
                                   const std::string& outPath, const std::string& errPath,
                                   int stdoutFd = -1) {
  StartedProgram started;
  started.outPath = stdoutFd >= 0 ? "" : outPath;
  started.errPath = errPath;
  // As a shell starts it: every signal at its default action (this process
  // may ignore SIGPIPE) and none blocked.
  started.pid = detail::SpawnProgram(std::move(args), std::move(env), outPath, stdoutFd, errPath,
                                     /*defaultSignals=*/true);
  return started;
}

}  // namespace gvtest

#endif
