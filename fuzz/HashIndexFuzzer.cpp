// The external indexer's two index files (digests to paths, URLs to paths): the input is written
// as both and looked up. Nothing leaves the loaders; only reading a listed candidate file may fail
// with the file layer's failures; a file that does not parse as XML leaves both maps empty.
#include <sys/stat.h>

#include <string>

#include "Relay/Downloads/HashIndex/HashIndex.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/XML/ParseXMLTree.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatform.h"
#include "fuzz/FuzzSupport.h"

namespace {

class FuzzOptions : public HashIndexOptions {
 public:
  FileLocation GetHashIndexPath() override { return FileLocation(Path("hashindex.xml")); }
  FileLocation GetUrlIndexPath() override { return FileLocation(Path("urlindex.xml")); }
  FileLocation GetIndexerTriggerPath() override { return FileLocation(Path("trigger")); }
  std::uint32_t GetIndexerWaitTime() override { return 0; }
  bool HasHashIndex() override { return true; }
  bool HasUrlIndex() override { return true; }

  static std::string Path(const char* name) { return FuzzScratchDirectory() + "/" + name; }
};

void WriteIndex(const char* name, std::string_view bytes) {
  const std::string path = FuzzOptions::Path(name);
  WriteFuzzFile(path, bytes);
  ::chmod(path.c_str(), 0644);
}

bool Parses(const std::string& path) {
  try {
    ParseXMLTree(ReadTextFile(FileLocation(path), "UTF-8").Text());
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  InitializeXMLPlatform();
  InitializeOpenSSL(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  WriteIndex("hashindex.xml", bytes);
  WriteIndex("urlindex.xml", bytes);

  FuzzOptions options;
  Event stop;
  stop.Set();
  HashIndex index(options, stop);
  const OpenSSLHashValue digest = HashBytes(DigestForNID(kSHA1NID), UText<UTF8>("x"));
  FuzzExpecting<FileIOError>([&] { index.FindByHash(digest); });
  try {
    index.FindByURL("http://a/");
  } catch (...) {
    FuzzUnexpectedException();
  }
  if (!Parses(FuzzOptions::Path("hashindex.xml"))) {
    FUZZ_CHECK(index.HashEntryCountForTest() == 0);
    FUZZ_CHECK(index.URLEntryCountForTest() == 0);
  }
  return 0;
}
