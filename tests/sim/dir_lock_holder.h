// Another process that holds the store's directory lock, as a second run of
// the tool would while it saves.
#ifndef GRIDVAULT_TESTS_SIM_DIR_LOCK_HOLDER_H
#define GRIDVAULT_TESTS_SIM_DIR_LOCK_HOLDER_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace gvsim {

// Forks a child that takes flock(LOCK_EX) on `dir` and keeps it until this
// object goes (or release()). The child does nothing but system calls, so
// the fork is safe in a process with threads. held() tells whether the child
// got the lock.
class DirLockHolder {
 public:
  explicit DirLockHolder(const std::string& dir) {
    int ready[2];
    int hold[2];
    if (pipe(ready) != 0) return;
    if (pipe(hold) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const char got = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &got, 1);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    if (pid_ < 0) {
      close(ready[0]);
      close(hold[1]);
      return;
    }
    release_ = hold[1];
    char got = 'n';
    held_ = read(ready[0], &got, 1) == 1 && got == 'y';
    close(ready[0]);
  }
  ~DirLockHolder() { release(); }
  DirLockHolder(const DirLockHolder&) = delete;
  DirLockHolder& operator=(const DirLockHolder&) = delete;

  bool held() const { return held_; }

  // Ends the child, which lets go of the lock. Idempotent.
  void release() {
    if (release_ >= 0) {
      close(release_);
      release_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace gvsim

#endif
