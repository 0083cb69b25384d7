/*
 * Keeps one process-wide list of capture functions and offers the exception being handled to them,
 * newest first, until one returns a holder. A function signals a mismatch by letting the exception
 * escape, which the loop swallows before moving on. Registration, capture and counting take the
 * same mutex.
 */
#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"

namespace {

struct Registry {
  Registry() {
    // First in, so the reverse walk reaches it last; placed later it would match derived types
    // ahead of their own captures and keep only their text.
    captures.push_back(&CaptureExceptionOfType<std::exception>);
    captures.push_back(&CaptureExceptionOfType<Windows::Error>);
  }
  std::mutex mutex;
  std::vector<ExceptionCaptureFunction> captures;
};

Registry& TheRegistry() {
  // Built on first use, so registering from another file's static initialiser also works.
  static Registry registry;
  return registry;
}

std::unique_ptr<CaughtException> CannotBeCopied() {
  return std::make_unique<CaughtExceptionOfType<ExceptionCannotBeCopied>>(
      ExceptionCannotBeCopied());
}

}  // namespace

void RegisterExceptionCapture(ExceptionCaptureFunction capture) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (std::find(registry.captures.begin(), registry.captures.end(), capture) ==
      registry.captures.end()) {
    registry.captures.push_back(capture);
  }
}

std::unique_ptr<CaughtException> CaptureCurrentException() {
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    return CannotBeCopied();
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto capture = registry.captures.rbegin(); capture != registry.captures.rend(); ++capture) {
    try {
      return (*capture)(current);
    } catch (...) {
      // Not this capture's type (the exception passed through): try the next one.
    }
  }
  return CannotBeCopied();
}

std::size_t ExceptionCaptureCountForTest() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.captures.size();
}
