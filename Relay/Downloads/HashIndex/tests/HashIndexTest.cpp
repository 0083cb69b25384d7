/*
 * Checks HashIndex against real index files in a scratch directory, with test doubles for the
 * options, the clock and the log. The fixture writes two small content files; a test then writes
 * an index that names them, builds a HashIndex and looks entries up. A rewrite is noticed through
 * the file's last write time, so several tests set that time themselves. Waits for the indexer run
 * on the fake clock, and their recorded lengths show whether and how long a lookup waited.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Relay/Downloads/HashIndex/HashIndex.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatformScope.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The getters return the public fields as they stand at the call, so a test can turn a switch off
// before it builds the index.
class TestOptions : public HashIndexOptions {
 public:
  explicit TestOptions(const ScratchDirectory& scratch)
      : hashIndex(scratch.Location("hashindex.xml")),
        urlIndex(scratch.Location("urlindex.xml")),
        trigger(scratch.Location("trigger")) {}

  FileLocation GetHashIndexPath() override { return hashIndex; }
  FileLocation GetUrlIndexPath() override { return urlIndex; }
  FileLocation GetIndexerTriggerPath() override { return trigger; }
  // With 32 the doubling steps end at 32 seconds: an unanswered trigger costs 1 + 2 + 4 + 8 + 16 +
  // 32 = 63 seconds of fake time.
  std::uint32_t GetIndexerWaitTime() override { return 32; }
  bool HasHashIndex() override { return hasHashIndex; }
  bool HasUrlIndex() override { return hasURLIndex; }

  FileLocation hashIndex;
  FileLocation urlIndex;
  FileLocation trigger;
  bool hasHashIndex = true;
  bool hasURLIndex = true;
};

// Hashes the text, not a file. The fixture's files hold the same words, so the digest of "one" is
// also that of one.bin.
OpenSSLHashValue Digest(std::int32_t nid, const std::string& content) {
  return HashBytes(DigestForNID(nid), UText<UTF8>(content));
}

std::string Hex(std::int32_t nid, const std::string& content) {
  return Digest(nid, content).ToHexStdString();
}

// Moves the file's last write time by whole seconds, so that a rewrite is seen as a change.
void SetLastWrite(const std::string& path, int secondsAgo) {
  // A larger argument gives an older file. The tests use 100 and then 50, which puts the two times
  // far enough apart to differ even where a file system stores them coarsely.
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

class HashIndexTest : public ::testing::Test {
 protected:
  HashIndexTest() : options_(scratch_), installed_(clock_) {
    StartOpenSSLForTest();
    clock_.SetAdvanceOnWait(true);
    WriteFile(scratch_.Path("one.bin"), "one");
    WriteFile(scratch_.Path("two.bin"), "two");
  }

  std::string File(const std::string& name) const { return scratch_.Path(name); }
  // Turns a hit into its path text, so that a miss compares as unequal to an expected path instead
  // of an empty optional being dereferenced.
  std::optional<std::string> Found(std::optional<FileLocation> hit) const {
    if (!hit) {
      return std::nullopt;
    }
    return hit->Text().StdString();
  }
  // The trigger file is the visible sign that the indexer was asked to run; a test that plays the
  // indexer removes it.
  bool TriggerExists() const {
    return FileAttributes::Read(options_.trigger) != FileAttributes::kMissing;
  }

  XMLPlatformScope xml_;
  // The order of the members matters: options_ is built from scratch_ and installed_ from clock_,
  // so those two must stay declared before their users.
  ScratchDirectory scratch_;
  TestOptions options_;
  FakeClock clock_;
  ScopedClock installed_;
  Event stop_;
};

TEST_F(HashIndexTest, FindsByEitherDigestAndChecksTheContent) {
  // The second entry has no digest and the third is a "g" element: neither keeps the other entries
  // from being found.
  WriteFile(File("hashindex.xml"),
            "<index>"
            "<f sha1='" + Hex(kSHA1NID, "one") + "' sha256='" + Hex(kSHA256NID, "one") + "'>" +
                File("one.bin") + "</f>"
            "<f>" + File("two.bin") + "</f>"
            "<g sha256='" + Hex(kSHA256NID, "two") + "'>" + File("two.bin") + "/</g>"
            "</index>");
  HashIndex index(options_, stop_);
  EXPECT_EQ(Found(index.FindByHash(Digest(kSHA1NID, "one"))), File("one.bin"));
  EXPECT_EQ(Found(index.FindByHash(Digest(kSHA256NID, "one"))), File("one.bin"));
  // One trailing slash of the path is dropped.
  EXPECT_EQ(Found(index.FindByHash(Digest(kSHA256NID, "two"))), File("two.bin"));
  // Hits are answered from the first load, so the indexer is neither asked nor waited for.
  EXPECT_THAT(clock_.WaitLengths(), IsEmpty());
  EXPECT_FALSE(TriggerExists());
}

TEST_F(HashIndexTest, SwitchedOffNothingIsReadOrTriggered) {
  // Both index files are well formed and name an existing file, so the misses below come from the
  // switches and not from bad input.
  WriteFile(File("hashindex.xml"),
            "<i><f sha1='" + Hex(kSHA1NID, "one") + "'>" + File("one.bin") + "</f></i>");
  WriteFile(File("urlindex.xml"), "<i><f url='http://a/'>" + File("one.bin") + "</f></i>");
  options_.hasHashIndex = false;
  options_.hasURLIndex = false;
  HashIndex index(options_, stop_);
  EXPECT_EQ(index.FindByHash(Digest(kSHA1NID, "one")), std::nullopt);
  EXPECT_EQ(index.FindByHash(Digest(kSHA1NID, "missing")), std::nullopt);
  EXPECT_EQ(index.FindByURL("http://a/"), std::nullopt);
  EXPECT_FALSE(TriggerExists());
  EXPECT_THAT(clock_.WaitLengths(), IsEmpty());
}

TEST_F(HashIndexTest, AChangedFileTriggersTheIndexerAndWaitsInDoublingSteps) {
  // The entry gives the digest of "one" but the path of a file that holds "two", so the content
  // check turns the hit into a miss and the indexer is asked.
  WriteFile(File("hashindex.xml"),
            "<i><f sha1='" + Hex(kSHA1NID, "one") + "'>" + File("two.bin") + "</f></i>");
  HashIndex index(options_, stop_);
  EXPECT_EQ(index.FindByHash(Digest(kSHA1NID, "one")), std::nullopt);
  EXPECT_TRUE(TriggerExists());
  const std::int64_t second = kMicrosecondsPerSecond;
  EXPECT_THAT(clock_.WaitLengths(),
              ElementsAre(1 * second, 2 * second, 4 * second, 8 * second, 16 * second,
                          32 * second));
}

TEST_F(HashIndexTest, TheIndexerRemovingTheTriggerEndsTheWaitAndTheNewIndexIsRead) {
  WriteFile(File("hashindex.xml"), "<i/>");
  // Ages the empty index, so that the rewrite during the wait has a different last write time and
  // is read.
  SetLastWrite(File("hashindex.xml"), 100);
  // Plays the indexer during the first wait: the new index is written before the trigger goes,
  // because the lookup reads the index again once the trigger is gone.
  clock_.OnWait([&](std::size_t waits) {
    if (waits == 1) {
      WriteFile(File("hashindex.xml"),
                "<i><f sha1='" + Hex(kSHA1NID, "one") + "'>" + File("one.bin") + "</f></i>");
      std::filesystem::remove(File("trigger"));
    }
  });
  HashIndex index(options_, stop_);
  EXPECT_EQ(Found(index.FindByHash(Digest(kSHA1NID, "one"))), File("one.bin"));
  EXPECT_THAT(clock_.WaitLengths(), ElementsAre(kMicrosecondsPerSecond));
}

TEST_F(HashIndexTest, AStopRequestEndsTheWaitAtOnce) {
  WriteFile(File("hashindex.xml"), "<i/>");
  stop_.Set();
  HashIndex index(options_, stop_);
  EXPECT_EQ(index.FindByHash(Digest(kSHA1NID, "one")), std::nullopt);
  // One wait is allowed, so the test holds whether the stop is noticed before the first wait or
  // ends it.
  EXPECT_LE(clock_.WaitLengths().size(), 1u);
}

TEST_F(HashIndexTest, BadIndexFilesGiveEmptyMaps) {
  // In order: a digest that is not hexadecimal, a root element left open, an empty file, and bytes
  // that are not valid UTF-8.
  const std::vector<std::string> hashIndexes = {
      "<i><f sha1='zz'>" + File("one.bin") + "</f></i>",
      "<i><f sha1='" + Hex(kSHA1NID, "one") + "'>" + File("one.bin") + "</f>",
      "",
      "\xFF\xFE<",
  };
  for (const std::string& text : hashIndexes) {
    SCOPED_TRACE(text);
    WriteFile(File("hashindex.xml"), text);
    // A fresh index for each text, so that no map or load time carries over from the text before.
    HashIndex index(options_, stop_);
    EXPECT_EQ(index.FindByHash(Digest(kSHA1NID, "one")), std::nullopt);
  }
  // One element without "url" empties the whole URL map.
  WriteFile(File("urlindex.xml"), "<i><f url='http://a/'>" + File("one.bin") + "</f><f>" +
                                      File("two.bin") + "</f></i>");
  HashIndex index(options_, stop_);
  EXPECT_EQ(index.FindByURL("http://a/"), std::nullopt);
}

TEST_F(HashIndexTest, URLsAreFoundByEquivalence) {
  WriteFile(File("urlindex.xml"), "<i><f url='http://a/~u'>" + File("one.bin") + "</f></i>");
  HashIndex index(options_, stop_);
  // "%7e" is the escaped form of "~", so this URL and the recorded one are equivalent though their
  // bytes differ.
  EXPECT_EQ(Found(index.FindByURL("http://a/%7eu")), File("one.bin"));
  EXPECT_EQ(Found(index.FindByURL("http://a/~u")), File("one.bin"));
  EXPECT_EQ(index.FindByURL("http://a/~v"), std::nullopt);
  // Unlike a digest miss, the URL miss above does not ask the indexer to run.
  EXPECT_FALSE(TriggerExists());
}

TEST_F(HashIndexTest, ADeletedIndexEmptiesTheMapUntilTheFileChanges) {
  const std::string text = "<i><f url='http://a/'>" + File("one.bin") + "</f></i>";
  WriteFile(File("urlindex.xml"), text);
  SetLastWrite(File("urlindex.xml"), 100);
  HashIndex index(options_, stop_);
  ASSERT_TRUE(index.FindByURL("http://a/"));

  // Read back from the file rather than computed, since the exact same time must be put on the new
  // file below.
  const auto loadedTime = std::filesystem::last_write_time(File("urlindex.xml"));
  std::filesystem::remove(File("urlindex.xml"));
  EXPECT_EQ(index.FindByURL("http://a/"), std::nullopt);
  WriteFile(File("urlindex.xml"), text);
  std::filesystem::last_write_time(File("urlindex.xml"), loadedTime);
  EXPECT_EQ(index.FindByURL("http://a/"), std::nullopt);
  // The content is still the same; the different time alone brings the entry back.
  SetLastWrite(File("urlindex.xml"), 50);
  EXPECT_EQ(Found(index.FindByURL("http://a/")), File("one.bin"));
}

TEST_F(HashIndexTest, AnIndexOthersMayChangeIsIgnoredOncePerChange) {
  const std::string line = "HashIndex: ignoring index file " + File("urlindex.xml") +
                           HashIndex::kIgnoredHint;
  WriteFile(File("good.xml"), "<i><f url='http://a/'>" + File("one.bin") + "</f></i>");
  std::filesystem::copy_file(File("good.xml"), File("urlindex.xml"));
  // Sets the mode outright, so that the umask of the test run cannot decide whether the file is
  // accepted.
  ASSERT_EQ(::chmod(File("urlindex.xml").c_str(), 0644), 0);
  HashIndex index(options_, stop_);
  ASSERT_TRUE(index.FindByURL("http://a/"));

  struct Case {
    std::string name;
    // Returns void because ASSERT_EQ needs that; a failed assertion leaves the lambda, not the
    // test.
    std::function<void()> spoil;
  };
  // chmod does not alter the last write time, so the first two cases also show that a file is
  // judged again when its mode alone changed.
  const std::vector<Case> cases = {
      {"group-writable", [&] { ASSERT_EQ(::chmod(File("urlindex.xml").c_str(), 0664), 0); }},
      {"writable by others", [&] { ASSERT_EQ(::chmod(File("urlindex.xml").c_str(), 0646), 0); }},
      {"a link to a good file",
       [&] {
         std::filesystem::remove(File("urlindex.xml"));
         std::filesystem::create_symlink(File("good.xml"), File("urlindex.xml"));
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new recorder for each case, so that the line expected below is counted per change of the
    // file.
    LogRecorder log{kCriticalChannel};
    test.spoil();
    EXPECT_EQ(index.FindByURL("http://a/"), std::nullopt);
    // The second lookup meets the file in the state already reported and must add no line.
    EXPECT_EQ(index.FindByURL("http://a/"), std::nullopt);
    EXPECT_THAT(log.LinesOn(kCriticalChannel), ElementsAre(line));

    // Back to a regular file that only its owner may write: the hits return.
    std::filesystem::remove(File("urlindex.xml"));
    // The name has to be free here: copy_file without options fails on an existing target, and a
    // link left in place would lead to good.xml itself.
    std::filesystem::copy_file(File("good.xml"), File("urlindex.xml"));
    ASSERT_EQ(::chmod(File("urlindex.xml").c_str(), 0644), 0);
    EXPECT_EQ(Found(index.FindByURL("http://a/")), File("one.bin"));
  }
}

}  // namespace
