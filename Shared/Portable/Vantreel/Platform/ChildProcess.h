#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/SharedFileHolders.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// An external program started by the relay (a download plug-in), which it may test and stop but
// never waits for while it runs and whose output it never reads. The record has four shared slots,
// and copies of it share them, so the last copy of a slot releases it: the process (a pidfd, whose
// last owner reaps the child when it has ended and closes the descriptor, leaving a running child
// running), the write end of the child's standard input when it was started with one, and two
// temporary files that the record's owner fills and whose last owner deletes them.
// Threads: one thread at a time starts, tests and stops a record; copies may live and end on other
// threads.
class ChildProcess {
 public:
  ChildProcess() = default;

  // Starts the program with the argument list {program path, arguments...} (no shell, nothing
  // quoted or split), the relay's environment and current directory, in a session of its own, with
  // every signal at its default and none blocked. Only descriptors 0-2 reach the child: without the
  // pipe all three are /dev/null; with it, 0 is the read end of a new pipe, whose write end becomes
  // InputDescriptor(), and 1-2 are the relay's own. Returns once the process exists. A failure
  // raises Windows::Error with its error number (2 for a missing program) and leaves the record as
  // it was; only a started process replaces the process and input slots.
  // With the output pipe, descriptor 1 is instead the write end of a second new pipe, whose read
  // end becomes OutputDescriptor(), for a short-lived command whose answer the relay reads
  // (ReadAllOutput, then WaitForExit). With the error pipe as well, descriptor 2 is the write end
  // of a third pipe, which ReadAllOutput reads beside the output, for a command whose reason for a
  // failure the relay reports (ErrorText).
  void Start(const FileLocation& program, const std::vector<CopiedUString<UTF8>>& arguments,
             bool withInputPipe, bool withOutputPipe = false, bool withErrorPipe = false);
  // True while the process runs. An ended child is reaped here and gives false; a record without a
  // process gives false.
  bool IsRunning() const;
  // Kills the process (SIGKILL; a process that has already ended is fine), waits for it and reaps
  // it, and empties the process slot. Nothing when the record holds no process. Other copies still
  // hold the slot but see the process ended. The input and file slots stay.
  void Terminate();
  // Waits without limit for the process to end, reaps it and empties the process slot; answers its
  // exit status, or 128 + the signal's number when a signal ended it. A record without a process
  // raises RequirementFailure; a failing wait raises Windows::Error.
  int WaitForExit();

  bool HasProcess() const noexcept { return static_cast<bool>(process_); }
  // The pidfd: readable once the process has ended, so it can be waited on with events and sockets.
  // -1 without a process.
  int ProcessDescriptor() const noexcept { return process_ ? process_->Get() : -1; }
  // The process id, for log lines; 0 without a process.
  int ProcessId() const noexcept { return process_ ? processId_ : 0; }
  // The write end of the child's standard input; -1 when it was started without the pipe.
  int InputDescriptor() const noexcept { return input_ ? input_->Get() : -1; }
  // Releases this record's share of the input; the child reads end of input once no copy holds it.
  void CloseInput() noexcept { input_.Reset(); }
  // The read end of the child's standard output; -1 when it was started without the output pipe.
  int OutputDescriptor() const noexcept { return output_ ? output_->Get() : -1; }
  // Reads the child's standard output until it closes it (it ended, usually) and releases this
  // record's share of the pipe. Empty without the output pipe. A failing read raises
  // Windows::Error, and so does output beyond 16 MiB (EFBIG). With the error pipe, its standard
  // error is read at the same time to its end, so that neither pipe can fill and hold the child.
  CopiedUString<UTF8> ReadAllOutput();
  // The last 4 KiB of what the child wrote to its standard error, as ReadAllOutput read it; empty
  // without the error pipe or before the read.
  const std::string& ErrorText() const noexcept { return errorText_; }

  // The temporary file slots 0 and 1 (for example MakeFileDeletingLocation of an argument file).
  void SetTemporaryFile(std::size_t slot, SharingPtr<FileLocation> file);
  const SharingPtr<FileLocation>& TemporaryFile(std::size_t slot) const;

 private:
  SharedHandle process_;
  int processId_ = 0;
  SharedHandle input_;
  SharedHandle output_;
  SharedHandle error_;
  std::string errorText_;
  std::array<SharingPtr<FileLocation>, 2> temporaryFiles_;
};
