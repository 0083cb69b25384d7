#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Relay/GatherService/SiteGather/CopyListedFiles.h"
#include "Relay/GatherService/SiteGather/ExtractedFileDigests.h"
#include "Relay/GatherService/SiteGather/ExtractingReceiver.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using ArchiveFiles = std::vector<std::pair<std::string, std::string>>;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

// An interruptor that the test arms from its own thread while the extraction polls it on another.
struct ArmedInterruptor : Interruptor {
  std::atomic<bool> stop{false};
  void CheckForStop() override {
    if (stop) {
      throw StopRequest();
    }
  }
};

struct ExtractingReceiverTest : ::testing::Test {
  ScratchDirectory scratch;
  std::string unpackParent = scratch.Path("unpack");
  Interruptor never;
  WriteRoom::Uncounted room;
  int archives = 0;

  void SetUp() override {
    StartOpenSSLForTest();
    fs::create_directories(unpackParent);
  }

  // The archive of the files as ArchiveWriter writes it, in a container or bare.
  std::string Archive(const ArchiveFiles& files, bool container = true) {
    const std::string path = scratch.Path("archive" + std::to_string(++archives));
    {
      const FileLocation location{UText<UTF8>(path)};
      WindowsPlatform::FileWritingPath output(
          location, WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
      ArchiveWriter writer(output, !container, false, room);
      for (const auto& [name, bytes] : files) {
        DataReceiver& content = writer.BeginFile(UText<UTF8>(name), 0, bytes.size());
        content.Write(bytes.data(), bytes.data() + bytes.size());
      }
      writer.Finish();
      output.Close();
    }
    return ReadFile(path);
  }
  // Writes the stream in blocks of `block` bytes (0: at once).
  static void Feed(ExtractingReceiver& receiver, const std::string& stream, std::size_t block) {
    const std::size_t step = block == 0 ? stream.size() : block;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const std::size_t piece = std::min(step, stream.size() - at);
      receiver.Write(stream.data() + at, stream.data() + at + piece);
    }
  }
  // The regular files below the folder, by relative path.
  static std::map<std::string, std::string> FilesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) {
        files[fs::relative(item.path(), folder).string()] = ReadFile(item.path().string());
      }
    }
    return files;
  }
  std::size_t FoldersLeft() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(unpackParent), fs::directory_iterator()));
  }
};

// However the stream is cut into writes, the folder holds what the archive holds; bytes after its
// end marker are taken and dropped.
TEST_F(ExtractingReceiverTest, AStreamInAnyBlocksExtractsAsTheArchiveHoldsIt) {
  const ArchiveFiles files = {{"a.txt", "alpha"},
                              {"sub/b.bin", RandomBytes(70'000, 1)},
                              {"empty", ""},
                              {"text.txt", std::string(50'000, 't')}};
  const std::map<std::string, std::string> expected(files.begin(), files.end());
  for (const bool container : {true, false}) {
    for (const std::size_t block : {1, 3, 4096, 0}) {
      SCOPED_TRACE(std::string(container ? "container" : "bare") + ", block " +
                   std::to_string(block));
      ExtractingReceiver receiver(FileLocation(UText<UTF8>(unpackParent)), {}, room, never);
      receiver.Begin();
      Feed(receiver, Archive(files, container) + "trailing bytes", block);
      receiver.End();
      receiver.Finish();
      EXPECT_EQ(FilesIn(receiver.Folder().Text().StdString()), expected);
    }
    EXPECT_EQ(FoldersLeft(), 0u);
  }
}

// A stream the extraction refuses fails Finish with the extraction's failure, and a Write once the
// extraction failed, so a long transfer ends early; the folder goes with the receiver.
TEST_F(ExtractingReceiverTest, ARefusedStreamFailsItsWritesAndFinish) {
  const ArchiveFiles files = {{"a.txt", "alpha"}, {"b.bin", RandomBytes(5000, 2)}};
  const std::string archive = Archive(files);
  const std::string bare = Archive(files, false);
  // Larger than the buffer and the limit together: its writes cannot all be taken.
  const std::string huge =
      Archive({{"huge.bin", RandomBytes(ExtractingReceiver::kBufferBytes + 3'000'000, 3)}}, false);
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t limit;
    std::function<void()> expectFailure;
  };
  std::optional<ExtractingReceiver> receiver;
  const auto finish = [&receiver] { receiver->Finish(); };
  const Case cases[] = {
      {"CutInsideAnEntry", bare.substr(0, bare.size() - 100), 0,
       [&] { EXPECT_THROW(finish(), NoMoreData); }},
      {"ContainerCutShort", archive.substr(0, archive.size() - 100), 0,
       [&] { EXPECT_THROW(finish(), ZlibError); }},
      {"Empty", "", 0, [&] { EXPECT_THROW(finish(), NoMoreData); }},
      {"NotAnArchive", std::string(20, 'X'), 0, [&] { EXPECT_THROW(finish(), FormatError); }},
      {"CorruptContainer", archive.substr(0, 20) + std::string(200, '\x7F'), 0,
       [&] { EXPECT_THROW(finish(), ZlibError); }},
      {"BeyondTheLimit", huge, 1'000'000,
       [&] { EXPECT_THROW(finish(), UntrustedByteLimitExceeded); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.emplace(FileLocation(UText<UTF8>(unpackParent)),
                     ArchiveExtractionChecks{.limit = c.limit}, room, never);
    receiver->Begin();
    bool writeFailed = false;
    try {
      Feed(*receiver, c.stream, 65536);
    } catch (const UntrustedByteLimitExceeded&) {
      writeFailed = true;
    }
    EXPECT_EQ(writeFailed, c.limit != 0);
    c.expectFailure();
    receiver.reset();
    EXPECT_EQ(FoldersLeft(), 0u);
  }
  // Nothing was begun: no archive came.
  ExtractingReceiver unused(FileLocation(UText<UTF8>(unpackParent)), {}, room, never);
  EXPECT_THROW(unused.Finish(), NoMoreData);
}

// A stream that must end at its archive's end refuses the first byte after it, whether it comes
// in the write that held the end marker or later; until then it waits for the stream's end.
TEST_F(ExtractingReceiverTest, AStreamThatMustEndWithItsArchiveRefusesBytesAfterIt) {
  const ArchiveFiles files = {{"a.txt", "alpha"}, {"b.bin", RandomBytes(70'000, 5)}};
  for (const bool container : {true, false}) {
    const std::string archive = Archive(files, container);
    for (const std::size_t block : {1, 4096, 0}) {
      for (const bool junk : {false, true}) {
        SCOPED_TRACE(std::string(container ? "container" : "bare") + ", block " +
                     std::to_string(block) + (junk ? ", junk" : ""));
        ExtractingReceiver receiver(FileLocation(UText<UTF8>(unpackParent)),
                                    ArchiveExtractionChecks{.endsStream = true}, room, never);
        receiver.Begin();
        bool refused = false;
        try {
          Feed(receiver, junk ? archive + "x" : archive, block);
          receiver.End();
          receiver.Finish();
        } catch (const BytesAfterArchiveEnd&) {
          refused = true;
        }
        EXPECT_EQ(refused, junk);
        if (!junk) {
          EXPECT_EQ(FilesIn(receiver.Folder().Text().StdString()),
                    (std::map<std::string, std::string>(files.begin(), files.end())));
        }
      }
    }
  }
  EXPECT_EQ(FoldersLeft(), 0u);
}

// A transfer tried again begins the stream again: what the first try unpacked goes with its
// folder, and a receiver given up in mid-stream joins its thread and leaves nothing.
TEST_F(ExtractingReceiverTest, BeginningAgainStartsOverInAFreshFolder) {
  const std::string first = Archive({{"first.txt", "one"}, {"big.bin", RandomBytes(200'000, 4)}});
  const std::string second = Archive({{"second.txt", "two"}});
  ArmedInterruptor interruptor;
  {
    ExtractingReceiver receiver(FileLocation(UText<UTF8>(unpackParent)), {}, room, interruptor);
    receiver.Begin();
    Feed(receiver, first.substr(0, first.size() / 2), 1000);
    const std::string firstFolder = receiver.Folder().Text().StdString();
    receiver.Begin();
    EXPECT_FALSE(fs::exists(firstFolder));
    Feed(receiver, second, 7);
    receiver.End();
    receiver.Finish();
    EXPECT_EQ(FilesIn(receiver.Folder().Text().StdString()),
              (std::map<std::string, std::string>{{"second.txt", "two"}}));

    receiver.Begin();
    Feed(receiver, first.substr(0, first.size() / 2), 1000);
  }
  EXPECT_EQ(FoldersLeft(), 0u);

  // The extracting thread polls the interruptor: a stop ends the extraction with StopRequest.
  interruptor.stop = true;
  ExtractingReceiver receiver(FileLocation(UText<UTF8>(unpackParent)), {}, room, interruptor);
  receiver.Begin();
  EXPECT_THROW(receiver.Finish(), StopRequest);
}

// The digests taken while a hostile archive is unpacked are those of what each file holds at its
// end: a listed name written again with other bytes is refused, one written last with the listed
// bytes is placed. Past one record per listed entry, files are checked by reading them.
TEST_F(ExtractingReceiverTest, DigestsTakenWhileUnpackingAreOfTheFilesAsTheyEnd) {
  const auto entry = [](const std::string& name, const std::string& bytes) {
    return HeaderLines({{"type", "FILE"},
                        {"url", "http://site/" + name},
                        {"name", name},
                        {"modified", kModified},
                        {"size", std::to_string(bytes.size())},
                        {"hashinfo", "sha256," + SHA256HexForTest(bytes)}});
  };
  const STDFileList list = ReadDocument(
      ListDocument({{"version", "1"}}, {entry("a.txt", "alpha"), entry("b.txt", "bravo"),
                                        entry("c.txt", "charlie"), entry("d.txt", "delta")}));
  const DigestAlgorithmList allowed = AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms();
  const std::string archive = Archive({{"a.txt", "evil!"},
                                       {"a.txt", "alpha"},
                                       {"b.txt", "bravo"},
                                       {"b.txt", "bXXXX"},
                                       {"junk1", "junk"},
                                       {"d.txt", "delta"},
                                       {"c.txt", "charlie"},
                                       {"d.txt", "evil!"}});
  ExtractedFileDigests digests(list, allowed);
  ExtractingReceiver receiver(FileLocation(UText<UTF8>(unpackParent)),
                              ArchiveExtractionChecks{.observer = &digests}, room, never);
  receiver.Begin();
  Feed(receiver, archive, 5);
  receiver.Finish();
  const FileLocation unpacked = receiver.Folder();
  const auto recorded = [&](const std::string& name) -> std::optional<std::string> {
    WindowsPlatform::FileReadingPath file(unpacked.Child(FileName(UText<UTF8>(name))));
    const OpenSSLHashValue* value = digests.Find(file.OpenedIdentity(), EVP_sha256());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value->Bytes().StdString());
  };
  const auto sha256 = [](const std::string& bytes) {
    return HashBytes(EVP_sha256(), UText<UTF8>(bytes)).Bytes().StdString();
  };
  EXPECT_EQ(recorded("a.txt"), sha256("alpha"));
  EXPECT_EQ(recorded("b.txt"), sha256("bXXXX"));
  EXPECT_EQ(recorded("junk1"), sha256("junk"));
  // The fifth file is one more than the list has entries; a file written again loses the record of
  // its first bytes before its new ones come.
  EXPECT_EQ(recorded("c.txt"), std::nullopt);
  EXPECT_EQ(recorded("d.txt"), sha256("evil!"));

  const std::string folder = scratch.Path("folder");
  fs::create_directories(folder);
  const ListedFilesCopy copy =
      CopyListedFiles(unpacked, FileLocation(UText<UTF8>(folder)), list, allowed, never, room,
                      &digests);
  EXPECT_EQ(FilesIn(folder),
            (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"c.txt", "charlie"}}));
  ASSERT_EQ(copy.refused.size(), 2u);
  EXPECT_EQ(copy.refused[0].target.Text().StdString(), folder + "/b.txt");
  EXPECT_EQ(copy.refused[0].why, ListedFileRefusal::kHashDiffers);
  EXPECT_EQ(copy.refused[1].target.Text().StdString(), folder + "/d.txt");
  EXPECT_EQ(copy.refused[1].why, ListedFileRefusal::kHashDiffers);
}

}  // namespace
