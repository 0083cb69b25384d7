#pragma once
#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

// Lowers this process's file size limit for its lifetime, with SIGXFSZ ignored, so that a write
// past the limit fails with EFBIG instead of ending the test binary. The limit and the signal's
// action are restored at the end, also when the test fails on the way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ignore, &previousAction_) != 0 ||
        getrlimit(RLIMIT_FSIZE, &previousLimit_) != 0) {
      throw std::runtime_error("cannot read the file size limit");
    }
    rlimit lowered = previousLimit_;
    lowered.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
      sigaction(SIGXFSZ, &previousAction_, nullptr);
      throw std::runtime_error("cannot lower the file size limit");
    }
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previousLimit_);
    sigaction(SIGXFSZ, &previousAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction previousAction_ {};
  rlimit previousLimit_{};
};
