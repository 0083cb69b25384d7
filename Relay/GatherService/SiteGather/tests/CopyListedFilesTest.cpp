#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Relay/GatherService/SiteGather/CopyListedFiles.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// An entry of `name` at the URL's last segment, with the size and the sha256 of `bytes`.
std::string Entry(const std::string& name, const std::string& bytes,
                  const std::string& urlSegment = "") {
  return HeaderLines({{"type", "FILE"},
                      {"url", "http://site/" + (urlSegment.empty() ? name : urlSegment)},
                      {"name", name},
                      {"modified", kModified},
                      {"size", std::to_string(bytes.size())},
                      {"hashinfo", "sha256," + SHA256HexForTest(bytes)}});
}

struct CopyListedFilesTest : ::testing::Test {
  ScratchDirectory scratch;
  std::string unpacked = scratch.Path("unpacked");
  std::string folder = scratch.Path("folder");
  Interruptor never;
  WriteRoom::Uncounted room;

  void SetUp() override {
    StartOpenSSLForTest();
    fs::create_directories(unpacked);
    fs::create_directories(folder);
  }
  ListedFilesCopy Copy(const std::vector<std::string>& entries, Interruptor& interruptor) {
    const STDFileList list = ReadDocument(ListDocument({{"version", "1"}}, entries));
    return CopyListedFiles(FileLocation(UText<UTF8>(unpacked)), FileLocation(UText<UTF8>(folder)),
                           list, AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms(),
                           interruptor, room);
  }
  std::map<std::string, std::string> Folder() {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) {
        files[fs::relative(item.path(), folder).string()] = ReadFile(item.path().string());
      }
    }
    return files;
  }
};

// What an archive from a hostile parent may carry: only listed files enter the folder, each cut to
// its listed size and checked (a grown file whose listed bytes are wrong is refused, not cut and
// placed); the list files the relay wrote stay as they were.
TEST_F(CopyListedFilesTest, OnlyListedCheckedFilesEnterTheFolder) {
  WriteFile(unpacked + "/a.txt", "alpha");
  WriteFile(unpacked + "/grown.txt", "five!" + std::string(100000, 'x'));
  WriteFile(unpacked + "/grownwrong.txt", "wrong" + std::string(100000, 'x'));
  WriteFile(unpacked + "/short.txt", "abc");
  WriteFile(unpacked + "/wrong.txt", "wrong");
  WriteFile(unpacked + "/md5.txt", "md5");
  WriteFile(unpacked + "/evil.html", "<script>");
  fs::create_directories(unpacked + "/sub");
  WriteFile(unpacked + "/sub/evil2.txt", "planted");
  WriteFile(unpacked + "/__sdirlist", "planted list");
  WriteFile(unpacked + "/__sdirlistc", "planted list");
  WriteFile(unpacked + "/__fullsite", "planted archive");
  WriteFile(folder + "/__sdirlist", "verified list");
  WriteFile(folder + "/wrong.txt", "stale");

  LogManagerRecording log({kDebugChannel});
  const ListedFilesCopy copy =
      Copy({Entry("a.txt", "alpha"), Entry("grown.txt", "five!"), Entry("grownwrong.txt", "right"),
            Entry("short.txt", "abcd"), Entry("wrong.txt", "right"), Entry("missing.txt", "m"),
            HeaderLines({{"type", "FILE"},
                         {"url", "http://site/md5.txt"},
                         {"name", "md5.txt"},
                         {"modified", kModified},
                         {"size", "3"},
                         {"hashinfo", "md5,1bc29b36f623ba82aaf6724fd3b16718"}}),
            Entry("__sdirlist", "planted list"), Entry("x", "planted list", "..%2F__sdirlistc"),
            Entry("__fullsite", "planted archive"), Entry("dir", "alpha", "dir%2F")},
           never);

  EXPECT_EQ(Folder(),
            (std::map<std::string, std::string>{
                {"a.txt", "alpha"}, {"grown.txt", "five!"}, {"__sdirlist", "verified list"}}));
  std::vector<std::pair<std::string, ListedFileRefusal>> refused;
  for (const ListedFilesCopy::Refused& r : copy.refused) {
    refused.emplace_back(r.target.Text().StdString(), r.why);
  }
  using R = ListedFileRefusal;
  using Refusal = std::pair<std::string, ListedFileRefusal>;
  EXPECT_THAT(refused, UnorderedElementsAre(
                           Refusal{folder + "/grownwrong.txt", R::kHashDiffers},
                           Refusal{folder + "/short.txt", R::kTooShort},
                           Refusal{folder + "/wrong.txt", R::kHashDiffers},
                           Refusal{folder + "/missing.txt", R::kMissing},
                           Refusal{folder + "/md5.txt", R::kNoUsableHash},
                           Refusal{folder, R::kNoFileName}, Refusal{folder, R::kNoFileName},
                           Refusal{folder, R::kNoFileName}, Refusal{folder, R::kNoFileName}));
  EXPECT_FALSE(copy.IsComplete());
  EXPECT_EQ(copy.taken, (std::set<std::string>{"a.txt", "grown.txt"}));
  // A file of its listed size and hash was moved, not copied; one cut to its size was copied, and
  // one of the wrong bytes never left the private folder.
  EXPECT_FALSE(fs::exists(unpacked + "/a.txt"));
  EXPECT_TRUE(fs::exists(unpacked + "/grown.txt"));
  EXPECT_EQ(ReadFile(unpacked + "/wrong.txt"), "wrong");
  // A placed file carries the list's time (kModified, 2015-01-01).
  FileItem a;
  ASSERT_TRUE(a.Find(FileLocation(UText<UTF8>(folder + "/a.txt"))));
  EXPECT_EQ(a.LastWriteTime(), Time{1'420'070'400} * 1'000'000);

  LogArchiveEntriesLeftOut(FileLocation(UText<UTF8>(unpacked)), copy.taken);
  std::vector<std::string> leftOut;
  for (const std::string& message : log.Messages()) {
    if (message.starts_with("Archive entry not listed, left out: ")) {
      leftOut.push_back(message.substr(message.rfind(' ') + 1));
    }
  }
  EXPECT_THAT(leftOut,
              UnorderedElementsAre("grownwrong.txt", "short.txt", "wrong.txt", "md5.txt",
                                   "evil.html", "sub", "__sdirlist", "__sdirlistc", "__fullsite"));
}

// Two entries that land on one file: the first one placed stands, and the second is not written
// over it.
TEST_F(CopyListedFilesTest, ARepeatedTargetKeepsTheFirstPlacedFile) {
  WriteFile(unpacked + "/a.txt", "alpha");
  const ListedFilesCopy copy =
      Copy({Entry("a.txt", "alpha"), Entry("b.txt", "other", "a.txt")}, never);
  EXPECT_TRUE(copy.IsComplete());
  EXPECT_EQ(Folder(), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
}

// A stop while a large file is written ends the copy and leaves no part of that file.
TEST_F(CopyListedFilesTest, AStopLeavesNoPartialFile) {
  const std::string large(1024 * 1024, 'l');
  WriteFile(unpacked + "/large.bin", large);
  struct StopAfter : Interruptor {
    int polls = 0;
    void CheckForStop() override {
      if (++polls == 4) {
        throw StopRequest();
      }
    }
  } stopping;
  EXPECT_THROW(Copy({Entry("large.bin", large)}, stopping), StopRequest);
  EXPECT_TRUE(Folder().empty());
}

}  // namespace
