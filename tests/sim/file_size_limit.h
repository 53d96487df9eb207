// Makes writes past a size fail, to test how code copes with a full disk.
#ifndef GRIDVAULT_TESTS_SIM_FILE_SIZE_LIMIT_H
#define GRIDVAULT_TESTS_SIM_FILE_SIZE_LIMIT_H

#include <signal.h>
#include <sys/resource.h>

namespace gvsim {

// Lowers this process's soft RLIMIT_FSIZE to `bytes` and ignores SIGXFSZ, so
// a write past the limit fails (EFBIG) instead of ending the process, even
// for root. The destructor puts back the old limit and signal action. ok() is
// false when the limit could not be set. Not for concurrent use.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous_);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    sigaction(SIGXFSZ, &previous_, nullptr);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  // Returns true when the lower limit is in force.
  bool ok() const { return ok_; }

 private:
  struct sigaction previous_ {};
  struct rlimit old_ {};
  bool ok_ = false;
};

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_FILE_SIZE_LIMIT_H
