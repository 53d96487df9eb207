// Tests that must be the only test of their process: ZeroMQ's I/O thread,
// which opens every connection a ZeroMQ socket makes, is started once per
// process, in the network namespace of the process's first socket, and
// stays there. A test that uses ZeroMQ inside a namespace of its own runs
// alone in its process: as CTest runs every test, or else (a whole run of
// the test program) in a copy of the program started for it alone.
#ifndef GVSIM_RUN_ALONE_H
#define GVSIM_RUN_ALONE_H

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace gvsim {

// Set in the environment of the copy that runs one test alone.
inline constexpr char kAloneEnv[] = "GV_TEST_ALONE";

// Whether the calling test may run here: it is the only test this process
// runs, once. Otherwise the test is run by a copy of this program started
// with a filter for it alone; its outcome is reported here, and the caller
// returns.
inline bool RunsAloneHere() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (std::getenv(kAloneEnv) != nullptr) return true;
  if (unit.test_to_run_count() == 1 && GTEST_FLAG_GET(repeat) == 1) return true;
  const ::testing::TestInfo& test = *unit.current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name();
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    ADD_FAILURE() << "cannot find this program to run the test alone";
    return false;
  }
  std::string alone = std::string(kAloneEnv) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "GTEST_", 6) != 0) envp.push_back(*e);  // its own flags only
  }
  envp.push_back(alone.data());
  envp.push_back(nullptr);
  std::string filterArg = filter;
  char* argv[] = {self, filterArg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "cannot start this program to run the test alone";
    return false;
  }
  int status = 0;
  const bool waited = waitpid(pid, &status, 0) == pid;
  EXPECT_TRUE(waited && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in the process of its own (its output is above), status " << status;
  return false;
}

}  // namespace gvsim

#endif
