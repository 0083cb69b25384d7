#include "Shared/Portable/Vantreel/Service/CrashReportHandlers.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Service/CrashReports.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kAnswerWaitMilliseconds = 5000;
constexpr int kMaxFrames = 64;

// What a signal handler hands to the report thread: one write, well below PIPE_BUF, so it arrives
// whole.
struct SignalRecord {
  int signal;
  int threadId;
  int frameCount;
  void* frames[kMaxFrames];
};

SignalRecord signalRecord;
int requestRead = -1;
int requestWrite = -1;
int answerRead = -1;
int answerWrite = -1;
// Set by the first crash that is handed over; later ones only wait for its answer.
std::atomic<bool> crashInProgress{false};
// Set by the terminate handler before it aborts, so the SIGABRT writes no second report.
std::atomic<bool> terminateReported{false};

void EndWithDefaultAction(int signal) {
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Async-signal-safe: a poll, repeated when a signal interrupts it.
void WaitForAnswer() {
  pollfd answer{answerRead, POLLIN, 0};
  RetryOnInterrupt([&] { return poll(&answer, 1, kAnswerWaitMilliseconds); });
}

void OnFatalSignal(int signal) {
  const int savedErrno = errno;
  if (terminateReported.load()) {
    EndWithDefaultAction(signal);
    return;
  }
  if (crashInProgress.exchange(true)) {
    WaitForAnswer();
    EndWithDefaultAction(signal);
    return;
  }
  signalRecord.signal = signal;
  signalRecord.threadId = static_cast<int>(syscall(SYS_gettid));
  signalRecord.frameCount = backtrace(signalRecord.frames, kMaxFrames);
  const char* bytes = reinterpret_cast<const char*>(&signalRecord);
  if (write(requestWrite, bytes, sizeof signalRecord) ==
      static_cast<ssize_t>(sizeof signalRecord)) {
    WaitForAnswer();
  }
  errno = savedErrno;
  EndWithDefaultAction(signal);
}

std::string KernelThreadName(int threadId) {
  std::ifstream comm("/proc/self/task/" + std::to_string(threadId) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string SignalCause(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return "Signal: SIG" + std::string(abbreviation != nullptr ? abbreviation : "?") + " (" +
         std::to_string(signal) + ")";
}

// The "CrashReports" thread: writes a report for each record and answers.
void RunReportThread(void*) {
  NameCurrentThread("CrashReports");
  for (;;) {
    SignalRecord record;
    char* into = reinterpret_cast<char*>(&record);
    std::size_t got = 0;
    while (got < sizeof record) {
      const ssize_t n = ReadSome(requestRead, into + got, sizeof record - got);
      if (n <= 0) {
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    CrashReportContent content;
    content.cause = CopiedUString<UTF8>(SignalCause(record.signal));
    content.threadName = CopiedUString<UTF8>(KernelThreadName(record.threadId));
    content.threadId = static_cast<std::uint32_t>(record.threadId);
    const int count = record.frameCount < 0 ? 0 : record.frameCount;
    content.frames.assign(record.frames, record.frames + count);
    WriteMiniDumpFile(content);
    const char done = 1;
    WriteAll(answerWrite, &done, 1);
  }
}

[[noreturn]] void OnTerminate() {
  const std::exception_ptr exception = std::current_exception();
  terminateReported.store(true);
  if (!crashInProgress.exchange(true)) {
    if (exception == nullptr || (IsDumpableException(exception) && !WasLastReported(exception))) {
      CrashReportContent content;
      // From a noexcept frame the runtime may terminate before the exception counts as caught:
      // then it cannot be described.
      content.cause = exception != nullptr ? DescribeCrashException(exception)
                      : std::uncaught_exceptions() > 0
                          ? CopiedUString<UTF8>("std::terminate while an exception is in flight")
                          : CopiedUString<UTF8>("std::terminate without an exception");
      content.threadName = CurrentThreadName();
      content.threadId = CurrentThreadId();
      content.frames = CaptureBacktrace();
      WriteMiniDumpFile(content);
    }
  }
  std::abort();
}

// The process-lifetime pipes between the handlers and the report thread: never closed, since the
// thread may read until the process ends.
bool MakeProcessPipe(int& readEnd, int& writeEnd) {
  HandleHolder read;
  HandleHolder write;
  try {
    MakePipe(read, write);
  } catch (const Windows::Error&) {
    return false;
  }
  readEnd = read.Release();
  writeEnd = write.Release();
  return true;
}

}  // namespace

void InstallCrashReportHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (!MakeProcessPipe(requestRead, requestWrite) || !MakeProcessPipe(answerRead, answerWrite)) {
      return;
    }
    void* warmUp[2];
    backtrace(warmUp, 2);
    RunOnDetachedThread(&RunReportThread, nullptr);
    std::set_terminate(&OnTerminate);
    struct sigaction action {};
    action.sa_handler = &OnFatalSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) {
      sigaction(signal, &action, nullptr);
    }
  });
}
