// What threads of this process have used: their ids, CPU time and how often
// they went to sleep. A test tells a component's threads apart from the rest
// (simulators, sanitizer runtimes) by the ids that appear when it starts.
#ifndef GRIDVAULT_TESTS_SIM_THREAD_USE_H
#define GRIDVAULT_TESTS_SIM_THREAD_USE_H

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace gvsim {

// Ids of this process's threads.
inline std::set<std::string> threadIds() {
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    closedir(d);
  }
  return ids;
}

// Ids now present that `before` did not hold.
inline std::set<std::string> threadsStartedSince(const std::set<std::string>& before) {
  std::set<std::string> started;
  for (const std::string& id : threadIds()) {
    if (before.count(id) == 0) started.insert(id);
  }
  return started;
}

// CPU seconds used so far, and voluntary context switches: an idle thread
// that polls goes to sleep on every round.
struct ThreadUse {
  double cpu = 0;
  long sleeps = 0;
};

inline ThreadUse useOf(const std::set<std::string>& ids) {
  ThreadUse use;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const std::string& id : ids) {
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                               std::istream_iterator<std::string>()};
    if (f.size() > 12) use.cpu += (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::stol(line.substr(24));
    }
  }
  return use;
}

}  // namespace gvsim

#endif
