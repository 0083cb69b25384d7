#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

// True when the process is neither running nor a zombie of ours; WNOWAIT keeps the check itself
// from reaping.
bool IsReaped(int processId) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildProcessTest() {
    // The program lies in a folder whose name and its own name hold blanks.
    std::filesystem::create_directory(scratch_.Path("plug ins"));
    std::filesystem::copy_file(CHILD_RECORDER, program_.Text().StdString());
  }

  // Waits until the child has ended and returns its record.
  std::string RecordOf(const ChildProcess& process) {
    EXPECT_EQ(WaitForObjectChecked(process.ProcessDescriptor(), 10000), kWaitObject0);
    return ReadFile(scratch_.Path("record"));
  }

  ScratchDirectory scratch_;
  const FileLocation program_ = scratch_.Location("plug ins/child recorder");
  const ScopedEnvironment record_{"CHILD_RECORD_FILE", scratch_.Path("record")};
};

// The quoting of a command line is gone: the argument reaches the child as one entry with exactly
// these bytes, and nothing of the relay's but the standard descriptors is inherited.
TEST_F(ChildProcessTest, ArgumentsArriveExactlyAndOnlyStandardDescriptorsAreInherited) {
  const HandleHolder file(open(scratch_.Path("held").c_str(), O_WRONLY | O_CREAT, 0600));
  const HandleHolder listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.Get(), 1), 0);
  const SQLite::Database database =
      SQLite::OpenDatabase(scratch_.Location("db.sqlite"), std::numeric_limits<std::int64_t>::max(),
                           UncountedTestRoom());
  SQLite::Exec(database, "create table t(a)");

  ChildProcess process;
  process.Start(program_, {"--downloads=/a b/\"q\".json"}, false);
  EXPECT_EQ(process.InputDescriptor(), -1);
  EXPECT_EQ(RecordOf(process), "program:" + program_.Text().StdString() +
                                   "\narg:--downloads=/a b/\"q\".json\nfds:0,1,2\nstdin:");
}

TEST_F(ChildProcessTest, TheInputPipeCarriesWhatIsWrittenToTheChild) {
  ChildProcess process;
  process.Start(program_, {"one", "", "three"}, true);
  const std::string input = "line 1\nline 2\n";
  ASSERT_EQ(write(process.InputDescriptor(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  process.CloseInput();
  EXPECT_EQ(RecordOf(process), "program:" + program_.Text().StdString() +
                                   "\narg:one\narg:\narg:three\nfds:0,1,2\nstdin:" + input);
}

TEST_F(ChildProcessTest, AFailedStartRaisesTheErrorNumberAndKeepsTheEarlierProcess) {
  ChildProcess process;
  process.Start(program_, {}, true);
  const int descriptor = process.ProcessDescriptor();
  const int input = process.InputDescriptor();
  try {
    process.Start(scratch_.Location("missing"), {}, false);
    ADD_FAILURE() << "a missing program started";
  } catch (const Windows::Error& error) {
    EXPECT_EQ(error.Code(), 2u);
  }
  EXPECT_EQ(process.ProcessDescriptor(), descriptor);
  EXPECT_EQ(process.InputDescriptor(), input);
  EXPECT_TRUE(process.IsRunning());
  process.Terminate();
}

TEST_F(ChildProcessTest, TerminateEndsAndReapsTheProcessForEveryCopy) {
  ChildProcess process;
  process.Terminate();
  EXPECT_FALSE(process.IsRunning());

  // Reading its open input, the child runs until it is stopped.
  process.Start(program_, {}, true);
  WriteFile(scratch_.Path("arguments"), "{}");
  process.SetTemporaryFile(0, MakeFileDeletingLocation(scratch_.Location("arguments")));
  const int processId = process.ProcessId();
  EXPECT_TRUE(process.IsRunning());
  {
    ChildProcess copy = process;
    copy.Terminate();
    EXPECT_FALSE(copy.HasProcess());
    EXPECT_FALSE(copy.IsRunning());
    EXPECT_FALSE(process.IsRunning());
    EXPECT_TRUE(IsReaped(processId));
    copy.Terminate();
  }
  process.Terminate();
  EXPECT_FALSE(process.HasProcess());
  // The files belong to the record, not to the process.
  EXPECT_TRUE(scratch_.Location("arguments").Exists());
  process = ChildProcess();
  EXPECT_FALSE(scratch_.Location("arguments").Exists());
}

TEST_F(ChildProcessTest, AnEndedChildIsReapedByIsRunningOrByItsLastOwner) {
  for (bool askIsRunning : {true, false}) {
    SCOPED_TRACE(askIsRunning);
    ChildProcess process;
    process.Start(program_, {}, false);
    const int processId = process.ProcessId();
    RecordOf(process);
    EXPECT_FALSE(IsReaped(processId));
    if (askIsRunning) {
      EXPECT_FALSE(process.IsRunning());
    } else {
      process = ChildProcess();
    }
    EXPECT_TRUE(IsReaped(processId));
  }
}

// A short command's answer: what it writes to its standard output, read to its end, then its exit
// status, or 128 + the signal that ended it; the slot is empty afterwards.
TEST_F(ChildProcessTest, OutputPipeCarriesTheAnswerAndWaitForExitGivesTheStatus) {
  const struct {
    const char* script;
    const char* output;
    int status;
  } kCases[] = {
      {"printf 'inactive\\n'; exit 3", "inactive\n", 3},
      {"exit 0", "", 0},
      {"kill -TERM $$", "", 128 + SIGTERM},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    ChildProcess process;
    process.Start(FileLocation("/bin/sh"), {"-c", c.script}, false, true);
    ASSERT_GE(process.OutputDescriptor(), 0);
    EXPECT_EQ(process.ReadAllOutput().Text().StdString(), c.output);
    EXPECT_EQ(process.OutputDescriptor(), -1);
    EXPECT_EQ(process.WaitForExit(), c.status);
    EXPECT_FALSE(process.HasProcess());
  }
  ChildProcess recorder;
  recorder.Start(program_, {}, false, true);
  EXPECT_EQ(recorder.ReadAllOutput().Text().StdString(), "");
  EXPECT_EQ(recorder.WaitForExit(), 0);
  EXPECT_NE(ReadFile(scratch_.Path("record")).find("fds:0,1,2\n"), std::string::npos);
}

// With the error pipe, what the command says on its standard error is kept (its end) beside its
// answer; a command that writes more to one pipe than it holds while the other is quiet does not
// wait for ever.
TEST_F(ChildProcessTest, ErrorPipeKeepsTheEndOfWhatTheCommandSaid) {
  const struct {
    const char* script;
    std::string output;
    std::string error;
  } kCases[] = {
      {"echo 'Failed to connect to bus' >&2; exit 1", "", "Failed to connect to bus\n"},
      {"head -c 300000 /dev/zero | tr '\\0' x >&2; echo reason >&2; echo answer", "answer\n",
       std::string(4096 - 7, 'x') + "reason\n"},
      {"head -c 300000 /dev/zero | tr '\\0' y; echo late >&2", std::string(300000, 'y'), "late\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    ChildProcess process;
    process.Start(FileLocation("/bin/sh"), {"-c", c.script}, false, true, true);
    EXPECT_EQ(process.ReadAllOutput().Text().StdString(), c.output);
    EXPECT_EQ(process.ErrorText(), c.error);
    process.WaitForExit();
  }
}

}  // namespace
