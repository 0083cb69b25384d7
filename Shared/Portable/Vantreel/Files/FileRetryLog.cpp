/*
 * Repeats failing file operations with growing pauses and reports the outcome to a log. The
 * RetryFileOperation overloads bind their locations into a call without arguments and pass it to
 * Retry, which holds the only loop.
 */
#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"

#include <exception>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr unsigned kAttempts = 9;
constexpr std::int64_t kFirstPauseMicroseconds = 40'000;

// Ends by returning after a success or by letting an exception through. With the defaults,
// attempts 1 to 8 are each followed by a pause if they fail, and a failing attempt 9 raises
// without one.
void Retry(const std::function<void()>& attempt, UText<UTF8> name, const FileLocation& location,
           const FileLocation* second, FileRetryLog& log, unsigned attempts = kAttempts,
           std::int64_t firstPauseMicroseconds = kFirstPauseMicroseconds) {
  std::int64_t pause = firstPauseMicroseconds;
  for (unsigned number = 1;; ++number) {
    try {
      attempt();
      if (number > 1) {
        log.RetrySucceeded(name, location, second, number);
      }
      return;
    } catch (const EmptyFileLocationError&) {
      // This handler must stay ahead of the general one, which would otherwise retry an error that
      // waiting cannot cure.
      throw;
    } catch (const std::exception&) {
      if (number >= attempts) {
        log.RetryFailed(name, location, second, number);
        throw;
      }
    }
    PauseBeforeRetry(pause);
    pause *= 2;
  }
}

}  // namespace

void FileRetryLog::RetrySucceeded(UText<UTF8>, const FileLocation&, const FileLocation*, unsigned) {
}

void FileRetryLog::RetryFailed(UText<UTF8>, const FileLocation&, const FileLocation*, unsigned) {}

void RetryFileOperation(const std::function<void(const FileLocation&)>& operation, UText<UTF8> name,
                        const FileLocation& location, FileRetryLog& log) {
  Retry([&] { operation(location); }, name, location, nullptr, log);
}

void RetryFileOperation(
    const std::function<void(const FileLocation&, const FileLocation&)>& operation,
    UText<UTF8> name, const FileLocation& location, const FileLocation& second, FileRetryLog& log) {
  Retry([&] { operation(location, second); }, name, location, &second, log);
}

// With 8 attempts from 16,000 microseconds, the seven pauses run from 16 to 1024 ms, 2032 ms in
// all.
void RetryFileOperation(const std::function<void(const FileLocation&)>& operation, UText<UTF8> name,
                        const FileLocation& location, FileRetryLog& log, unsigned attempts,
                        std::int64_t firstPauseMicroseconds) {
  Retry([&] { operation(location); }, name, location, nullptr, log, attempts,
        firstPauseMicroseconds);
}

void PauseBeforeRetry(std::int64_t microseconds) { CurrentClock().Sleep(microseconds); }
