#include "Relay/GatherService/SiteGather/ApplyDiffSite.h"
#include "Relay/GatherService/SiteGather/Errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Time values count microseconds, so whole seconds are multiplied by this.
constexpr std::int64_t kSecond = kMicrosecondsPerSecond;
// An odd second and a fraction: files keep 1'457'173'230 s.
constexpr Time kListTime = 1'457'173'231 * kSecond + 600'000;

// Builds a string from byte values. Zero bytes are kept, where a plain literal turned into a
// string would end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int v : values) {
    bytes.push_back(static_cast<char>(v));
  }
  return bytes;
}

// One archive entry of kind "_" (or the given kind byte).
std::string Entry(const std::string& name, const std::string& content, char kind = '_') {
  // 31 characters, so the length byte written before it is 0x1F.
  const std::string time = "Thu, 01 Jan 2015 00:00:00 +0000";
  // The braces make a string of exactly these two characters; parentheses would read the first as
  // a repeat count. The length byte counts the closing NUL too, so a name may have at most 254
  // characters.
  std::string entry{kind, static_cast<char>(name.size() + 1)};
  entry += name + '\0';
  entry += static_cast<char>(time.size()) + time;
  const std::uint32_t size = static_cast<std::uint32_t>(content.size());
  // The content size goes out as four bytes, lowest first: "hello" gives 05 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    entry.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  return entry + content;
}

// The end mark is an entry of kind "_" (0x5F) whose name length is 0. A real entry cannot look
// like it, as its length counts the NUL and is at least 1.
const std::string kEnd = Bytes({0x5F, 0x00});

// Wraps entry bytes in the compressed form the archive reader expects. The target is set before
// Begin, and End comes before the string is returned so that the container is complete.
std::string Container(const std::string& content) {
  std::string container;
  StringReceiver receiver(container);
  CompressedFileWriter writer;
  writer.SetTarget(receiver);
  writer.Begin();
  writer.Write(content.data(), content.data() + content.size());
  writer.End();
  return container;
}

// Gives each test its own scratch folders, an empty list, an interruptor that is not meant to stop
// anything and a room without a budget. Tests of stops or of room pass their own instead.
struct ApplyDiffSiteTest : ::testing::Test {
  ScratchDirectory scratch;
  STDFileList list{true};
  Interruptor never;
  WriteRoom::Uncounted room;

  // The three base files play different parts: readme.txt is what differences are applied to,
  // same.txt can be carried over where it is listed as "xyz", and other.txt ("1234") is only ever
  // listed with other content, so it must not be copied.
  void SetUp() override {
    StartOpenSSLForTest();
    std::filesystem::create_directories(scratch.Path("old"));
    std::filesystem::create_directories(scratch.Path("new"));
    WriteFile(scratch.Path("old/readme.txt"), "abcdefgh");
    WriteFile(scratch.Path("old/same.txt"), "xyz");
    WriteFile(scratch.Path("old/other.txt"), "1234");
  }
  // A listed file whose content must be `bytes` (or whose digests are the ones given).
  void List(const std::string& name, const std::string& bytes, std::uint64_t size = 0,
            std::vector<OpenSSLHashValue> digests = {}) {
    // Without given digests the entry gets the true SHA-256 of the bytes. Passing digests lets a
    // test list a hash that does not fit the content.
    if (digests.empty()) {
      digests.push_back(HashValueFromHexAndName(UText<UTF8>(SHA256HexForTest(bytes)), "sha256"));
    }
    // A size of 0 stands for the length of the bytes, so an entry is listed as empty only when the
    // bytes are empty too.
    list.AddEntry(FileListEntry("FILE", UText<UTF8>("http://site/" + name), UText<UTF8>(name),
                                kListTime, size == 0 ? bytes.size() : size, digests, ManyVersion(),
                                ManyVersion(), ""));
  }
  void Apply(const std::string& entries, std::uint64_t limit = 0) {
    WriteFile(scratch.Path("diffsite"), Container(entries));
    ApplyDiffSite(scratch.Location("diffsite"), scratch.Location("old"), scratch.Location("new"),
                  list, limit, never, room);
  }
  // Returns the names in the new folder as a set, so the directory's order does not matter.
  // Comparing the whole set also shows that no refused or half-written file was left there.
  std::set<std::string> NewFiles() {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(scratch.Path("new"))) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
  std::string New(const std::string& name) { return ReadFile(scratch.Path("new/" + name)); }
  Time NewTime(const std::string& name) {
    return FileItem(scratch.Location("new/" + name)).LastWriteTime();
  }
};

TEST_F(ApplyDiffSiteTest, KeepsOnlyFilesThatMatchTheListAndCopiesUnchangedOnes) {
  List("readme.txt", "abcdegh");
  List("new.txt", "hello");
  List("__di", "short name");
  List("bad.txt", "good");
  List("same.txt", "xyz");
  List("other.txt", "12345");
  // The difference copies 5 bytes of "abcdefgh" ("abcde"), skips 1 ("f") and copies 2 ("gh"),
  // which gives the listed "abcdegh". Its prefix is in capitals, so case must not matter. "__di"
  // is only the start of that prefix and must be taken as an ordinary name.
  Apply(Entry("x/__DIF_readme.txt", Bytes({0x41, 0x05, 0x21, 0x01, 0x41, 0x02})) +
        Entry("y/new.txt", "hello") + Entry("__di", "short name") +
        Entry("z/extra.txt", "not listed") + Entry("bad.txt", "evil") + kEnd);

  // extra.txt is missing because it is not listed, bad.txt because "evil" is not the listed
  // "good", and other.txt because the old "1234" is not the listed "12345".
  EXPECT_EQ(NewFiles(), (std::set<std::string>{"readme.txt", "new.txt", "__di", "same.txt"}));
  EXPECT_EQ(New("readme.txt"), "abcdegh");
  EXPECT_EQ(New("new.txt"), "hello");
  EXPECT_EQ(New("same.txt"), "xyz");
  // One file was rebuilt and the other came from the old folder; both must carry the listed time,
  // cut from 1'457'173'231.6 s to the even second.
  for (const char* name : {"readme.txt", "same.txt"}) {
    EXPECT_EQ(NewTime(name), 1'457'173'230 * kSecond) << name;
  }
}

// The names the relay writes itself are never taken from a difference nor from the old folder,
// even where the list names them; an unlisted entry is never written.
TEST_F(ApplyDiffSiteTest, TheRelaysOwnFilesAreNeverReplaced) {
  WriteFile(scratch.Path("new/__sdirlist"), "the verified list");
  WriteFile(scratch.Path("old/__sdirlist"), "planted");
  WriteFile(scratch.Path("old/__fullsite"), "planted");
  List("__sdirlist", "planted");
  List("__sdirlistc", "planted");
  List("__fullsite", "planted");
  List("new.txt", "hello");
  // Each planted content matches its listed hash, and the difference inserts the 7 bytes of
  // "planted" without needing a base. Only the rule about the names can therefore keep these
  // entries out.
  Apply(Entry("x/__sdirlist", "planted") +
        Entry("x/__DIF___sdirlist", Bytes({0x11, 0x07}) + "planted") +
        Entry("x/__sdirlistc", "planted") + Entry("z/unlisted.txt", "planted") +
        Entry("y/new.txt", "hello") + kEnd);
  EXPECT_EQ(NewFiles(), (std::set<std::string>{"__sdirlist", "new.txt"}));
  EXPECT_EQ(New("__sdirlist"), "the verified list");
}

TEST_F(ApplyDiffSiteTest, AnEmptyArchiveStillCopiesUnchangedFiles) {
  List("same.txt", "xyz");
  List("other.txt", "12345");
  // The archive holds nothing but the end mark. same.txt still has to arrive from the old folder,
  // while other.txt differs from its listing and stays out.
  Apply(kEnd);
  EXPECT_EQ(NewFiles(), (std::set<std::string>{"same.txt"}));
}

// A written file is kept only by a hash of an allowed digest that matches its content.
TEST_F(ApplyDiffSiteTest, AFileIsKeptOnlyByAMatchingAllowedHash) {
  const struct {
    const char* name;
    std::string content;
    std::vector<OpenSSLHashValue> listed;
    bool kept;
  } kCases[] = {
      {"x/__dif_readme.txt", "", {}, true},  // empty content, listed as empty
      {"x/__dif_readme.txt", "",
       {HashValueFromHexAndName(UText<UTF8>(SHA256HexForTest("abc")), "sha256")}, false},
      {"y/readme.txt", "whole",
       {HashValueFromHexAndName(UText<UTF8>(std::string(32, 'a')), "md5")}, false},
      {"y/readme.txt", "whole",
       {HashValueFromHexAndName(UText<UTF8>(SHA256HexForTest("whole")), "sha256")}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.kept));
    // The folder and the list start empty for each case, so a file kept by one case cannot pass
    // for the result of the next.
    std::filesystem::remove_all(scratch.Path("new"));
    std::filesystem::create_directories(scratch.Path("new"));
    list.Clear();
    List("readme.txt", c.content, 0, c.listed);
    WriteFile(scratch.Path("diffsite"), Container(Entry(c.name, c.content) + kEnd));
    ApplyDiffSiteArchive(scratch.Location("diffsite"), scratch.Location("old"),
                         scratch.Location("new"), list, 0, never, room);
    EXPECT_EQ(NewFiles().count("readme.txt"), c.kept ? 1u : 0u);
  }
}

// A difference that rebuilds readme.txt as listed ("abcdegh"), then skips `count` bytes of the
// base with a four-byte operand: a fault of the operand's size alone.
std::string WholeReadmeThenSkip(std::uint32_t count) {
  // The commands copy 5, skip 1 and copy 2, as for "abcdegh"; 0x24 then skips by a four-byte
  // operand.
  std::string difference = Bytes({0x41, 0x05, 0x21, 0x01, 0x41, 0x02, 0x24});
  // The operand is written lowest byte first: 0x80000000 becomes 00 00 00 80.
  for (int shift = 0; shift < 32; shift += 8) {
    difference.push_back(static_cast<char>((count >> shift) & 0xFF));
  }
  return difference;
}

// A failure inside one entry loses that file only: the next entry is read where it begins.
TEST_F(ApplyDiffSiteTest, AFailedEntryLosesOnlyItsOwnFile) {
  // Most cases fail inside the difference: an insert of 5 bytes with none following must not read
  // on into the next entry, and a copy of 0x20 (32) bytes runs past the 8-byte base. In the others
  // the name is at fault: what follows the first separator is empty, still holds a separator, or
  // is "..".
  const struct {
    const char* why;
    std::string entry;
  } kCases[] = {
      {"base file missing", Entry("x/__dif_gone.txt", Bytes({0x11, 0x01, 'a'}))},
      {"difference longer than declared", Entry("x/__dif_readme.txt", Bytes({0x11, 0x05}))},
      {"operand above 2^31 - 1", Entry("x/__dif_readme.txt", WholeReadmeThenSkip(0x80000000))},
      {"copy past the base", Entry("x/__dif_readme.txt", Bytes({0x41, 0x20}))},
      {"bad command", Entry("x/__dif_readme.txt", Bytes({0x15, 0x00, 0x00}))},
      {"no name after the folder", Entry("x/", "content")},
      {"no name after the prefix", Entry("x/__dif_", "content")},
      {"a path, not a name", Entry("a/b/c.txt", "content")},
      {"a parent name", Entry("a/..", "content")},
  };
  List("new.txt", "hello");
  List("readme.txt", "abcdegh");
  // Listed with exactly the content its difference would insert, so that the missing base is the
  // only reason to refuse it.
  List("gone.txt", "a");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Apply(c.entry + Entry("y/new.txt", "hello") + kEnd);
    EXPECT_EQ(NewFiles(), (std::set<std::string>{"new.txt"}));
    EXPECT_TRUE(std::filesystem::exists(scratch.Path("old/readme.txt")));
    // Removed so that the next case has to write new.txt again after its own failed entry.
    std::filesystem::remove(scratch.Path("new/new.txt"));
  }
  // The same difference with the largest operand allowed gives the listed file.
  Apply(Entry("x/__dif_readme.txt", WholeReadmeThenSkip(0x7FFFFFFF)) + kEnd);
  EXPECT_EQ(NewFiles(), (std::set<std::string>{"readme.txt"}));
}

TEST_F(ApplyDiffSiteTest, BrokenArchivesEndTheCallKeepingEarlierFiles) {
  List("new.txt", "hello");
  List("same.txt", "xyz");
  // The second entry has kind "1", which ends the call with FormatError. new.txt was finished
  // before and stays; same.txt is listed and unchanged but is not copied, because the copy pass is
  // not reached.
  WriteFile(scratch.Path("diffsite"), Container(Entry("y/new.txt", "hello") +
                                                Entry("y/later.txt", "x", '1') + kEnd));
  EXPECT_THROW(ApplyDiffSite(scratch.Location("diffsite"), scratch.Location("old"),
                             scratch.Location("new"), list, 0, never, room),
               FormatError);
  EXPECT_EQ(NewFiles(), (std::set<std::string>{"new.txt"}));

  // The same kind of entries without the container: the first bytes are not those of a compressed
  // file.
  WriteFile(scratch.Path("diffsite"), Entry("y/new.txt", "hello") + kEnd);
  EXPECT_THROW(ApplyDiffSite(scratch.Location("diffsite"), scratch.Location("old"),
                             scratch.Location("new"), list, 0, never, room),
               FileStartingBytesNotRecognized);

  std::string timeless = Entry("y/new.txt", "hello");
  // Kind and name length take 2 bytes, "y/new.txt" with its NUL takes 10, so the time length is at
  // index 12.
  timeless[2 + 10] = '\0';  // the time length
  WriteFile(scratch.Path("diffsite"), Container(timeless));
  EXPECT_THROW(ApplyDiffSite(scratch.Location("diffsite"), scratch.Location("old"),
                             scratch.Location("new"), list, 0, never, room),
               FormatError);

  // The header takes 48 bytes (2 + 10 + 1 + 31 + 4), so a cut at 50 leaves 2 of the 5 content
  // bytes.
  WriteFile(scratch.Path("diffsite"), Container(Entry("y/cut.txt", "hello").substr(0, 50)));
  EXPECT_THROW(ApplyDiffSite(scratch.Location("diffsite"), scratch.Location("old"),
                             scratch.Location("new"), list, 0, never, room),
               NoMoreData);
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("new/cut.txt")));

  // big.txt is not listed, yet its 300'000 bytes still count against the limit of 100'000: leaving
  // an entry out does not exempt it.
  EXPECT_THROW(Apply(Entry("y/big.txt", std::string(300'000, 'b')) + kEnd, 100'000),
               UntrustedByteLimitExceeded);
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("new/big.txt")));
}

// A stop ends the call between two reads of the archive: the file being written goes, files kept
// before stay, and nothing is copied afterwards.
TEST_F(ApplyDiffSiteTest, AStopEndsTheCallBetweenTwoReads) {
  // Asks for the stop as soon as the watched file exists, which places it after new.txt was kept
  // and while big.txt is being written.
  struct StopOnceCreated : Interruptor {
    std::string file;
    void CheckForStop() override {
      if (std::filesystem::exists(file)) {
        throw StopRequest();
      }
    }
  } stop;
  stop.file = scratch.Path("new/big.txt");
  // Large enough that more of the archive is still to be read once big.txt has been created; with
  // a tiny file the stop might come too late.
  const std::string big(300'000, 'b');
  List("new.txt", "hello");
  List("big.txt", big);
  List("same.txt", "xyz");
  WriteFile(scratch.Path("diffsite"),
            Container(Entry("y/new.txt", "hello") + Entry("y/big.txt", big) + kEnd));
  EXPECT_THROW(ApplyDiffSite(scratch.Location("diffsite"), scratch.Location("old"),
                             scratch.Location("new"), list, 0, stop, room),
               StopRequest);
  EXPECT_EQ(NewFiles(), (std::set<std::string>{"new.txt"}));
}

TEST_F(ApplyDiffSiteTest, TheCopyPassNeverReplacesAWrittenFile) {
  List("same.txt", "abc");
  // The old same.txt holds "xyz", as long as the listed "abc", so a comparison by size alone would
  // take it for unchanged.
  Apply(Entry("y/same.txt", "abc") + kEnd);
  EXPECT_EQ(New("same.txt"), "abc");
}

TEST(ArchiveEntryPathTailTest, TheNameAfterTheFirstSeparator) {
  // Either slash separates, and only the first one counts. The name with a NUL is built with an
  // explicit length of 5, since the literal alone would lose the NUL that must be dropped.
  const struct {
    std::string name, tail;
  } kCases[] = {
      {"x/__DIF_readme.txt", "__DIF_readme.txt"},
      {"a\\b/c", "b/c"},
      {std::string("name\0", 5), "name"},
      {"/lead", "lead"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ArchiveEntryPathTail(UText<UTF8>(c.name)).StdString(), c.tail) << c.name;
  }
}

// The gather's refusal of room, which ends an application where other failures lose one file.
void RefuseAsTheGather() {
  throw GatherAnswerTooLarge("the volume would keep less than its free-space margin");
}

// A whole file or a difference that would take more than the volume's room ends the application
// before its block is written: nothing of the file stays, and no later entry is tried.
TEST_F(ApplyDiffSiteTest, AFileThatPassesTheRoomEndsTheApplication) {
  const std::string large(1u << 20, 'l');
  List("large.txt", large);
  List("readme.txt", "abcdefgh" + large);
  List("same.txt", "xyz");
  // Both cases need 1 MiB from a budget of 512 KiB. The difference copies the 8 base bytes and
  // then inserts by the four-byte operand 0, 0, 16, 0, which is 0x100000 or 1'048'576. same.txt
  // follows and would fit, so an empty folder shows that neither a later entry nor the copy pass
  // was tried.
  const struct {
    const char* name;
    std::string entries;
  } cases[] = {
      {"WholeFile", Entry("site/large.txt", large) + Entry("site/same.txt", "xyz") + kEnd},
      {"Difference",
       Entry("site/__dif_readme.txt", Bytes({0x41, 8, 0x14, 0, 0, 16, 0}) + large) +
           Entry("site/same.txt", "xyz") + kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch.Path("new"));
    std::filesystem::create_directories(scratch.Path("new"));
    WriteFile(scratch.Path("diffsite"), Container(c.entries));
    BudgetRoom tight(512 * 1024, RefuseAsTheGather);
    EXPECT_THROW(ApplyDiffSite(scratch.Location("diffsite"), scratch.Location("old"),
                               scratch.Location("new"), list, 0, never, tight),
                 GatherAnswerTooLarge);
    EXPECT_THAT(NewFiles(), ::testing::IsEmpty());
  }
}

// An unchanged file takes no room when it can be a hard link: the old file already has the
// listed time and the file system links. Otherwise it is copied, asking the room first; a copy the
// room refuses ends the call and leaves nothing of the file.
TEST_F(ApplyDiffSiteTest, UnchangedFilesAreLinkedWhereTheyCanBeAndCountedWhereCopied) {
  // Room is in bytes and same.txt has 3: a budget of 3 is just enough for a copy, 2 is refused,
  // and 0 is enough for a link.
  const struct {
    const char* name;
    bool listedTime;
    bool linksRefused;
    std::uint64_t room;
    bool linked;
    bool placed;
  } kCases[] = {
      {"LinkedWithoutRoom", true, false, 0, true, true},
      {"AnotherTimeIsCopied", false, false, 3, false, true},
      {"ARefusedLinkIsCopied", true, true, 3, false, true},
      {"ACopyWithoutRoomIsRefused", false, false, 2, false, false},
  };
  List("same.txt", "xyz");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder also drops the link a former case left there, so the time set on the old
    // file below belongs to that file alone.
    std::filesystem::remove_all(scratch.Path("new"));
    std::filesystem::create_directories(scratch.Path("new"));
    FileItem(scratch.Location("old/same.txt"))
        .SetLastWriteTime(c.listedTime ? TruncateToEvenSecond(kListTime) : 7 * kSecond);
    // Lives until the end of the loop's turn, so links are refused for this case only.
    std::optional<FailingLinks> noLinks;
    if (c.linksRefused) {
      noLinks.emplace(EPERM);
    }
    BudgetRoom budget(c.room, RefuseAsTheGather);
    if (c.placed) {
      CopyUnchangedFiles(scratch.Location("old"), scratch.Location("new"), list, never, budget);
      EXPECT_EQ(New("same.txt"), "xyz");
      EXPECT_EQ(NewTime("same.txt"), 1'457'173'230 * kSecond);
    } else {
      EXPECT_THROW(CopyUnchangedFiles(scratch.Location("old"), scratch.Location("new"), list,
                                      never, budget),
                   GatherAnswerTooLarge);
      EXPECT_THAT(NewFiles(), ::testing::IsEmpty());
    }
    // A copy takes its 3 bytes; a link, or a copy that was refused, takes none.
    EXPECT_EQ(budget.Taken(), c.placed && !c.linked ? 3u : 0u);
    // True only when both names lead to the same file, which tells a link from a copy with equal
    // content. It is asked only when the file was placed, as otherwise there is nothing to
    // compare.
    EXPECT_EQ(c.placed && std::filesystem::equivalent(scratch.Path("new/same.txt"),
                                                      scratch.Path("old/same.txt")),
              c.linked);
    EXPECT_EQ(ReadFile(scratch.Path("old/same.txt")), "xyz");
  }
}

// A name of the new folder may share its content with another version's file (a link left by an
// earlier difference's copy pass): writing it again replaces the name, never that content, also
// when what is written is refused.
TEST_F(ApplyDiffSiteTest, AFileLinkedToAnotherVersionIsNeverWrittenThrough) {
  List("same.txt", "abc");
  std::filesystem::create_directories(scratch.Path("older"));
  WriteFile(scratch.Path("older/same.txt"), "kept");
  // Links the other version's file into the new folder, then applies one archive over it. Making
  // the link fails if the name exists, so each call but the last must leave the folder without
  // same.txt.
  const auto applyArchive = [&](const std::string& entries, WriteRoom& writes) {
    std::filesystem::create_hard_link(scratch.Path("older/same.txt"),
                                      scratch.Path("new/same.txt"));
    WriteFile(scratch.Path("diffsite"), Container(entries + kEnd));
    ApplyDiffSiteArchive(scratch.Location("diffsite"), scratch.Location("old"),
                         scratch.Location("new"), list, 0, never, writes);
  };
  // "wrong" does not match the listed "abc": the refused content goes, and so does the linked
  // name, while the other version keeps its file.
  applyArchive(Entry("y/same.txt", "wrong"), room);
  EXPECT_EQ(ReadFile(scratch.Path("older/same.txt")), "kept");
  EXPECT_THAT(NewFiles(), ::testing::IsEmpty());

  // With no room at all the content itself would be accepted, so the refusal comes from the room,
  // and the linked content must survive that way out too.
  BudgetRoom none(0, RefuseAsTheGather);
  EXPECT_THROW(applyArchive(Entry("y/same.txt", "abc"), none), GatherAnswerTooLarge);
  EXPECT_EQ(ReadFile(scratch.Path("older/same.txt")), "kept");
  EXPECT_THAT(NewFiles(), ::testing::IsEmpty());

  applyArchive(Entry("y/same.txt", "abc"), room);
  EXPECT_EQ(New("same.txt"), "abc");
  EXPECT_EQ(ReadFile(scratch.Path("older/same.txt")), "kept");
}

}  // namespace
