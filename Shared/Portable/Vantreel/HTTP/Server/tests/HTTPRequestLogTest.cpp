#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestLog.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// 2017-03-05 10:20:30 in the zone "CET-1" (one hour east of UTC, no summer time).
constexpr std::int64_t kSundayMorning = 1'488'705'630'000'000;
constexpr std::int64_t kSecond = kMicrosecondsPerSecond;
constexpr std::int64_t kDay = kMicrosecondsPerDay;

mode_t SetFileCreationMask(mode_t mask) { return umask(mask); }

// The zone CET-1, the clock at kSundayMorning, a new log (its purge mark 0) and the file creation
// mask 022, all given back at the end.
class HTTPRequestLogTest : public testing::Test {
 protected:
  void Log(const char* url, std::uint32_t expirationDays = 0) {
    log.Write(directory, expirationDays, "GET", url, IPAddress("127.0.0.2"));
  }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(scratch.Path(name));
  }
  // Moves the wall clock by the microseconds.
  void Pass(std::int64_t microseconds) { clock.SetWall(clock.WallMicroseconds() + microseconds); }

  ScopedEnvironment zone{"TZ", "CET-1"};
  FakeClock clock{kSundayMorning};
  ScopedClock installed{clock};
  HTTPRequestLog log;
  ScopedOverride<mode_t> mask{&SetFileCreationMask, 022};
  ScratchDirectory scratch;
  std::optional<FileLocation> directory{scratch.Location()};
};

TEST_F(HTTPRequestLogTest, LineShowsLocalTimeOffsetPeerMethodAndMaskedURL) {
  Log("/x?UserPassword=p");
  Log("/y");
  EXPECT_EQ(ReadFile(scratch.Path("20170305.log")),
            "2017-03-05 10:20:30 +0100 -- 127.0.0.2 GET /x?UserPassword=XXXXX\n"
            "2017-03-05 10:20:30 +0100 -- 127.0.0.2 GET /y\n");
  struct stat status {};
  ASSERT_EQ(stat(scratch.Path("20170305.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(HTTPRequestLogTest, LocalMidnightStartsANewFile) {
  Pass((13 * 3600 + 39 * 60 + 29) * kSecond);  // 23:59:59 local
  Log("/late");
  Pass(kSecond);
  Log("/early");
  EXPECT_EQ(ReadFile(scratch.Path("20170305.log")),
            "2017-03-05 23:59:59 +0100 -- 127.0.0.2 GET /late\n");
  EXPECT_EQ(ReadFile(scratch.Path("20170306.log")),
            "2017-03-06 00:00:00 +0100 -- 127.0.0.2 GET /early\n");
}

// The day's file stays open between lines, yet a file moved away (rotated by hand) or deleted is
// followed by a new one under the day's name, and no line goes to the old file afterwards.
TEST_F(HTTPRequestLogTest, AFileMovedAwayOrDeletedIsOpenedAgain) {
  Log("/one");
  std::filesystem::rename(scratch.Path("20170305.log"), scratch.Path("old.log"));
  Log("/two");
  std::filesystem::remove(scratch.Path("20170305.log"));
  Log("/three");
  EXPECT_EQ(ReadFile(scratch.Path("old.log")), "2017-03-05 10:20:30 +0100 -- 127.0.0.2 GET /one\n");
  EXPECT_EQ(ReadFile(scratch.Path("20170305.log")),
            "2017-03-05 10:20:30 +0100 -- 127.0.0.2 GET /three\n");
}

TEST_F(HTTPRequestLogTest, MissingDirectoryGetsNothing) {
  directory = scratch.Location("absent");
  Log("/x");
  EXPECT_FALSE(Exists("absent"));
  WriteFile(scratch.Path("file"), "");
  directory = scratch.Location("file");
  Log("/x");
  directory.reset();
  Log("/x");
  EXPECT_EQ(ReadFile(scratch.Path("file")), "");
  EXPECT_FALSE(Exists("20170305.log"));
}

TEST_F(HTTPRequestLogTest, ExpiredAndFutureDailyFilesArePurgedOnceADay) {
  for (const char* name : {"20170225.log", "20170226.log", "20170306.LOG", "2017030.log",
                           "20171305.log", "20170229.log", "notes.txt"}) {
    WriteFile(scratch.Path(name), "old\n");
  }
  std::filesystem::create_directory(scratch.Path("20170101.log"));
  Log("/x", 7);
  EXPECT_FALSE(Exists("20170225.log"));  // 8 days ago
  EXPECT_FALSE(Exists("20170306.LOG"));  // tomorrow
  for (const char* kept : {"20170226.log", "2017030.log", "20171305.log", "20170229.log",
                           "notes.txt", "20170101.log", "20170305.log"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }

  // Within 24 hours of the last purge nothing is scanned.
  WriteFile(scratch.Path("20170102.log"), "old\n");
  Pass(kDay);
  Log("/x", 7);
  EXPECT_TRUE(Exists("20170102.log"));
  Pass(kSecond);
  Log("/x", 7);
  EXPECT_FALSE(Exists("20170102.log"));
  EXPECT_TRUE(Exists("20170101.log"));
}

TEST_F(HTTPRequestLogTest, ZeroExpirationKeepsEveryFile) {
  WriteFile(scratch.Path("20000101.log"), "old\n");
  Log("/x", 0);
  EXPECT_TRUE(Exists("20000101.log"));
}

}  // namespace
