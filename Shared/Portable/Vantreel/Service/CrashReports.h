#pragma once
#include <cstdint>
#include <exception>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Crash reports: text files that say what ended or endangered the relay (an unexpected exception,
// a fatal signal, std::terminate), when, on which thread, with a backtrace; never an image of the
// process's memory. They lie in "CrashReports" under the machine state root (a 0700 folder, 0600
// files), named "{executable}_{slot}.dmp", or "{executable}.dmp" when "MaxDumpFiles" is 1.
// Reports are written only while AreMiniDumpsEnabled; exceptions that derive from
// NonDumpableException (expected failures) never produce one. Slots cycle through 0 .. MaxDumpFiles
// - 1 per executable name (HKCU "Software\Tarvok\Minidumps", value the executable's file name), so
// a slot's file is replaced when its turn comes again. Nothing here reports a failure: a report
// that cannot be written is given up silently. Threads: any thread; reports are written one at a
// time, so each takes a slot of its own.

// The exception filter of the crash guard (RunWithCrashDumpGuard): writes a report for the
// exception when it qualifies, with a backtrace taken here. Always answers 0 (continue the search):
// the exception goes on to the caller's handlers.
int WriteCrashMiniDump(const std::exception_ptr& exception) noexcept;

// True for any exception that does not derive from NonDumpableException; false for none.
bool IsDumpableException(const std::exception_ptr& exception) noexcept;

// False while reports are disabled in this process (DisableMiniDumps); otherwise the machine value
// HKLM "Software\Tarvok" "WriteMiniDumps" (1 when absent) is not 0.
bool AreMiniDumpsEnabled() noexcept;
// Turns reports off for the process (the relay's own setting says so), or, with false, lets the
// machine value decide again; answers whether they were disabled before, so that a test puts that
// back.
bool DisableMiniDumps(bool disabled = true) noexcept;

// HKLM "Software\Tarvok" "MaxDumpFiles": 5 when absent, 0xFFFFFFFF (no limit) when 0.
std::uint32_t ReadMaxDumpFiles() noexcept;
// The slot for the next report of the executable, advancing the stored one modulo the count
// (0 when the slot cannot be stored).
std::uint32_t NextMiniDumpIndex(UText<UTF8> executableName, std::uint32_t count) noexcept;
// The executable's name without its extension, "_" and the slot in decimal; the report's file
// name is that with ".dmp".
CopiedUString<UTF8> AppendDumpIndex(UText<UTF8> executableName, std::uint32_t index);

// The folder of the reports: "CrashReports" under the machine state root.
FileLocation CrashReportFolder();
// The running executable's file name ("VYDRelay").
UText<UTF8> ExecutableFileName() noexcept;

// What a report says besides its time and process.
struct CrashReportContent {
  // "Exception: ..." and "Message: ..." lines, or a "Signal: ..." line.
  CopiedUString<UTF8> cause;
  CopiedUString<UTF8> threadName;
  std::uint32_t threadId = 0;
  std::vector<void*> frames;
};

// Writes one report under the slot rules when AreMiniDumpsEnabled, one report at a time. Returns
// the report's location, or the empty one when none was written.
FileLocation WriteMiniDumpFile(const CrashReportContent& content) noexcept;

// The cause lines of the exception: "Exception: {class}" and "Message: {text}".
CopiedUString<UTF8> DescribeCrashException(const std::exception_ptr& exception);
// The return addresses of the calling thread's stack.
std::vector<void*> CaptureBacktrace();

// Whether the exception was the subject of the last report written (the guard reported an
// exception that then ended the process through std::terminate).
bool WasLastReported(const std::exception_ptr& exception) noexcept;
