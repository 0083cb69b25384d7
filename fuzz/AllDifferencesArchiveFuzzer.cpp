// The storing of an all-differences archive's entries: any entry stream from the parent, in a
// "##SC001" container, unpacked under a limit in a scratch folder. Whatever the entries, the folder
// receives only plain files whose names are difference names of the kind the first byte picks,
// the scratch folder is gone, and a failure is one of the documented ones. The input is a byte for
// the kind, a byte whose low bit asks to replace and whose other bits bound the entries (0: any
// number), and the entries.
#include <filesystem>
#include <string>

#include "Relay/GatherService/SiteGather/DifferenceArchiveEntries.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "fuzz/FuzzContainer.h"
#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Top() {
  static const fs::path top = fs::path(FuzzScratchDirectory()) / "alldiffs";
  return top;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const DifferenceEntryNames names =
      (input.TakeByte() & 1) == 0 ? DifferenceEntryNames::kIntegral : DifferenceEntryNames::kManyVersion;
  const std::uint8_t second = input.TakeByte();
  const bool replace = (second & 1) != 0;
  const std::uint64_t maxEntries = (second >> 1) == 0 ? ArchiveEntrySelector::kAnyNumber
                                                      : static_cast<std::uint64_t>(second >> 1);
  fs::remove_all(Top());
  fs::create_directories(Top() / "folder");
  fs::create_directories(Top() / "unpack");
  {
    const std::string archive = InFuzzContainer(input.Rest());
    std::FILE* file = std::fopen((Top() / "archive").c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(archive.data(), 1, archive.size(), file) == archive.size());
    std::fclose(file);
  }
  Interruptor never;
  WriteRoom::Uncounted room;
  FuzzExpecting<NoMoreData, FormatError, IllegalFileName, ZlibError, UntrustedByteLimitExceeded,
                TooManyArchiveEntries, FileIOError>([&] {
    StoreDifferenceEntries(
        FileLocation((Top() / "archive").string()), FileLocation((Top() / "unpack").string()),
        FileLocation((Top() / "folder").string()), 1 << 20, names, maxEntries, replace, never, room);
  });
  for (const fs::directory_entry& entry : fs::directory_iterator(Top() / "folder")) {
    FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
    FUZZ_CHECK(IsDifferenceEntryName(UText<UTF8>(entry.path().filename().string()), names));
  }
  FUZZ_CHECK(fs::is_empty(Top() / "unpack"));
  return 0;
}
