// URL paths of static files resolved below a server root. Never fails; whatever the path and the
// character set: the answer is a location (status 0) or 400 or 404, and a location lies strictly
// below a published folder of the root, is the root with the decoded names appended, and names no
// database file. The input is a byte choosing the character set, then the raw path.
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFilePath.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kCharsets[] = {"utf-8", "iso-8859-1", "windows-1252", "shift_jis", "x-unknown"};

const FileLocation& Root() {
  static const FileLocation root = [] {
    const std::string top = FuzzScratchDirectory() + "/root";
    std::filesystem::create_directories(top + "/qzmirror/sub");
    std::filesystem::create_directories(top + "/mailbox/files");
    WriteFuzzFile(top + "/qzmirror/a.txt", "a");
    WriteFuzzFile(top + "/qzmirror/sub/b.db", "b");
    WriteFuzzFile(top + "/mailbox/Mailboxes.db", "m");
    return FileLocation(top.c_str());
  }();
  return root;
}

bool IsDatabaseName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (const std::string_view ending : {".db", ".db-journal", ".db-wal", ".db-shm"}) {
    if (lower.size() >= ending.size() && lower.ends_with(ending)) {
      return true;
    }
  }
  return false;
}

const std::vector<CopiedUString<UTF8>> kPublished = {"qzmirror", "mailbox/files"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const char* charset = kCharsets[input.TakeByte() % std::size(kCharsets)];
  const std::string_view path = input.Rest();
  const ServedFilePath resolved = ResolveServedFilePath(
      Root(), UText<UTF8>(path.data(), path.data() + path.size()), charset, kPublished);
  if (resolved.status != 0) {
    FUZZ_CHECK(resolved.status == 400 || resolved.status == 404);
    return 0;
  }
  FUZZ_CHECK(LocationIsBelow(Root().Child(FileName("qzmirror")), resolved.location) ||
             LocationIsBelow(Root().Child(FileName("mailbox")).Child(FileName("files")),
                             resolved.location));
  FileLocation expected = Root();
  for (const FileName& name : resolved.names) {
    FUZZ_CHECK(!name.IsEmpty());
    FUZZ_CHECK(!IsDatabaseName(name.Text().View()));
    expected = expected.Child(name);
  }
  FUZZ_CHECK(expected == resolved.location);
  return 0;
}
