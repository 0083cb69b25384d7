#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the thread layer. A failing system call (an event, a wait, a join) raises
// Windows::Error (Exceptions/WindowsError.h) with its errno.

// A stop was asked for: raised by an Interruptor's CheckForStop and caught by the loop that owns
// the operation. Its message is "class StopRequest"; an expected failure. Registered for capture,
// so a captured StopRequest is rethrown as a StopRequest, on any thread.
class StopRequest : public NonDumpableDebuggableException {
 public:
  StopRequest() noexcept = default;
  StopRequest(const StopRequest&) noexcept = default;
  StopRequest& operator=(const StopRequest&) noexcept = default;
  ~StopRequest() override;
};

// Raised by a BackgroundWorker's DoWork to cut a round of work short; the worker calls DoWork again
// in its next round and logs nothing.
class InterruptWorkException : public DebuggableException {};

namespace WindowsPlatform {
// A thread could not be started (Thread, ThreadGroup, BackgroundWorker); carries the error number.
class ThreadError : public DebuggableException {
 public:
  explicit ThreadError(std::uint32_t errorNumber) noexcept : errorNumber_(errorNumber) {}
  std::uint32_t ErrorNumber() const noexcept { return errorNumber_; }

 private:
  std::uint32_t errorNumber_;
};
}  // namespace WindowsPlatform

// A detached thread could not be started (RunOnDetachedThread).
class ThreadPoolError : public DebuggableException {};
