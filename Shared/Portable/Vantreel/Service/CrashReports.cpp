/*
 * Turns a crash into a small text file and remembers which exception was reported last. A caller
 * fills a CrashReportContent; WriteMiniDumpFile checks that reports are enabled, takes the report
 * lock, picks a slot, formats the text and replaces that slot's file. WriteCrashMiniDump is the
 * route for exceptions: it filters, describes, captures the stack, writes, and then stores the
 * exception so that WasLastReported can keep the terminate handler from reporting it again. The
 * disable flag is atomic, the last exception is guarded by the lock, and the slot counter lives in
 * the registry, so it outlasts the process.
 */
#include "Shared/Portable/Vantreel/Service/CrashReports.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Platform/PlatformProbes.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr int kMaxFrames = 64;

std::atomic<bool> dumpsDisabled{false};

// Serialises the reports and guards the last reported exception.
std::mutex& ReportLock() {
  // Allocated once and never destroyed, so a crash during static destruction still finds a usable
  // mutex.
  static std::mutex* const lock = new std::mutex();
  return *lock;
}
// Null until the first exception report. Holding the exception_ptr keeps the exception object
// alive, so a later exception cannot reuse its address and compare equal by accident.
std::exception_ptr* lastReported = nullptr;

std::string Decimal(std::uint64_t value) { return FormatDecimal<UInt64>(value).Text().StdString(); }

// A file name without its extension (a leading dot is part of the name).
std::string WithoutExtension(UText<UTF8> name) {
  std::string text = name.StdString();
  const std::size_t dot = text.rfind('.');
  // Only the last extension goes: "relay.1.bin" becomes "relay.1", while ".relay" stays whole.
  if (dot != std::string::npos && dot != 0) {
    text.resize(dot);
  }
  return text;
}

constexpr char kMachineKey[] = "Software\\Tarvok";
constexpr char kSlotKey[] = "Software\\Tarvok\\Minidumps";

// A DWORD of HKLM "Software\Tarvok"; the default when it is absent or of another type.
std::uint32_t ReadMachineCrashValue(const char* name, std::uint32_t defaultValue) noexcept {
  // The result of the read is ignored because value already holds the default.
  std::uint32_t value = defaultValue;
  RegistryReadDWORD(RegistryRoot::kLocalMachine, kMachineKey, name, value);
  return value;
}

std::string ReportText(const CrashReportContent& content) {
  std::string text = "Tarvok Enterprise VYDRelay crash report\nTime: ";
  // When the local offset cannot be had, the time is written with a default UTCOffset, so the
  // report is not lost over it.
  try {
    text += FormatInternetDate(CurrentTime(), GetUTCOffsetMicroseconds()).Text().StdString();
  } catch (const std::exception&) {
    text += FormatInternetDate(CurrentTime(), UTCOffset()).Text().StdString();
  }
  text += "\nProcess: " + Decimal(static_cast<std::uint64_t>(getpid())) +
          "\nThread: " + content.threadName.Text().StdString() + " (" + Decimal(content.threadId) +
          ")\n" + content.cause.Text().StdString() + "\nBacktrace:\n";
  if (!content.frames.empty()) {
    // backtrace_symbols returns one malloc block that holds both the pointers and the strings, so
    // a single free releases it all. It is null when memory runs out; each frame then prints as
    // "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(
        backtrace_symbols(content.frames.data(), static_cast<int>(content.frames.size())),
        &std::free);
    for (std::size_t i = 0; i < content.frames.size(); ++i) {
      text += "  ";
      text += symbols != nullptr ? symbols.get()[i] : "?";
      text += "\n";
    }
  }
  return text;
}

}  // namespace

bool IsDumpableException(const std::exception_ptr& exception) noexcept {
  if (!exception) {
    return false;
  }
  // The type behind an exception_ptr shows only by rethrowing it; catching by reference also
  // matches classes derived from NonDumpableException.
  try {
    std::rethrow_exception(exception);
  } catch (const NonDumpableException&) {
    return false;
  } catch (...) {
    // Every other type of exception is a crash worth a report.
  }
  return true;
}

bool AreMiniDumpsEnabled() noexcept {
  if (dumpsDisabled.load()) {
    return false;
  }
  // Read anew on each call, so a changed machine value counts from the next report on.
  return ReadMachineCrashValue("WriteMiniDumps", 1) != 0;
}

bool DisableMiniDumps(bool disabled) noexcept { return dumpsDisabled.exchange(disabled); }

std::uint32_t ReadMaxDumpFiles() noexcept {
  const std::uint32_t count = ReadMachineCrashValue("MaxDumpFiles", 5);
  // Turning 0 into the largest value also keeps the modulo in NextMiniDumpIndex from dividing by
  // zero.
  return count == 0 ? 0xFFFFFFFFu : count;
}

std::uint32_t NextMiniDumpIndex(UText<UTF8> executableName, std::uint32_t count) noexcept {
  std::uint32_t slot = 0;
  RegistryReadDWORD(RegistryRoot::kCurrentUser, kSlotKey, executableName, slot);
  // The stored slot is the one to use now, and its successor is saved: with count 5, a stored 4 is
  // returned and 0 is written. The 64-bit sum keeps a slot of 0xFFFFFFFF from wrapping before the
  // modulo.
  const std::uint32_t next =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(slot) + 1) % count);
  return RegistryWriteDWORD(RegistryRoot::kCurrentUser, kSlotKey, executableName, next) ? slot : 0;
}

CopiedUString<UTF8> AppendDumpIndex(UText<UTF8> executableName, std::uint32_t index) {
  return CopiedUString<UTF8>(WithoutExtension(executableName) + "_" + Decimal(index));
}

FileLocation CrashReportFolder() { return FileLocation(MachineStateRoot(), "CrashReports"); }

UText<UTF8> ExecutableFileName() noexcept {
  // Built on the first call and never freed, so text that refers to it stays valid until the
  // process ends.
  static const std::string* const name = [] {
    std::string path;
    try {
      path = ExecutablePath().Text().StdString();
    } catch (const Windows::Error&) {
      // No name to give: reports are then named by their slot alone.
    }
    const std::size_t slash = path.rfind('/');
    return new std::string(slash == std::string::npos ? path : path.substr(slash + 1));
  }();
  return UText<UTF8>(*name);
}

std::vector<void*> CaptureBacktrace() {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  return std::vector<void*>(frames, frames + (count > 0 ? count : 0));
}

// The exception must not be null, since rethrowing a null pointer is undefined; WriteCrashMiniDump
// ensures this through IsDumpableException.
CopiedUString<UTF8> DescribeCrashException(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    // Inside the handler the thrown object's type and message can be read.
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string text = "Exception: ";
    text += type != nullptr ? ClassNameOf(*type) : "unknown";
    text += "\nMessage: " + DescribeCurrentException().Text().StdString();
    return CopiedUString<UTF8>(text);
  }
}

FileLocation WriteMiniDumpFile(const CrashReportContent& content) noexcept {
  try {
    if (!AreMiniDumpsEnabled()) {
      return FileLocation();
    }
    // Held from reading the slot until the file is finished; otherwise two threads could read the
    // same slot and one report would replace the other.
    const std::lock_guard<std::mutex> hold(ReportLock());
    const FileLocation folder = CrashReportFolder();
    CreateDirectoryChain(MachineStateRoot());
    CreateDirectoryChecked(folder, 0700);
    // Sets the mode even when the folder existed before with a wider one.
    chmod(folder.NativePath().begin(), 0700);
    const UText<UTF8> executable = ExecutableFileName();
    const std::uint32_t count = ReadMaxDumpFiles();
    // With a count of 1 the stored slot is neither read nor advanced. With 5 and a stored slot of
    // 2, "VYDRelay" gives "VYDRelay_2.dmp".
    const CopiedUString<UTF8> name =
        count == 1 ? CopiedUString<UTF8>(WithoutExtension(executable))
                   : AppendDumpIndex(executable, NextMiniDumpIndex(executable, count));
    const FileLocation target(folder, CopiedUString<UTF8>(WithoutExtension(name) + ".dmp"));
    const std::string text = ReportText(content);
    // The process's own small report: not counted against any room.
    WriteRoom::Uncounted ownFile;
    FileReplacingDataSink sink(target, folder, ownFile);
    // A throw in any of these steps ends in the handler below, so the target is returned only
    // after End has succeeded.
    sink.Begin();
    sink.Write(text.data(), text.data() + text.size());
    sink.End();
    return target;
  } catch (...) {
    // A report that cannot be written is given up silently; the crash goes on.
    return FileLocation();
  }
}

int WriteCrashMiniDump(const std::exception_ptr& exception) noexcept {
  // WriteMiniDumpFile checks the switch again; asking here saves describing the exception and
  // walking the stack for nothing.
  if (!IsDumpableException(exception) || !AreMiniDumpsEnabled()) {
    return 0;
  }
  try {
    CrashReportContent content;
    content.cause = DescribeCrashException(exception);
    content.threadName = CurrentThreadName();
    content.threadId = CurrentThreadId();
    content.frames = CaptureBacktrace();
    // Only a written report is remembered, so after a failed one the terminate handler may still
    // try. WriteMiniDumpFile has released the lock by now, which matters because the mutex is not
    // recursive.
    if (!WriteMiniDumpFile(content).IsEmpty()) {
      const std::lock_guard<std::mutex> hold(ReportLock());
      delete lastReported;
      lastReported = new std::exception_ptr(exception);
    }
  } catch (...) {
    // As WriteMiniDumpFile: never a failure of its own.
  }
  return 0;
}

bool WasLastReported(const std::exception_ptr& exception) noexcept {
  const std::lock_guard<std::mutex> hold(ReportLock());
  // Equality means the same exception object, not an equal type or message.
  return lastReported != nullptr && exception != nullptr && *lastReported == exception;
}
