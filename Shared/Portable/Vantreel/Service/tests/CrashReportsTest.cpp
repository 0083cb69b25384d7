/*
 * Checks when crash reports are written, what they hold and where they go, by throwing through
 * RunWithCrashDumpGuard, raising a signal or calling std::terminate and then reading the files
 * left in the CrashReports folder. The fixture works out the report paths and passes its scratch
 * root to child processes in CRASH_TEST_PARENT_ROOT. In a death test the child first switches to
 * the parent's root, then installs the handlers, then crashes, and the parent reads the report
 * once the child has ended. Registry values written by a test set the number of slots or turn
 * reports off.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Service/CrashReportHandlers.h"
#include "Shared/Portable/Vantreel/Service/CrashReports.h"
#include "Shared/Portable/Vantreel/Service/Errors.h"
#include "Shared/Portable/Vantreel/Service/OutOfMemoryHandler.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace crashtest {
// An expected failure and a program fault, as the relay's own classes are made.
class ExpectedFailure : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// Derives from ExceptionPL directly, so the guard writes a report for it, whereas ExpectedFailure
// passes through without one.
class ProgramFault : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};
}  // namespace crashtest

namespace {

using ::testing::HasSubstr;

struct CrashReportsTest : ::testing::Test {
  ScratchDirectory scratch;
  std::string Folder() { return scratch.Path("CrashReports"); }
  // Path of a numbered report: for slot 3 the executable's name, "_3" and ".dmp". With
  // MaxDumpFiles at 1 the file has no number, so that test builds its own path.
  std::string Report(std::uint32_t slot) {
    return Folder() + "/" + std::string(ExecutableFileName().View()) + "_" + std::to_string(slot) +
           ".dmp";
  }
  // The mask keeps the set-user-ID, set-group-ID and sticky bits too, so a match with 0600 also
  // shows that none of them is set. The struct starts zeroed, so a missing file gives 0 and fails
  // the comparison.
  static std::uint32_t Mode(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }
  // The start of a death test's child, which runs this fixture anew: it drops its own scratch
  // directory and writes into the parent's.
  void UseTheParentsRoot() {
    // The child dies of a signal and runs no destructors, so its own scratch directory has to be
    // removed before the crash.
    std::filesystem::remove_all(scratch.Path());
    // The last argument lets this replace a VYD_ROOT that is already set; otherwise the child's
    // report would land where the parent does not look.
    setenv("VYD_ROOT", getenv("CRASH_TEST_PARENT_ROOT"), 1);
  }
  void SetUp() override {
    // A death test's child inherits the environment and runs SetUp again, so it finds the variable
    // set and must leave the parent's path in it.
    if (getenv("CRASH_TEST_PARENT_ROOT") == nullptr) {
      setenv("CRASH_TEST_PARENT_ROOT", scratch.Path().c_str(), 1);
    }
  }
  // Without this the next test in the same process would find the variable set and keep this
  // test's scratch path.
  void TearDown() override { unsetenv("CRASH_TEST_PARENT_ROOT"); }
  // Throws the exception through the guard and checks that it comes out unchanged.
  template <class E>
  void ThrowThroughTheGuard(const E& exception) {
    // An exception of a type unrelated to E is not caught here; it escapes to GoogleTest, which
    // fails the test.
    try {
      RunWithCrashDumpGuard([&] { throw exception; });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const E& caught) {
      // The text is compared, not the address, because throw makes a copy of the exception.
      EXPECT_STREQ(caught.what(), exception.what());
    }
  }
};

TEST_F(CrashReportsTest, ExpectedFailureWritesNothingAndPassesUnchanged) {
  ThrowThroughTheGuard(crashtest::ExpectedFailure("Dazovevari Ruruvo/StoragePath regkey missing"));
  // An expected failure does not even create the folder.
  EXPECT_FALSE(std::filesystem::exists(Folder()));
  // When nothing is thrown, the guard hands back the callable's own result.
  EXPECT_EQ(RunWithCrashDumpGuard([] { return 42; }), 42);
}

TEST_F(CrashReportsTest, ProgramExceptionWritesAPrivateReportNamingItsClassAndMessage) {
  ThrowThroughTheGuard(crashtest::ProgramFault("index out of range"));
  const std::string report = ReadFile(Report(0));
  EXPECT_THAT(report, HasSubstr("\nException: class crashtest::ProgramFault\n"));
  EXPECT_THAT(report, HasSubstr("\nMessage: index out of range\n"));
  EXPECT_THAT(report, HasSubstr("\nBacktrace:\n  "));
  // Folder and file give access to the owner alone.
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(Report(0)), 0600u);
  // A standard exception from outside the ExceptionPL classes is reported as well, in the next
  // slot.
  ThrowThroughTheGuard(std::runtime_error("boom"));
  EXPECT_THAT(ReadFile(Report(1)), HasSubstr("\nMessage: boom\n"));
}

// Five slots by default: the sixth report replaces the first one's file.
TEST_F(CrashReportsTest, ReportsCycleThroughTheirSlotsPerExecutable) {
  for (int i = 0; i < 6; ++i) {
    ThrowThroughTheGuard(std::runtime_error("report " + std::to_string(i)));
  }
  // Reports 1 to 4 still lie in the slots of the same number; only slot 0 was used twice, by
  // report 0 and then by report 5.
  for (std::uint32_t slot = 1; slot < 5; ++slot) {
    EXPECT_THAT(ReadFile(Report(slot)), HasSubstr("\nMessage: report " + std::to_string(slot)));
  }
  EXPECT_THAT(ReadFile(Report(0)), HasSubstr("\nMessage: report 5\n"));
  EXPECT_FALSE(std::filesystem::exists(Report(5)));
  // The registry keeps, for each executable, the slot to use next: report 5 went to slot 0, so the
  // counter stands at 1.
  std::uint32_t next = 0;
  ASSERT_TRUE(RegistryReadDWORD(RegistryRoot::kCurrentUser, "Software\\Tarvok\\Minidumps",
                                ExecutableFileName(), next));
  EXPECT_EQ(next, 1u);
}

TEST_F(CrashReportsTest, OneDumpFileHasNoSlotAndZeroMeansNoLimit) {
  ASSERT_TRUE(
      RegistryWriteDWORD(RegistryRoot::kLocalMachine, "Software\\Tarvok", "MaxDumpFiles", 1));
  ThrowThroughTheGuard(std::runtime_error("first"));
  ThrowThroughTheGuard(std::runtime_error("second"));
  const std::string single = Folder() + "/" + std::string(ExecutableFileName().View()) + ".dmp";
  EXPECT_THAT(ReadFile(single), HasSubstr("\nMessage: second\n"));
  EXPECT_FALSE(std::filesystem::exists(Report(0)));
  // A single file needs no counter, so none has been stored.
  std::uint32_t slot = 0;
  EXPECT_FALSE(RegistryReadDWORD(RegistryRoot::kCurrentUser, "Software\\Tarvok\\Minidumps",
                                 ExecutableFileName(), slot));

  ASSERT_TRUE(
      RegistryWriteDWORD(RegistryRoot::kLocalMachine, "Software\\Tarvok", "MaxDumpFiles", 0));
  // Zero is read as the largest 32-bit number, so the slots do not wrap round in practice.
  EXPECT_EQ(ReadMaxDumpFiles(), 0xFFFFFFFFu);
  // With no counter stored so far, seven reports take slots 0 to 6, which is past the default of
  // five.
  for (int i = 0; i < 7; ++i) {
    ThrowThroughTheGuard(std::runtime_error("unlimited"));
  }
  EXPECT_TRUE(std::filesystem::exists(Report(6)));
}

TEST_F(CrashReportsTest, MachineValueOrTheRelaysSettingTurnsReportsOff) {
  ASSERT_TRUE(
      RegistryWriteDWORD(RegistryRoot::kLocalMachine, "Software\\Tarvok", "WriteMiniDumps", 0));
  EXPECT_FALSE(AreMiniDumpsEnabled());
  ThrowThroughTheGuard(std::runtime_error("boom"));
  EXPECT_FALSE(std::filesystem::exists(Folder()));

  ASSERT_TRUE(
      RegistryWriteDWORD(RegistryRoot::kLocalMachine, "Software\\Tarvok", "WriteMiniDumps", 1));
  EXPECT_TRUE(AreMiniDumpsEnabled());
  // The registry value is 1 at this point, so the flag alone is enough to turn reports off.
  const ScopedOverride<bool> disabled(&DisableMiniDumps, true);
  EXPECT_FALSE(AreMiniDumpsEnabled());
  ThrowThroughTheGuard(std::runtime_error("boom"));
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

TEST_F(CrashReportsTest, ReportNamesDropTheExtensionBeforeTheSlot) {
  EXPECT_EQ(AppendDumpIndex("VYDRelay", 3).Text().StdString(), "VYDRelay_3");
  EXPECT_EQ(AppendDumpIndex("VYDRelay.exe", 0).Text().StdString(), "VYDRelay_0");
  // A dot at the start belongs to the name and begins no extension, so nothing is dropped here.
  EXPECT_EQ(AppendDumpIndex(".hidden", 12).Text().StdString(), ".hidden_12");
}

// The signal's handler hands the crash to the report thread and the process still dies of it.
TEST_F(CrashReportsTest, FatalSignalLeavesAReportAndEndsTheProcess) {
  // The threadsafe style starts the child as a fresh run of the test binary. A plain fork would
  // share the parent's scratch path, and UseTheParentsRoot would delete the directory that the
  // parent reads from.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseTheParentsRoot();
        InstallCrashReportHandlers();
        RunWithCrashDumpGuard([] { raise(SIGSEGV); });
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string report = ReadFile(Report(0));
  EXPECT_THAT(report, HasSubstr("\nSignal: SIGSEGV (11)\n"));
  EXPECT_THAT(report, HasSubstr("\nBacktrace:\n  "));
  EXPECT_EQ(Mode(Report(0)), 0600u);
}

// An exception that escapes the guard and ends the process is reported once, by the guard; the
// terminate handler and the abort after it add nothing.
TEST_F(CrashReportsTest, UncaughtExceptionIsReportedOnceAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseTheParentsRoot();
        InstallCrashReportHandlers();
        // As when it leaves main: the runtime takes it as caught and calls std::terminate.
        try {
          RunWithCrashDumpGuard([] { throw std::logic_error("escaped"); });
        } catch (...) {
          // Called inside the catch block, so the exception is still the current one when the
          // terminate handler runs.
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_THAT(ReadFile(Report(0)), HasSubstr("\nMessage: escaped\n"));
  // A second report of the same failure would have gone to slot 1.
  EXPECT_FALSE(std::filesystem::exists(Report(1)));
}

// No guard runs here, so the report can come only from the installed handlers, and the abort that
// follows must not add another.
TEST_F(CrashReportsTest, TerminateWithoutAnExceptionIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseTheParentsRoot();
        InstallCrashReportHandlers();
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_THAT(ReadFile(Report(0)), HasSubstr("\nstd::terminate without an exception\n"));
  EXPECT_FALSE(std::filesystem::exists(Report(1)));
}

// Allocation failures raise MemoryFullError once the handler is installed, and leave a report.
TEST_F(CrashReportsTest, OutOfMemoryRaisesADumpableMemoryFullError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator stops the process at an impossible allocation "
                  "instead of calling the new handler";
#endif
  InstallOutOfMemoryHandler();
  // Half the range of size_t cannot be allocated, so operator new calls the new handler, which
  // throws. The operators are called directly because a compiler may leave out a new expression
  // together with its delete.
  EXPECT_THROW(::operator delete(::operator new(std::numeric_limits<std::size_t>::max() / 2)),
               MemoryFullError);
  // The new handler belongs to the whole process, so it is removed before other tests run.
  std::set_new_handler(nullptr);
  EXPECT_TRUE(IsDumpableException(std::make_exception_ptr(MemoryFullError())));
  EXPECT_STREQ(MemoryFullError().what(), "bad allocation");
}

}  // namespace
