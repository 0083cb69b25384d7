#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Files/tests/ScratchDirectory.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestLog.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

std::atomic<std::int64_t> now{0};
std::int64_t ReadNow() { return now.load(); }

// 2017-03-05 10:20:30 in the zone "CET-1" (one hour east of UTC, no summer time).
constexpr std::int64_t kSundayMorning = 1'488'705'630'000'000;
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

// The zone CET-1, the clock at kSundayMorning, a fresh purge mark and umask 022; all put back at
// the end.
class HTTPRequestLogTest : public testing::Test {
 protected:
  HTTPRequestLogTest() : previousMask_(umask(022)) {
    if (const char* zone = getenv("TZ")) {
      previousZone_ = zone;
    }
    setenv("TZ", "CET-1", 1);
    now = kSundayMorning;
    SetWallClockForTest(ReadNow);
    HTTPRequestLog::ResetPurgeMarkForTest();
  }
  ~HTTPRequestLogTest() override {
    SetWallClockForTest(nullptr);
    HTTPRequestLog::ResetPurgeMarkForTest();
    if (previousZone_.has_value()) {
      setenv("TZ", previousZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    umask(previousMask_);
  }

  void Log(const char* url, std::uint32_t expirationDays = 0) {
    HTTPRequestLog::Write(directory, expirationDays, "GET", url, IPAddress("127.0.0.2"));
  }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(scratch.Path(name));
  }

  ScratchDirectory scratch;
  std::optional<FileLocation> directory{scratch.Location()};

 private:
  mode_t previousMask_;
  std::optional<std::string> previousZone_;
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
  now = kSundayMorning + (13 * 3600 + 39 * 60 + 29) * kSecond;  // 23:59:59 local
  Log("/late");
  now += kSecond;
  Log("/early");
  EXPECT_EQ(ReadFile(scratch.Path("20170305.log")),
            "2017-03-05 23:59:59 +0100 -- 127.0.0.2 GET /late\n");
  EXPECT_EQ(ReadFile(scratch.Path("20170306.log")),
            "2017-03-06 00:00:00 +0100 -- 127.0.0.2 GET /early\n");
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
  now += kDay;
  Log("/x", 7);
  EXPECT_TRUE(Exists("20170102.log"));
  now += kSecond;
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
