#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOddSecond = "Sun, 09 Sep 2001 01:46:41 +0000";
const std::string kEndMarker("\x5F\x00", 2);

// One entry of an archive, with every field under the test's control.
struct Entry {
  std::string name{};
  std::string content{};
  bool zeroByte = true;
  bool utf8Flag = false;
  char form = '_';
  std::string time = kOddSecond;

  std::string Bytes() const {
    std::string out;
    if (utf8Flag) {
      out += '2';
    }
    out += form;
    const std::string stored = zeroByte ? name + std::string(1, '\0') : name;
    out += static_cast<char>(stored.size());
    out += stored;
    out += static_cast<char>(time.size());
    out += time;
    const std::uint64_t n = content.size();
    for (int i = 0; i < (form == '1' ? 8 : 4); ++i) {
      out += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return out + content;
  }
};

std::string Bare(std::initializer_list<Entry> entries) {
  std::string out;
  for (const Entry& e : entries) {
    out += e.Bytes();
  }
  return out + kEndMarker;
}

std::string InContainer(const std::string& stream) {
  return std::string("##SC001\0\0\0\0\0", 12) +
         FilterBuffer(stream.data(), stream.data() + stream.size());
}

std::int64_t LastWriteSeconds(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mtim.tv_sec;
}

// Every regular file below the directory and the sum of their sizes.
std::uintmax_t BytesBelow(const std::string& directory) {
  std::uintmax_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(directory)) {
    if (item.is_regular_file()) {
      total += item.file_size();
    }
  }
  return total;
}

// Each case extracts into scratch/parent/target; the parent holds nothing else before.
class ExtractArchiveTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(target_); }

  void Extract(const std::string& archive, std::uint64_t limit = 0) {
    WriteFile(scratch_.Path("archive"), archive);
    ExtractArchive(scratch_.Location("archive"), FileLocation(target_), limit, room_);
  }
  // The parent holds only the target.
  bool NothingEscaped() const {
    std::size_t entries = 0;
    for (const auto& item : fs::directory_iterator(parent_)) {
      if (item.path() != target_) {
        ADD_FAILURE() << "escaped: " << item.path();
      }
      ++entries;
    }
    return entries == 1;
  }
  void Reset() {
    fs::remove_all(parent_);
    fs::create_directories(target_);
  }

  ScratchDirectory scratch_;
  const std::string parent_ = scratch_.Path("parent");
  const std::string target_ = parent_ + "/target";
  WriteRoom::Uncounted room_;
};

TEST_F(ExtractArchiveTest, EveryEntryStaysInsideTheTarget) {
  const struct {
    const char* name;
    const char* landsAt;  // relative to the target; a trailing '/' expects a directory
  } kCases[] = {
      {"..\\..\\f", "f"}, {"a/../../../g", "g"}, {"/abs/h", "abs/h"},
      {"d\\", "d/"},      {"./x/./y", "x/y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    Extract(Bare({{.name = c.name, .content = std::string(c.name).back() == '\\' ? "" : "F"}}));
    const std::string landed = target_ + "/" + c.landsAt;
    if (landed.back() == '/') {
      EXPECT_TRUE(fs::is_directory(landed));
    } else {
      EXPECT_EQ(ReadFile(landed), "F");
    }
    EXPECT_TRUE(NothingEscaped());
  }

  for (const std::string& name :
       {std::string("x:y"), std::string("a\0b", 3), std::string("x/a|b")}) {
    SCOPED_TRACE(name);
    Reset();
    EXPECT_THROW(Extract(Bare({{.name = name, .content = "F"}})), IllegalFileName);
    EXPECT_TRUE(NothingEscaped());
    EXPECT_TRUE(fs::is_empty(target_));
  }
}

TEST_F(ExtractArchiveTest, MalformedEntriesRaiseFormatError) {
  const Entry kCases[] = {
      {.name = "dir/", .content = "x"},
      {.name = "f", .content = "x", .form = 'X'},
      {.name = "f", .content = "x", .time = ""},
  };
  for (const Entry& e : kCases) {
    SCOPED_TRACE(e.name + ", form " + e.form);
    Reset();
    EXPECT_THROW(Extract(Bare({e})), FormatError);
    EXPECT_THROW(Extract(InContainer(Bare({e}))), FormatError);
  }
}

// Cut anywhere inside an entry: the bare stream runs dry (NoMoreData); a container whose zlib
// stream is whole but whose entries are cut does too.
TEST_F(ExtractArchiveTest, AnArchiveCutInsideAnEntryRaisesNoMoreData) {
  const std::string archive = Bare({{.name = "first", .content = "0123456789"},
                                    {.name = "second", .content = RandomBytes(5'000)}});
  const std::size_t secondStart = Entry{.name = "first", .content = "0123456789"}.Bytes().size();
  for (std::size_t cut : {secondStart + 1, secondStart + 8, secondStart + 20, archive.size() - 2000,
                          archive.size() - 2}) {
    SCOPED_TRACE(cut);
    Reset();
    EXPECT_THROW(Extract(archive.substr(0, cut)), NoMoreData);
    Reset();
    EXPECT_THROW(Extract(InContainer(archive.substr(0, cut))), NoMoreData);
  }
  Reset();
  EXPECT_THROW(Extract(InContainer(archive).substr(0, 200)), ZlibError);
}

TEST_F(ExtractArchiveTest, EntryTimesAreSetToAnEvenSecondOrLeftAlone) {
  const std::int64_t before =
      Clock::System().WallMicroseconds() / kMicrosecondsPerSecond - 2;  // file times are real
  Extract(Bare({{.name = "timed", .content = "a"},
                {.name = "untimed", .content = "b", .time = "nonsense"}}));
  EXPECT_EQ(LastWriteSeconds(target_ + "/timed"), 1'000'000'000);
  EXPECT_GE(LastWriteSeconds(target_ + "/untimed"), before);
  EXPECT_EQ(ReadFile(target_ + "/untimed"), "b");
}

TEST_F(ExtractArchiveTest, NamesAndTheEmptyArchive) {
  // A name without the flag is taken from the system code page (UTF-8): an invalid byte becomes
  // U+FFFD; a flagged name is UTF-8 as it stands.
  Extract(Bare({{.name = "caf\xE9", .content = "1"},
                {.name = "\xC3\xA9t\xC3\xA9", .content = "2", .utf8Flag = true}}));
  EXPECT_EQ(ReadFile(target_ + "/caf\xEF\xBF\xBD"), "1");
  EXPECT_EQ(ReadFile(target_ + "/\xC3\xA9t\xC3\xA9"), "2");

  // "/" without its zero byte names the target itself and creates nothing, even a missing target.
  fs::remove_all(parent_);
  fs::create_directories(parent_);
  Extract(Bare({{.name = "/", .zeroByte = false}}));
  EXPECT_FALSE(fs::exists(target_));

  Reset();
  EXPECT_THROW(Extract(Bare({{.name = "", .content = "x"}})), FilePermissionError);

  // The bare empty archive is shorter than a container tag.
  EXPECT_NO_THROW(Extract(InContainer(kEndMarker)));
  EXPECT_THROW(Extract(kEndMarker), NoMoreData);
}

// 300,000 bytes of entries under a limit of 100,000: at most one read more reaches the disk, in
// both forms.
TEST_F(ExtractArchiveTest, LimitHoldsForContainersAndBareStreams) {
  std::string entries;
  for (int i = 0; i < 30; ++i) {
    entries += Entry{.name = "f" + std::to_string(i), .content = RandomBytes(10'000, i)}.Bytes();
  }
  entries += kEndMarker;
  const struct {
    const char* name;
    std::string archive;
  } kForms[] = {{"container", InContainer(entries)}, {"bare", entries}};
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    Reset();
    EXPECT_THROW(Extract(form.archive, 100'000), UntrustedByteLimitExceeded);
    EXPECT_LT(BytesBelow(target_), 100'000u + 32'768u);
    Reset();
    Extract(form.archive, 0);
    EXPECT_EQ(BytesBelow(target_), 300'000u);
    EXPECT_EQ(ReadFile(target_ + "/f29"), RandomBytes(10'000, 29));
  }
}

TEST_F(ExtractArchiveTest, WhatTheWriterWritesExtractsAsItWas) {
  fs::create_directories(scratch_.Path("tree/sub"));
  const std::string big = RandomBytes(100'000);
  WriteFile(scratch_.Path("tree/sub/\xC3\xA9.bin"), big);
  WriteFile(scratch_.Path("tree/empty"), "");
  {
    WindowsPlatform::FileWritingPath file(scratch_.Location("archive"),
                                          WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    ArchiveWriter writer(file, false, false, room_);
    const Time time = 1'000'000'001 * kMicrosecondsPerSecond;
    writer.AddItem(scratch_.Location("tree/sub"), "sub", time);
    writer.AddItem(scratch_.Location("tree/sub/\xC3\xA9.bin"), "sub/\xC3\xA9.bin", time);
    writer.AddItem(scratch_.Location("tree/empty"), "empty", time);
    writer.Finish();
    file.Close();
  }
  // The room is asked for every byte of the files made, and for nothing else.
  BudgetRoom room(big.size());
  ExtractArchive(scratch_.Location("archive"), FileLocation(target_), 0, room);
  EXPECT_EQ(room.Taken(), big.size());
  EXPECT_EQ(ReadFile(target_ + "/sub/\xC3\xA9.bin"), big);
  EXPECT_EQ(LastWriteSeconds(target_ + "/sub/\xC3\xA9.bin"), 1'000'000'000);
  EXPECT_TRUE(fs::is_regular_file(target_ + "/empty"));
  EXPECT_EQ(fs::file_size(target_ + "/empty"), 0u);
}

// Records what an extraction shows of each file: its bytes, and whether it was written whole.
struct RecordingObserver : ExtractedFileObserver, DataReceiver {
  std::vector<std::string> opened;  // "{name}:{size}" per file opened
  std::vector<std::string> written;  // "{name}={bytes}" per file written whole
  std::string bytes;
  DataReceiver* FileOpened(const WindowsPlatform::FileWritingPath& file,
                           std::uint64_t size) override {
    opened.push_back(file.Location().NameText().Text().StdString() + ":" + std::to_string(size));
    return this;
  }
  void FileWritten(const WindowsPlatform::FileWritingPath& file) override {
    written.push_back(file.Location().NameText().Text().StdString() + "=" + bytes);
  }
  void Begin() override { bytes.clear(); }
  void Write(const char* begin, const char* end) override { bytes.append(begin, end); }
  void End() override {}
};

// The observer sees every file entry, a name that comes twice included, with exactly the bytes
// the file gets; an entry cut short is opened but never reported written.
TEST_F(ExtractArchiveTest, TheObserverSeesEachFileAsItIsWritten) {
  const std::string big = RandomBytes(300'000);
  const std::string archive = Bare({{.name = "a", .content = "first"},
                                    {.name = "dir/"},
                                    {.name = "dir/big", .content = big},
                                    {.name = "a", .content = "second"}});
  for (const bool container : {false, true}) {
    SCOPED_TRACE(container);
    Reset();
    WriteFile(scratch_.Path("archive"), container ? InContainer(archive) : archive);
    WindowsPlatform::FileReadingPath file(scratch_.Location("archive"));
    FileReader reader(file, 0);
    RecordingObserver observer;
    ExtractArchiveEntries(reader, FileLocation(target_), 0, room_, &observer);
    EXPECT_EQ(observer.opened,
              (std::vector<std::string>{"a:5", "big:" + std::to_string(big.size()), "a:6"}));
    EXPECT_EQ(observer.written, (std::vector<std::string>{"a=first", "big=" + big, "a=second"}));
    EXPECT_EQ(ReadFile(target_ + "/a"), "second");
  }
  Reset();
  WriteFile(scratch_.Path("archive"), archive.substr(0, archive.size() - 3));
  WindowsPlatform::FileReadingPath cut(scratch_.Location("archive"));
  FileReader reader(cut, 0);
  RecordingObserver observer;
  EXPECT_THROW(ExtractArchiveEntries(reader, FileLocation(target_), 0, room_, &observer), NoMoreData);
  EXPECT_EQ(observer.opened.size(), 3u);
  EXPECT_EQ(observer.written.size(), 2u);
}

// Chooses the entries named (below the target) with the most bytes each gets, within a bound.
struct NamedSelector : ArchiveEntrySelector {
  std::map<std::string, std::uint64_t> chosen;
  std::uint64_t bound = kAnyNumber;
  std::string target;
  std::uint64_t StartExtraction(const FileLocation& location) override {
    target = location.Text().StdString();
    return bound;
  }
  std::uint64_t BytesToMake(const FileLocation& location, bool, std::uint64_t size) override {
    const auto found = chosen.find(location.Text().StdString().substr(target.size() + 1));
    return found == chosen.end() ? kReadPast : std::min(size, found->second);
  }
};

// The regular files and directories below the directory, by relative path, directories with a '/'.
std::vector<std::string> ItemsBelow(const std::string& directory) {
  std::vector<std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(directory)) {
    items.push_back(fs::relative(item.path(), directory).string() +
                    (item.is_directory() ? "/" : ""));
  }
  std::sort(items.begin(), items.end());
  return items;
}

// What a selector leaves out never reaches the disk, and the entries after it are read in step:
// a chosen entry gets only its granted bytes, and an unchosen directory is never made.
TEST_F(ExtractArchiveTest, OnlyChosenEntriesAreMadeEachUpToItsBytes) {
  const std::string archive = Bare({{.name = "a", .content = "alpha"},
                                    {.name = "planted", .content = RandomBytes(70'000)},
                                    {.name = "d/"},
                                    {.name = "d/b", .content = "bravo"},
                                    {.name = "big", .content = "0123456789"},
                                    {.name = "e/"},
                                    {.name = "e/f", .content = "planted too"},
                                    {.name = "z", .content = "last"}});
  for (const bool container : {false, true}) {
    SCOPED_TRACE(container ? "container" : "bare");
    Reset();
    NamedSelector selector;
    selector.chosen = {{"a", UINT64_MAX}, {"d/b", UINT64_MAX}, {"big", 3}, {"z", UINT64_MAX}};
    ArchiveExtractionChecks checks;
    checks.selector = &selector;
    const std::string stream = container ? InContainer(archive) : archive;
    ConstDataReader reader{UText<UTF8>(stream)};
    ExtractArchiveEntries(reader, FileLocation(target_), checks, room_);
    EXPECT_EQ(ItemsBelow(target_), (std::vector<std::string>{"a", "big", "d/", "d/b", "z"}));
    EXPECT_EQ(ReadFile(target_ + "/a"), "alpha");
    EXPECT_EQ(ReadFile(target_ + "/d/b"), "bravo");
    EXPECT_EQ(ReadFile(target_ + "/big"), "012");
    EXPECT_EQ(ReadFile(target_ + "/z"), "last");

    // One entry more than the bound refuses the archive before anything of that entry is made.
    Reset();
    selector.bound = 3;
    ConstDataReader again{UText<UTF8>(stream)};
    EXPECT_THROW(ExtractArchiveEntries(again, FileLocation(target_), checks, room_),
                 TooManyArchiveEntries);
    EXPECT_EQ(ItemsBelow(target_), std::vector<std::string>{"a"});
  }
}

// 100,000 unlisted empty entries beside one chosen file make that file alone, and a bound of the
// chosen count refuses the archive at the first entry past it.
TEST_F(ExtractArchiveTest, AHundredThousandUnchosenEntriesMakeNoFiles) {
  std::string entries;
  for (int i = 0; i < 100'000; ++i) {
    entries += Entry{.name = "e" + std::to_string(i)}.Bytes();
  }
  entries += Entry{.name = "listed", .content = "L"}.Bytes() + kEndMarker;
  const std::string archive = InContainer(entries);
  NamedSelector selector;
  selector.chosen = {{"listed", UINT64_MAX}};
  ArchiveExtractionChecks checks;
  checks.selector = &selector;
  ConstDataReader reader{UText<UTF8>(archive)};
  ExtractArchiveEntries(reader, FileLocation(target_), checks, room_);
  EXPECT_EQ(ItemsBelow(target_), std::vector<std::string>{"listed"});

  Reset();
  selector.bound = 1;
  ConstDataReader again{UText<UTF8>(archive)};
  EXPECT_THROW(ExtractArchiveEntries(again, FileLocation(target_), checks, room_), TooManyArchiveEntries);
  EXPECT_TRUE(fs::is_empty(target_));
}

// Gives at most `most` bytes per read, so that a container's zlib stream ends in a read of its own
// and what follows it is still in the source.
class TricklingReader : public ConstDataReader {
 public:
  TricklingReader(const std::string& bytes, std::size_t most)
      : ConstDataReader(UText<UTF8>(bytes)), most_(most) {}
  void ReadSome(MutableByteRange& range) override {
    MutableByteRange part(range.position, range.position + std::min(range.Length(), most_));
    ConstDataReader::ReadSome(part);
    range.position = part.position;
  }

 private:
  std::size_t most_;
};

// An archive that must end its stream refuses any byte after its end marker: after the bare
// marker, inside a container's content after the marker, after the container's zlib stream (in
// the read that ended it or in a later one). Without the check the same bytes are ignored.
TEST_F(ExtractArchiveTest, BytesAfterTheEndAreRefusedWhenTheArchiveMustEndTheStream) {
  const std::string bare = Bare({{.name = "a", .content = "alpha"}});
  const std::string container = InContainer(bare);
  const struct {
    const char* name;
    std::string stream;
    bool bytesAfter;
  } cases[] = {
      {"Bare", bare, false},
      {"Container", container, false},
      {"BareThenJunk", bare + "junk", true},
      {"BareThenAZeroByte", bare + std::string(1, '\0'), true},
      {"JunkInsideTheContainer", InContainer(bare + "junk"), true},
      {"ContainerThenJunk", container + "junk", true},
      {"ContainerThenMuchJunk", container + RandomBytes(100'000), true},
  };
  for (const auto& c : cases) {
    for (const std::size_t most : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(most));
      for (const bool endsStream : {false, true}) {
        Reset();
        ArchiveExtractionChecks checks;
        checks.endsStream = endsStream;
        TricklingReader reader(c.stream, most);
        if (endsStream && c.bytesAfter) {
          EXPECT_THROW(ExtractArchiveEntries(reader, FileLocation(target_), checks, room_),
                       BytesAfterArchiveEnd);
        } else {
          ExtractArchiveEntries(reader, FileLocation(target_), checks, room_);
        }
        EXPECT_EQ(ReadFile(target_ + "/a"), "alpha");
      }
    }
  }
}

}  // namespace
