#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/tests/ScratchDirectory.h"
#include "Shared/Portable/Vantreel/Platform/HiveStore.h"

namespace {

using namespace std::string_literals;

constexpr const char* kHive = "HKEY_LOCAL_MACHINE";
const std::string kFirstLines = "Windows Registry Editor Version 5.00\n\n";

// Keeps the lines written to the critical channel while installed.
class CriticalLines {
 public:
  CriticalLines() {
    Lines().clear();
    FoundationLog::Install([](UText<UTF8> channel) { return channel == kCriticalChannel; },
                           [](UText<UTF8>, UText<UTF8> line) {
                             std::lock_guard<std::mutex> lock(Mutex());
                             Lines().push_back(line.StdString());
                           });
  }
  ~CriticalLines() { FoundationLog::Install(nullptr, nullptr); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
};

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

TEST(HiveStoreTest, AFailedWriteLeavesTheHiveAndNoTemporaryFile) {
  ScratchDirectory scratch;
  HiveStore store(kHive);
  ASSERT_EQ(SetText(store, "A", "v", "1"), 0u);
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  const std::string before = ReadFile(hive);
  FailNextFlushesForTest(1, EIO);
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
  CriticalLines critical;
  std::filesystem::create_directory(scratch.Path("registry"));
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  const std::string foreign = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n";
  WriteFile(hive, foreign);
  HiveStore store(kHive);
  EXPECT_EQ(Get(store, "A", "v"), "(absent)");
  EXPECT_EQ(SetText(store, "A", "w", "2"), static_cast<std::uint32_t>(EIO));
  EXPECT_EQ(ReadFile(hive), foreign);
  EXPECT_EQ(CriticalLines::Lines(),
            std::vector<std::string>{"Registry file " + hive +
                                     " is not used: its first line is not \"Windows Registry "
                                     "Editor Version 5.00\""});
  CriticalLines::Lines().clear();
  WriteFile(hive, kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"password\"=\"secret\n\"v\"=hex:31\n");
  EXPECT_EQ(Get(store, "A", "v"), "1");
  EXPECT_EQ(Get(store, "A", "password"), "(absent)");
  ASSERT_EQ(SetText(store, "A", "w", "2"), 0u);
  EXPECT_EQ(Get(store, "A", "v"), "1");
  EXPECT_EQ(CriticalLines::Lines(),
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
    CriticalLines critical;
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
    EXPECT_EQ(CriticalLines::Lines(), std::vector<std::string>{report});
    store.ReportProblems();
    EXPECT_EQ(CriticalLines::Lines(), (std::vector<std::string>{report, report}));
  }
}

// Asked again, the unreadable lines of a state already reported are reported again; a hive
// without problems reports nothing.
TEST(HiveStoreTest, ReportProblemsRepeatsTheUnreadableLines) {
  ScratchDirectory scratch;
  CriticalLines critical;
  HiveStore store(kHive);
  store.ReportProblems();
  ASSERT_EQ(SetText(store, "A", "v", "1"), 0u);
  store.ReportProblems();
  EXPECT_TRUE(CriticalLines::Lines().empty());
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  WriteFile(hive, kFirstLines + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:31\nnot a value\n");
  const std::string report =
      "Registry file " + hive + ", line 5: cannot be read; the line is kept and ignored";
  store.ReportProblems();
  EXPECT_EQ(CriticalLines::Lines(), std::vector<std::string>{report});
  EXPECT_EQ(Get(store, "A", "v"), "1");
  store.ReportProblems();
  EXPECT_EQ(CriticalLines::Lines(), (std::vector<std::string>{report, report}));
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
