#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Platform/HiveStore.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;

constexpr const char* kHive = "HKEY_LOCAL_MACHINE";
const std::string kFirstLines = "Windows Registry Editor Version 5.00\n\n";

std::uint32_t SetText(HiveStore& store, const std::string& key, const std::string& name,
                      const std::string& bytes) {
  return store.Update([&](HiveDocument& document) {
    return document.SetValue(UText<UTF8>(key), UText<UTF8>(name), HiveValue{3, bytes});
  });
}

std::string Get(const HiveStore& store, const std::string& key, const std::string& name) {
  std::string bytes = "(absent)";
  store.Read([&](const HiveDocument& document) {
    if (const HiveValue* value = document.FindValue(UText<UTF8>(key), UText<UTF8>(name))) {
      bytes = value->bytes;
    }
  });
  return bytes;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(HiveStoreTest, CreatesPrivateFilesAndKeepsTheModeOfAReplacedHive) {
  ScratchDirectory scratch;
  HiveStore store(kHive);
  ASSERT_EQ(SetText(store, "A", "v", "1"), 0u);
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  EXPECT_EQ(ModeOf(scratch.Path("registry")), 0700u);
  EXPECT_EQ(ModeOf(hive), 0600u);
  EXPECT_EQ(ReadFile(hive), kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:31\n\n");
  ASSERT_EQ(::chmod(hive.c_str(), 0640), 0);
  ASSERT_EQ(SetText(store, "A", "v", "2"), 0u);
  EXPECT_EQ(ModeOf(hive), 0640u);
  EXPECT_EQ(Get(HiveStore(kHive), "a", "V"), "2");
  EXPECT_EQ(FolderEntries(scratch.Path("registry")),
            (std::vector<std::string>{"HKEY_LOCAL_MACHINE.lock", "HKEY_LOCAL_MACHINE.reg"}));
}

// An editor that replaces the file or rewrites it in place between two reads, or between a read
// and a write, is never missed.
TEST(HiveStoreTest, SeesEveryEditOfTheFile) {
  ScratchDirectory scratch;
  HiveStore store(kHive);
  ASSERT_EQ(SetText(store, "A", "v", "1"), 0u);
  EXPECT_EQ(Get(store, "A", "v"), "1");
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  WriteFile(hive + ".new", kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:32\n");
  std::filesystem::rename(hive + ".new", hive);
  EXPECT_EQ(Get(store, "A", "v"), "2");
  // In place, with the same size.
  WriteFile(hive, kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:33\n");
  EXPECT_EQ(Get(store, "A", "v"), "3");
  WriteFile(hive, kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:34\n\"admin\"=hex:41\n");
  ASSERT_EQ(SetText(store, "B", "w", "5"), 0u);
  EXPECT_EQ(Get(store, "A", "v"), "4");
  EXPECT_EQ(Get(store, "A", "admin"), "A");
  EXPECT_EQ(Get(store, "B", "w"), "5");
  std::filesystem::remove(hive);
  EXPECT_EQ(Get(store, "A", "v"), "(absent)");
}

// An edit within the same tick of the file system's clock leaves the file's identity as it was, so
// while the file is less than two seconds older than the copy last checked against it, every read
// compares its bytes again (and opens it); after that the identity alone decides. The clock is the
// wall clock of the process: a fake moves it past the file's modification time.
TEST(HiveStoreTest, RecentlyChangedFileIsReadAgainUntilTwoSecondsHavePassed) {
  ScratchDirectory scratch;
  FakeClock clock;
  const ScopedClock installed(clock);
  HiveStore store(kHive);
  ASSERT_EQ(SetText(store, "A", "v", "1"), 0u);
  const std::int64_t modified = store.Identity().modifiedNanoseconds / 1000;
  const HandleHolder opens(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(inotify_add_watch(opens.Get(), store.Location().NativePath().begin(), IN_OPEN), 0);
  const auto readOpensTheFile = [&] {
    EXPECT_EQ(Get(store, "A", "v"), "1");
    char events[4096];
    bool opened = false;
    while (read(opens.Get(), events, sizeof events) > 0) {
      opened = true;
    }
    return opened;
  };
  const struct {
    std::int64_t sinceModified;
    bool readAgain;
  } kSteps[] = {
      {kMicrosecondsPerSecond, true},
      {kMicrosecondsPerSecond, true},  // still within two seconds of the change
      {2 * kMicrosecondsPerSecond + 1, true},
      {2 * kMicrosecondsPerSecond + 1, false},  // checked once the window had passed
      {10 * kMicrosecondsPerSecond, false},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.sinceModified);
    clock.SetWall(modified + step.sinceModified);
    EXPECT_EQ(readOpensTheFile(), step.readAgain);
  }
}

TEST(HiveStoreTest, AFailedWriteLeavesTheHiveAndNoTemporaryFile) {
  ScratchDirectory scratch;
  HiveStore store(kHive);
  ASSERT_EQ(SetText(store, "A", "v", "1"), 0u);
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  const std::string before = ReadFile(hive);
  const FailingFlushes failing(1, EIO);
  EXPECT_EQ(SetText(store, "A", "v", "2"), static_cast<std::uint32_t>(EIO));
  EXPECT_EQ(ReadFile(hive), before);
  EXPECT_EQ(Get(store, "A", "v"), "1");
  EXPECT_EQ(FolderEntries(scratch.Path("registry")),
            (std::vector<std::string>{"HKEY_LOCAL_MACHINE.lock", "HKEY_LOCAL_MACHINE.reg"}));
  // A change that fails writes nothing either.
  EXPECT_EQ(store.Update([](HiveDocument&) { return std::uint32_t{ENOENT}; }),
            static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(ReadFile(hive), before);
}

// A file the relay cannot read is never replaced; its faults are reported once per state of the
// file, by file and line number, never with the line's text.
TEST(HiveStoreTest, ReportsUnreadableFilesOncePerChangeAndNeverOverwritesThem) {
  ScratchDirectory scratch;
  LogRecorder log{kCriticalChannel};
  std::filesystem::create_directory(scratch.Path("registry"));
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  const std::string foreign = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n";
  WriteFile(hive, foreign);
  HiveStore store(kHive);
  EXPECT_EQ(Get(store, "A", "v"), "(absent)");
  EXPECT_EQ(SetText(store, "A", "w", "2"), static_cast<std::uint32_t>(EIO));
  EXPECT_EQ(ReadFile(hive), foreign);
  EXPECT_EQ(log.LinesOn(kCriticalChannel),
            std::vector<std::string>{"Registry file " + hive +
                                     " is not used: its first line is not \"Windows Registry "
                                     "Editor Version 5.00\""});
  log.Clear();
  WriteFile(hive, kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"password\"=\"secret\n\"v\"=hex:31\n");
  EXPECT_EQ(Get(store, "A", "v"), "1");
  EXPECT_EQ(Get(store, "A", "password"), "(absent)");
  ASSERT_EQ(SetText(store, "A", "w", "2"), 0u);
  EXPECT_EQ(Get(store, "A", "v"), "1");
  EXPECT_EQ(log.LinesOn(kCriticalChannel),
            std::vector<std::string>{"Registry file " + hive +
                                     ", line 4: cannot be read; the line is kept and ignored"});
  EXPECT_NE(ReadFile(hive).find("\n\"password\"=\"secret\n"), std::string::npos);
}

// A hive that exists but cannot be read shows no keys, and a write fails instead of replacing it
// with a hive that holds only the new value. The failure is reported once per state of the file,
// and again when asked for.
TEST(HiveStoreTest, AHiveThatCannotBeReadIsNeitherReadNorReplaced) {
  const struct {
    const char* name;
    std::function<void(const std::string& hive)> make;
    std::string error;
  } kCases[] = {
      {"Directory",
       [](const std::string& hive) {
         std::filesystem::create_directory(hive);
         WriteFile(hive + "/inside", "kept");
       },
       "Is a directory"},
      // Reading a process's memory from address 0 fails with EIO, whatever the user's rights.
      {"ReadFails",
       [](const std::string& hive) { std::filesystem::create_symlink("/proc/self/mem", hive); },
       "Input/output error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    LogRecorder log{kCriticalChannel};
    std::filesystem::create_directory(scratch.Path("registry"));
    const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
    c.make(hive);
    const auto kind = std::filesystem::symlink_status(hive).type();
    HiveStore store(kHive);
    EXPECT_EQ(Get(store, "A", "v"), "(absent)");
    EXPECT_NE(SetText(store, "A", "v", "1"), 0u);
    EXPECT_EQ(std::filesystem::symlink_status(hive).type(), kind);
    if (kind == std::filesystem::file_type::directory) {
      EXPECT_EQ(FolderEntries(hive), std::vector<std::string>{"inside"});
      EXPECT_EQ(ReadFile(hive + "/inside"), "kept");
    } else {
      EXPECT_EQ(std::filesystem::read_symlink(hive), "/proc/self/mem");
    }
    const std::string report = "Registry file " + hive + " cannot be read: " + c.error;
    EXPECT_EQ(log.LinesOn(kCriticalChannel), std::vector<std::string>{report});
    store.ReportProblems();
    EXPECT_EQ(log.LinesOn(kCriticalChannel), (std::vector<std::string>{report, report}));
  }
}

// Asked again, the unreadable lines of a state already reported are reported again; a hive
// without problems reports nothing.
TEST(HiveStoreTest, ReportProblemsRepeatsTheUnreadableLines) {
  ScratchDirectory scratch;
  LogRecorder log{kCriticalChannel};
  HiveStore store(kHive);
  store.ReportProblems();
  ASSERT_EQ(SetText(store, "A", "v", "1"), 0u);
  store.ReportProblems();
  EXPECT_TRUE(log.LinesOn(kCriticalChannel).empty());
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  WriteFile(hive, kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:31\nnot a value\n");
  const std::string report =
      "Registry file " + hive + ", line 5: cannot be read; the line is kept and ignored";
  store.ReportProblems();
  EXPECT_EQ(log.LinesOn(kCriticalChannel), std::vector<std::string>{report});
  EXPECT_EQ(Get(store, "A", "v"), "1");
  store.ReportProblems();
  EXPECT_EQ(log.LinesOn(kCriticalChannel), (std::vector<std::string>{report, report}));
}

// Two processes that write at the same time lose nothing: each write re-reads the other's under
// the file lock.
TEST(HiveStoreTest, ConcurrentProcessesLoseNoWrite) {
  ScratchDirectory scratch;
  constexpr int kWrites = 200;
  std::vector<pid_t> children;
  for (const char* key : {"First", "Second"}) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      HiveStore store(kHive);
      for (int i = 0; i < kWrites; ++i) {
        if (SetText(store, key, "v" + std::to_string(i), std::to_string(i)) != 0) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HiveStore store(kHive);
  for (const char* key : {"First", "Second"}) {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_EQ(Get(store, key, "v" + std::to_string(i)), std::to_string(i)) << key << i;
    }
  }
}

}  // namespace
