// Archive extraction into a scratch folder: whatever the archive, only files and directories are
// made, all of them inside the target folder, a selector's choice holds (FuzzArchiveChecks.h), and
// a failure is one of the documented ones. The input is a byte (the byte limit, and whether the
// rest is wrapped in a "##SC001" container before it is read, so that the entries inside
// containers are fuzzed too), a byte of checks and the archive.
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "fuzz/FuzzArchiveChecks.h"
#include "fuzz/FuzzContainer.h"
#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

// The target lies three folders below the top of the sandbox; a name that climbed out of it would
// show up as a second entry in one of them.
struct Sandbox {
  fs::path top;
  fs::path target;
};

const Sandbox& TheSandbox() {
  static const Sandbox sandbox = [] {
    const fs::path top = fs::path(FuzzScratchDirectory()) / "sandbox";
    return Sandbox{top, top / "a" / "b" / "target"};
  }();
  return sandbox;
}

void CheckNothingOutsideTheTarget(const Sandbox& sandbox) {
  for (fs::path folder = sandbox.target; folder != sandbox.top.parent_path();
       folder = folder.parent_path()) {
    std::size_t entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.parent_path())) {
      FUZZ_CHECK(entry.path() == folder);
      ++entries;
    }
    FUZZ_CHECK(entries == 1);
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sandbox.target)) {
    FUZZ_CHECK(entry.is_regular_file() || (entry.is_directory() && !entry.is_symlink()));
    FUZZ_CHECK(!entry.is_symlink());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::uint8_t checkChoice = input.TakeByte();
  const std::string archive =
      choice & 1 ? InFuzzContainer(input.Rest()) : std::string(input.Rest());
  const std::uint64_t limit = (choice >> 1) * 1024u;

  const Sandbox& sandbox = TheSandbox();
  fs::remove_all(sandbox.top);
  fs::create_directories(sandbox.target);
  const FuzzExtractionChecks checks(checkChoice, limit);
  WriteRoom::Uncounted room;
  FuzzExpecting<NoMoreData, FormatError, IllegalFileName, ZlibError, UntrustedByteLimitExceeded,
                TooManyArchiveEntries, FileIOError>([&] {
    ConstDataReader reader{UText<UTF8>(archive)};
    ExtractArchiveEntries(reader, FileLocation(sandbox.target.string()), checks.checks, room);
  });
  CheckNothingOutsideTheTarget(sandbox);
  checks.CheckFilesBelow(sandbox.target);
  return 0;
}
