/*
 * Starts a program as a detached child with optional pipes on its standard streams, follows it
 * through a pidfd, and collects its output and exit status. Start prepares arguments, pipes and
 * spawn settings in locals and fills the members at the end. Copies of a ChildProcess share the
 * pidfd and pipe ends through shared handles, so one copy may reap the child while another still
 * refers to it. When output is piped, call ReadAllOutput before WaitForExit: a child blocked on a
 * full pipe does not exit.
 */
#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's header declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

namespace {

// What a short-lived command may answer; more is no answer the relay reads.
constexpr std::size_t kLargestOutputBytes = 16 << 20;
// The end of a command's standard error that is kept: its last lines say why it failed.
constexpr std::size_t kKeptErrorBytes = 4096;

// The deleter of the last owner of a process slot: reaps the child if it has ended, then closes
// the pidfd. A child that still runs is left running.
struct ReapingDeleter {
  // WNOHANG makes the call return at once. Its result is ignored because ECHILD is normal here,
  // when WaitForExit, Terminate or IsRunning has already reaped the child.
  void operator()(HandleHolder* process) const noexcept {
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(process->Get()), &info, WEXITED | WNOHANG);
    delete process;
  }
};

// Frees the action list even if a later step of Start throws. Copying is deleted because two
// owners would destroy the same list twice.
class SpawnFileActions {
 public:
  // The posix_spawn functions return the error number instead of setting errno, so it goes
  // straight to RaiseWindowsError, where 0 means success.
  SpawnFileActions() { RaiseWindowsError(posix_spawn_file_actions_init(&actions_)); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { RaiseWindowsError(posix_spawnattr_init(&attributes_)); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* Get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// A session of its own (the child is detached from the relay's terminal and process group), no
// signal blocked, and every signal at its default: the relay ignores SIGPIPE, which a child would
// otherwise inherit.
void SetDetachedAttributes(SpawnAttributes& attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  RaiseWindowsError(posix_spawnattr_setsigmask(attributes.Get(), &none));
  RaiseWindowsError(posix_spawnattr_setsigdefault(attributes.Get(), &all));
  // The signal mask and the default set are ignored by posix_spawn unless their flags are given
  // here.
  RaiseWindowsError(posix_spawnattr_setflags(
      attributes.Get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void SetStandardDescriptors(SpawnFileActions& actions, const HandleHolder& inputReadEnd,
                            const HandleHolder& outputWriteEnd, const HandleHolder& errorWriteEnd) {
  // The child performs the actions in the order they were added, so a pipe set up below replaces
  // the /dev/null opened here. With an input pipe nothing is opened, and an output or error stream
  // without a pipe stays the one inherited from the parent.
  if (inputReadEnd.IsEmpty()) {
    RaiseWindowsError(posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0));
    RaiseWindowsError(posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0));
    RaiseWindowsError(posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0));
  } else {
    RaiseWindowsError(posix_spawn_file_actions_adddup2(actions.Get(), inputReadEnd.Get(), 0));
  }
  if (!outputWriteEnd.IsEmpty()) {
    RaiseWindowsError(posix_spawn_file_actions_adddup2(actions.Get(), outputWriteEnd.Get(), 1));
  }
  if (!errorWriteEnd.IsEmpty()) {
    RaiseWindowsError(posix_spawn_file_actions_adddup2(actions.Get(), errorWriteEnd.Get(), 2));
  }
  // Every descriptor of ours is close-on-exec already; this also covers those of libraries.
  RaiseWindowsError(posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3));
}

// Kills and reaps a child whose pidfd could not be made, so that nothing runs unowned.
[[noreturn]] void AbandonChild(pid_t child, int error) {
  // The child has not been reaped yet, so its number cannot have passed to another process. The
  // error comes in as a parameter because kill and waitpid may overwrite errno.
  kill(child, SIGKILL);
  RetryOnInterrupt([&] { return waitpid(child, nullptr, 0); });
  throw Windows::Error(static_cast<std::uint32_t>(error));
}

}  // namespace

void ChildProcess::Start(const FileLocation& program,
                         const std::vector<CopiedUString<UTF8>>& arguments, bool withInputPipe,
                         bool withOutputPipe, bool withErrorPipe) {
  const AutoUString<UTF8> path = program.NativePath();
  std::vector<AutoUString<UTF8>> texts;
  // argv points into these texts, so the vector must not reallocate while it grows. Both path and
  // texts have to live until posix_spawn has returned.
  texts.reserve(arguments.size());
  std::vector<char*> argv;
  // Two more than the arguments, for the program path in front and the closing null: 3 arguments
  // need 5 slots.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.begin()));
  for (const CopiedUString<UTF8>& argument : arguments) {
    AutoUString<UTF8> text(argument.Text());
    texts.push_back(text.MakeNulTerminated());
    argv.push_back(const_cast<char*>(texts.back().begin()));
  }
  argv.push_back(nullptr);

  HandleHolder inputReadEnd;
  HandleHolder inputWriteEnd;
  if (withInputPipe) {
    MakePipe(inputReadEnd, inputWriteEnd);
  }
  HandleHolder outputReadEnd;
  HandleHolder outputWriteEnd;
  if (withOutputPipe) {
    MakePipe(outputReadEnd, outputWriteEnd);
  }
  HandleHolder errorReadEnd;
  HandleHolder errorWriteEnd;
  // An error pipe is made only together with an output pipe, since ReadAllOutput returns early
  // without one and would not drain it.
  if (withOutputPipe && withErrorPipe) {
    MakePipe(errorReadEnd, errorWriteEnd);
  }
  SpawnFileActions actions;
  SetStandardDescriptors(actions, inputReadEnd, outputWriteEnd, errorWriteEnd);
  SpawnAttributes attributes;
  SetDetachedAttributes(attributes);

  pid_t child = 0;
  // The child's ends of the pipes stay open here until the local holders go at the end of Start.
  // They must not be kept longer: an open write end in this process would keep ReadAllOutput from
  // ever seeing the end.
  RaiseWindowsError(
      posix_spawn(&child, path.begin(), actions.Get(), attributes.Get(), argv.data(), environ));
  HandleHolder descriptor(pidfd_open(child, 0));
  if (descriptor.IsEmpty()) {
    AbandonChild(child, errno);
  }
  SharedHandle process(new HandleHolder(std::move(descriptor)), ReapingDeleter());
  SharedHandle input = withInputPipe ? MakeSharedHandle(std::move(inputWriteEnd)) : SharedHandle();
  SharedHandle output =
      withOutputPipe ? MakeSharedHandle(std::move(outputReadEnd)) : SharedHandle();
  SharedHandle error =
      errorReadEnd.IsEmpty() ? SharedHandle() : MakeSharedHandle(std::move(errorReadEnd));
  // The members change only after the steps that can fail, so a Start that throws leaves the
  // object with its former process and pipes.
  process_ = std::move(process);
  processId_ = child;
  input_ = std::move(input);
  output_ = std::move(output);
  error_ = std::move(error);
  errorText_.clear();
}

bool ChildProcess::IsRunning() const {
  if (!process_) {
    return false;
  }
  // Must start zeroed: if the child still runs, waitid succeeds with si_pid at 0. If the child has
  // ended, the same call reaps it, and later calls get ECHILD.
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(process_->Get()), &info, WEXITED | WNOHANG) == -1) {
    if (errno == ECHILD) {
      return false;  // reaped already, through another copy
    }
    RaiseLastWindowsError();
  }
  return info.si_pid == 0;
}

void ChildProcess::Terminate() {
  if (!process_) {
    return;
  }
  // The result is ignored because the child may have ended already; the wait below reaps it either
  // way. Signalling through the pidfd cannot hit another process that has taken over the number.
  // The pipes are left open.
  pidfd_send_signal(process_->Get(), SIGKILL, nullptr, 0);
  siginfo_t info{};
  RetryOnInterrupt(
      [&] { return waitid(P_PIDFD, static_cast<id_t>(process_->Get()), &info, WEXITED); });
  process_.Reset();
  processId_ = 0;
}

int ChildProcess::WaitForExit() {
  VYD_REQUIRE(HasProcess());
  siginfo_t info{};
  CheckWindowsResult(RetryOnInterrupt(
      [&] { return waitid(P_PIDFD, static_cast<id_t>(process_->Get()), &info, WEXITED); }));
  process_.Reset();
  processId_ = 0;
  // A normal exit gives the child's own status, and death by a signal 128 plus its number, as in
  // shells: SIGKILL (9) gives 137.
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

CopiedUString<UTF8> ChildProcess::ReadAllOutput() {
  std::string output;
  if (!output_) {
    return CopiedUString<UTF8>();
  }
  if (!error_) {
    const std::uint32_t error = ReadToEnd(output_->Get(), output, kLargestOutputBytes);
    // Let go before the error is raised, so the pipe is given up on failure too, and a second call
    // returns empty text.
    output_.Reset();
    RaiseWindowsError(error);
    return CopiedUString<UTF8>(output);
  }
  // Both pipes until both end: a child that fills one while the other is read would wait for ever.
  pollfd pipes[2] = {{output_->Get(), POLLIN, 0}, {error_->Get(), POLLIN, 0}};
  std::uint32_t failure = 0;
  char buffer[4096];
  while (failure == 0 && (pipes[0].fd >= 0 || pipes[1].fd >= 0)) {
    if (RetryOnInterrupt([&] { return ::poll(pipes, 2, -1); }) < 0) {
      failure = static_cast<std::uint32_t>(errno);
      break;
    }
    for (int i = 0; i < 2 && failure == 0; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data is reported alone, and
      // the read then returns 0.
      if (pipes[i].fd < 0 || pipes[i].revents == 0) {
        continue;
      }
      const ssize_t got = ReadSome(pipes[i].fd, buffer, sizeof buffer);
      if (got < 0) {
        failure = static_cast<std::uint32_t>(errno);
      } else if (got == 0) {
        // poll skips negative descriptors, so this retires the pipe; the loop ends once both are
        // retired.
        pipes[i].fd = -1;
      } else if (i == 0) {
        // Checked before appending, so output does not grow beyond 16 << 20 = 16,777,216 bytes.
        if (output.size() + static_cast<std::size_t>(got) > kLargestOutputBytes) {
          failure = EFBIG;
        } else {
          output.append(buffer, static_cast<std::size_t>(got));
        }
      } else {
        errorText_.append(buffer, static_cast<std::size_t>(got));
        if (errorText_.size() > kKeptErrorBytes) {
          // Drops the oldest bytes: 4000 kept plus 300 new make 4300, so the first 204 go.
          errorText_.erase(0, errorText_.size() - kKeptErrorBytes);
        }
      }
    }
  }
  // Both pipes are released before a failure is raised. errorText_ stays filled, so the child's
  // last messages survive the exception.
  output_.Reset();
  error_.Reset();
  RaiseWindowsError(failure);
  return CopiedUString<UTF8>(output);
}

// The slot must lie within temporaryFiles_. Setting an occupied slot replaces its pointer, and an
// empty pointer clears it.
void ChildProcess::SetTemporaryFile(std::size_t slot, SharingPtr<FileLocation> file) {
  VYD_REQUIRE(slot < temporaryFiles_.size());
  temporaryFiles_[slot] = std::move(file);
}

// Returns a reference to the slot itself: it must not outlive this object, and it shows whatever a
// later SetTemporaryFile puts there.
const SharingPtr<FileLocation>& ChildProcess::TemporaryFile(std::size_t slot) const {
  VYD_REQUIRE(slot < temporaryFiles_.size());
  return temporaryFiles_[slot];
}
