#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// Gives a descriptor to a child process of its own, which holds it until this object goes, and
// closes this process's copy: the socket then belongs to another process, as the relay's own
// agent's does. The child only waits on a pipe and exits. Threads: the test's.
class HeldByChild {
 public:
  explicit HeldByChild(HandleHolder descriptor) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make the child's pipe");
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(gate[1]);
      char byte = 0;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(gate[0]);
    gate_ = gate[1];
    if (child_ < 0) {
      ::close(gate_);
      throw std::runtime_error("cannot fork");
    }
    // The child's copy is the only one left.
    descriptor.Reset();
  }
  // Ends the child (its pipe reads the end) and reaps it.
  ~HeldByChild() {
    ::close(gate_);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  HeldByChild(const HeldByChild&) = delete;
  HeldByChild& operator=(const HeldByChild&) = delete;

 private:
  pid_t child_ = -1;
  int gate_ = -1;
};
