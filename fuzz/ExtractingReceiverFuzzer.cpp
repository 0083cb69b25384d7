// Extraction while an archive arrives: the stream, cut into blocks of a size the input chooses, is
// unpacked into a folder the receiver makes under its parent. Whatever the archive, only files and
// directories are made, all inside that folder; a failure is one of the documented ones; the
// stream ends as the whole archive read at once ends (both succeed with the same files, or both
// fail); and once the receiver is gone, nothing of it is left under the parent. Both ways take the
// same checks (FuzzArchiveChecks.h). The input is a byte (the byte limit, and whether the rest is
// wrapped in a "##SC001" container), a byte for the block size, a byte of checks and the archive.
#include <filesystem>
#include <set>
#include <string>

#include "Relay/GatherService/SiteGather/ExtractingReceiver.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "fuzz/FuzzArchiveChecks.h"
#include "fuzz/FuzzContainer.h"
#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

// Every path below `folder`, relative to it; each must be a plain file or a directory.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    FUZZ_CHECK(!entry.is_symlink());
    FUZZ_CHECK(entry.is_regular_file() || entry.is_directory());
    entries.insert(fs::relative(entry.path(), folder).string());
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::size_t block = 1 + input.TakeByte() * 37u;
  const std::uint8_t checkChoice = input.TakeByte();
  const std::string archive =
      choice & 1 ? InFuzzContainer(input.Rest()) : std::string(input.Rest());
  const std::uint64_t limit = (choice >> 1) * 1024u;

  const fs::path top = fs::path(FuzzScratchDirectory()) / "streamed";
  const fs::path whole = top / "whole";
  const fs::path parent = top / "parent";
  fs::remove_all(top);
  fs::create_directories(whole);
  fs::create_directories(parent);

  bool wholeDone = false;
  const FuzzExtractionChecks wholeChecks(checkChoice, limit);
  WriteRoom::Uncounted room;
  FuzzExpecting<NoMoreData, FormatError, IllegalFileName, ZlibError, UntrustedByteLimitExceeded,
                TooManyArchiveEntries, FileIOError>([&] {
    ConstDataReader reader{UText<UTF8>(archive)};
    ExtractArchiveEntries(reader, FileLocation(whole.string()), wholeChecks.checks, room);
    wholeDone = true;
  });
  wholeChecks.CheckFilesBelow(whole);

  bool streamDone = false;
  std::set<std::string> streamed;
  {
    Interruptor never;
    const FuzzExtractionChecks streamChecks(checkChoice, limit);
    ExtractingReceiver receiver(FileLocation(parent.string()), streamChecks.checks, room, never);
    FuzzExpecting<NoMoreData, FormatError, IllegalFileName, ZlibError, UntrustedByteLimitExceeded,
                  TooManyArchiveEntries, FileIOError>([&] {
      receiver.Begin();
      for (std::size_t at = 0; at < archive.size(); at += block) {
        const std::size_t length = std::min(block, archive.size() - at);
        receiver.Write(archive.data() + at, archive.data() + at + length);
      }
      receiver.End();
      receiver.Finish();
      streamDone = true;
    });
    const fs::path folder = receiver.Folder().Text().StdString();
    // The receiver's folder is the parent's only entry, and holds whatever was made.
    for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
      FUZZ_CHECK(entry.path() == folder);
    }
    if (fs::exists(folder)) {
      streamed = Entries(folder);
    }
  }
  FUZZ_CHECK(fs::is_empty(parent));
  FUZZ_CHECK(streamDone == wholeDone);
  if (wholeDone) {
    FUZZ_CHECK(streamed == Entries(whole));
  }
  return 0;
}
