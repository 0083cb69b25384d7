#pragma once
#include <cstdint>
#include <functional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The observer of retried file operations. Both calls do nothing here; every caller of the relay
// passes a plain FileRetryLog, and a subclass may log. `second` is null for operations on one
// location. Called on the thread that runs the operation.
class FileRetryLog {
 public:
  virtual ~FileRetryLog() = default;
  // The operation succeeded at attempt `attempt` (2 to 9, or to 8 for a flush) after failing
  // before.
  virtual void RetrySucceeded(UText<UTF8> operation, const FileLocation& location,
                              const FileLocation* second, unsigned attempt);
  // The operation failed at its last attempt (`attempt` is 9, or 8 for a flush); its exception
  // follows.
  virtual void RetryFailed(UText<UTF8> operation, const FileLocation& location,
                           const FileLocation* second, unsigned attempt);
};

// Runs a file operation that the system relies on (a move into place, the deletion of a shared
// file) up to 9 times: it pauses 40 ms before the second attempt and doubles the pause each time
// (40, 80, ... 5120 ms, 10.2 s in all), and tells the log when a later attempt succeeds or the last
// one fails. EmptyFileLocationError passes at once, without a retry and without telling the log;
// every other exception is retried, and the last one is raised again unchanged. The pauses block
// the calling thread and do not watch for a stop request. `name` is the operation's name for the
// log ("MoveFile", "ForceMoveFile", "DeleteFile", "ForceNonexistence", "CopyFile").
void RetryFileOperation(const std::function<void(const FileLocation&)>& operation, UText<UTF8> name,
                        const FileLocation& location, FileRetryLog& log);
void RetryFileOperation(
    const std::function<void(const FileLocation&, const FileLocation&)>& operation,
    UText<UTF8> name, const FileLocation& location, const FileLocation& second, FileRetryLog& log);

// The same loop with another schedule: `attempts` in all (at least 1), pausing
// `firstPauseMicroseconds` before the second and doubling each time. The flush of an open file runs
// 8 attempts from 16 ms (FlushRetried, FileWritingPath.h).
void RetryFileOperation(const std::function<void(const FileLocation&)>& operation, UText<UTF8> name,
                        const FileLocation& location, FileRetryLog& log, unsigned attempts,
                        std::int64_t firstPauseMicroseconds);

// Blocks the calling thread for the given microseconds on the process's clock (CurrentClock,
// Time/Clock.h). Every pause between attempts of a file operation goes through it (other retry
// loops of the file layer too), so that tests with a fake clock record the pauses instead of
// waiting.
void PauseBeforeRetry(std::int64_t microseconds);
