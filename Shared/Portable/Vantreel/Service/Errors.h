#pragma once
#include <new>

// Failures of the service shell. Its command-line actions report failures as console texts and exit
// statuses, never as exceptions.

// The allocation failure raised by the out-of-memory handler (InstallOutOfMemoryHandler); not an
// expected failure, so it leaves a crash report.
class MemoryFullError : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};
