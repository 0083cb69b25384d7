// The diff-site reader of integral site gathers: any entry stream from the parent, wrapped in a
// "##SC001" container, applied to a fixed old folder and list. Whatever the entries, only regular
// files are made, all of them directly in the new folder and named by the list, the old folder is
// never changed, the new folder's verified "__sdirlist" is never replaced (even where the list
// names that name), and a failure is one of the documented ones.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "Relay/GatherService/SiteGather/ApplyDiffSite.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "fuzz/FuzzContainer.h"
#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

// Each run builds a small folder tree under one scratch root, writes the input there as an
// archive, lets ApplyDiffSite apply it, and then inspects the tree. Top() is the root that the
// setup, the call and the checks share, while the file list is built once and reused by later
// runs. CheckWhatWasWritten runs after a success and after an expected failure alike, so its rules
// must also hold for a new folder left half filled.
const fs::path& Top() {
  static const fs::path top = fs::path(FuzzScratchDirectory()) / "diffsite";
  return top;
}

// These must stay the same names as in MakeList, because a file in the new folder under any other
// name fails the check.
const std::set<std::string> kListed = {"readme.txt", "new.txt", "same.txt", "empty", "__sdirlist"};
constexpr char kVerifiedList[] = "the verified list";

STDFileList MakeList() {
  STDFileList list(true);
  // Against the old folder, "readme.txt" loses one byte: copying 5, skipping 1 and copying 2 turns
  // "abcdefgh" into "abcdegh". "same.txt" is unchanged, and "planted" differs from kVerifiedList
  // so that an overwritten list shows.
  const struct {
    const char* name;
    const char* content;
  } kFiles[] = {{"empty", ""},
                {"new.txt", "hello"},
                {"readme.txt", "abcdegh"},
                {"same.txt", "xyz"},
                {"__sdirlist", "planted"}};
  for (const auto& file : kFiles) {
    const std::string content = file.content;
    list.AddEntry(FileListEntry("FILE", UText<UTF8>(std::string("http://site/") + file.name),
                                UText<UTF8>(file.name), 0, content.size(),
                                {HashBytes(DigestForNID(kSHA256NID), UText<UTF8>(content))},
                                ManyVersion(), ManyVersion(), ""));
  }
  return list;
}

void WriteFileBytes(const fs::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  std::fclose(file);
}

std::string ReadFileBytes(const fs::path& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(file != nullptr);
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) != 0;) {
    bytes.append(buffer, n);
  }
  std::fclose(file);
  return bytes;
}

void CheckWhatWasWritten() {
  std::size_t entries = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(Top())) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "old" || name == "new" || name == "archive");
    ++entries;
  }
  // Names in a folder are unique and only three pass the check above, so a count of three proves
  // that each of them is still there.
  FUZZ_CHECK(entries == 3);
  for (const fs::directory_entry& entry : fs::directory_iterator(Top() / "new")) {
    // is_regular_file follows symbolic links, so a link to a regular file would pass without the
    // second test.
    FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
    FUZZ_CHECK(kListed.contains(entry.path().filename().string()));
  }
  FUZZ_CHECK(ReadFileBytes(Top() / "new" / "__sdirlist") == kVerifiedList);
  FUZZ_CHECK(ReadFileBytes(Top() / "old" / "readme.txt") == "abcdefgh");
  FUZZ_CHECK(ReadFileBytes(Top() / "old" / "same.txt") == "xyz");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  InitializeOpenSSL(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input rather than at static initialization, since MakeList hashes with
  // OpenSSL and LLVMFuzzerInitialize must have run first.
  static const STDFileList list = MakeList();
  FuzzInput input(data, size);
  // Files left by the previous input would otherwise be taken for this one's output.
  fs::remove_all(Top());
  fs::create_directories(Top() / "old");
  fs::create_directories(Top() / "new");
  WriteFileBytes(Top() / "old" / "readme.txt", "abcdefgh");
  WriteFileBytes(Top() / "old" / "same.txt", "xyz");
  // The old copy holds exactly the bytes the list gives for this name, so its size and digest
  // match the entry and cannot be the reason it is kept out of the new folder.
  WriteFileBytes(Top() / "old" / "__sdirlist", "planted");
  WriteFileBytes(Top() / "new" / "__sdirlist", kVerifiedList);
  WriteFileBytes(Top() / "archive", InFuzzContainer(input.Rest()));

  Interruptor never;
  WriteRoom::Uncounted room;
  FuzzExpecting<NoMoreData, FormatError, ZlibError, UntrustedByteLimitExceeded, ParsingFailure,
                StackFull, InvalidTime>([&] {
    ApplyDiffSite(FileLocation((Top() / "archive").string()), FileLocation((Top() / "old").string()),
                  FileLocation((Top() / "new").string()), list, 1 << 20, never, room);
  });
  CheckWhatWasWritten();
  return 0;
}
