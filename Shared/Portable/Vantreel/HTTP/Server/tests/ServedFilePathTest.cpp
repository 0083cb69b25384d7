#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFilePath.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// The CPU time this thread has used: unlike the wall clock, it does not grow while a busy machine
// runs other work.
std::chrono::nanoseconds ThreadCPUTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct PathCase {
  const char* path;
  const char* charset;
  int status;
  const char* relative;  // the location below the root when resolved
};

// A web root as the relay keeps it: published trees beside databases and partial uploads.
class ServedFilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"qzmirror/sub", "qzsites", "mailbox/files/0a/1b", "Temp",
                               "mailbox/certificates", "Uploads"}) {
      fs::create_directories(scratch_.Path("root/" + std::string(folder)));
    }
    for (const char* file : {"qzmirror/a.txt", "qzmirror/sub/b.txt", "qzmirror/x.db",
                             "qzmirror/\xC3\xA9.txt", "a.txt", "Temp/_x", "mailbox/Mailboxes.db",
                             "mailbox/files/0a/1b/0123456789abcdef0123456789abcdef01234567",
                             "qzmirror/Data.DB-wal"}) {
      WriteFile(scratch_.Path("root/" + std::string(file)), "x");
    }
  }

  ServedFilePath Resolve(const char* path, const char* charset = "utf-8") {
    return ResolveServedFilePath(scratch_.Location("root"), path, charset,
                                 configuration_.PublishedFolders);
  }

  ScratchDirectory scratch_;
  HTTPServerConfiguration configuration_{"VYDRelay"};
};

TEST_F(ServedFilePathTest, ServesOnlyBelowPublishedFolders) {
  const PathCase cases[] = {
      {"/qzmirror/a.txt", "utf-8", 0, "qzmirror/a.txt"},
      {"/qzmirror//sub/./b.txt", "utf-8", 0, "qzmirror/sub/b.txt"},
      {"/mailbox/files/0a/1b/0123456789abcdef0123456789abcdef01234567", "utf-8", 0,
       "mailbox/files/0a/1b/0123456789abcdef0123456789abcdef01234567"},
      {"/qzmirror/missing", "utf-8", 0, "qzmirror/missing"},  // the open answers 404
      {"/qzmirror/%C3%A9.txt", "utf-8", 0, "qzmirror/\xC3\xA9.txt"},
      {"/qzmirror/%E9.txt", "iso-8859-1", 0, "qzmirror/\xC3\xA9.txt"},
      {"/qzmirror/%C3%A9.txt", "windows-1252", 0, "qzmirror/\xC3\xA9.txt"},
      {"/a.txt", "utf-8", 404, ""},
      {"/Temp/_x", "utf-8", 404, ""},
      {"/mailbox/Mailboxes.db", "utf-8", 404, ""},
      {"/mailbox/files", "utf-8", 404, ""},
      {"/mailbox/other.txt", "utf-8", 404, ""},
      {"/qzmirror/missing/x", "windows-1252", 404, ""},
      {"/qzmirror", "utf-8", 404, ""},
      {"/qzmirror/", "utf-8", 404, ""},
      // A file's name followed by "/" (or "/.") names a folder.
      {"/qzmirror/a.txt/", "utf-8", 404, ""},
      {"/qzmirror/a.txt/.", "utf-8", 404, ""},
      {"/qzmirror/a.txt/%2E", "windows-1252", 404, ""},
      {"/qzmirror/x.db", "utf-8", 404, ""},
      {"/qzmirror/Data.DB-wal", "utf-8", 404, ""},
      {"/qzmirror/sub/../../mailbox/Mailboxes.db", "utf-8", 400, ""},
      {"/qzmirror/%2E%2E/x", "utf-8", 400, ""},
      {"/qzmirror/a%2Fb", "utf-8", 400, ""},
      {"/qzmirror/a%5Cb", "utf-8", 400, ""},
      {"/qzmirror/%FF", "utf-8", 400, ""},
      {"/qzmirror/%00", "utf-8", 404, ""},
      {"/qzmirror/a%01b", "utf-8", 404, ""},
      {"/qzmirror/a%3Fb", "utf-8", 404, ""},
      {"/qzmirror/%FF", "no-such-charset", 400, ""},
      {"/QZMIRROR/a.txt", "utf-8", 404, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.charset);
    const ServedFilePath resolved = Resolve(c.path, c.charset);
    EXPECT_EQ(resolved.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(resolved.location, scratch_.Location("root/" + std::string(c.relative)));
    }
  }
}

// A published folder is compared by its normalised components, however it is written: plain
// names in place, other forms (empty, "." and ".." components, '\' separators) once normalised.
TEST_F(ServedFilePathTest, PublishedFoldersCountByTheirNormalisedComponents) {
  const struct {
    const char* folder;
    const char* path;
    bool served;
  } cases[] = {
      {"mailbox/files", "/mailbox/files/0a/1b", true},
      {"mailbox/files", "/mailbox/files", false},
      {"mailbox/files", "/mailbox/filesx/0a", false},
      {"mailbox/files", "/mailbox/a.txt", false},
      {"mailbox\\files", "/mailbox/files/0a", true},
      {"./mailbox//files/", "/mailbox/files/0a", true},
      {"Temp/../mailbox/files", "/mailbox/files/0a", true},
      {"Temp/../mailbox/files", "/Temp/mailbox/files/0a", false},
      {"./", "/qzmirror/a.txt", false},
      {"", "/qzmirror/a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " for " + c.path);
    const CopiedUString<UTF8> folders[] = {CopiedUString<UTF8>(c.folder)};
    const ServedFilePath resolved =
        ResolveServedFilePath(scratch_.Location("root"), c.path, "utf-8", folders);
    EXPECT_EQ(resolved.status, c.served ? 0 : 404);
  }
}

// A path of 120,000 segments below a missing one (240 KB, within the request-line limit) is
// refused without a lookup or a copy of the path per segment: its time grows with its length, so a
// path four times as long takes about four times as long, where a copy per segment would take
// sixteen. The fastest of a few runs of each, in this thread's CPU time, is compared, so that a
// busy machine's pauses (or a sanitizer's cost) weigh on neither.
TEST_F(ServedFilePathTest, ALongPathCostsTimeInProportionToItsLength) {
  const auto pathOf = [](int segments) {
    std::string path = "/qzmirror/";
    for (int i = 0; i < segments; ++i) {
      path += "a/";
    }
    return path;
  };
  const std::string shortPath = pathOf(30'000);
  const std::string longPath = pathOf(120'000);
  for (const char* charset : {"utf-8", "windows-1252"}) {
    SCOPED_TRACE(charset);
    const auto fastest = [&](const std::string& path) {
      auto best = std::chrono::nanoseconds::max();
      for (int run = 0; run < 5; ++run) {
        const auto started = ThreadCPUTime();
        EXPECT_EQ(Resolve(path.c_str(), charset).status, 404);
        best = std::min(best, ThreadCPUTime() - started);
      }
      return best;
    };
    const auto shortTime = fastest(shortPath);
    const auto longTime = fastest(longPath);
    EXPECT_LT(longTime, 8 * shortTime)
        << std::chrono::duration_cast<std::chrono::microseconds>(shortTime).count() << " us, then "
        << std::chrono::duration_cast<std::chrono::microseconds>(longTime).count() << " us";
  }
}

}  // namespace
