// Entry names of older per-action download folders, whose digest text becomes a file name in the
// download cache folder: only the hexadecimal and file-name failures leave the parse, and every
// location it makes is a direct child of the cache folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "Relay/Downloads/Manager/FileBasedDownloadStateImporter.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "fuzz/FuzzStreams.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::int32_t nid = input.TakeByte() % 2 == 0 ? kSHA1NID : kSHA256NID;
  const std::string_view name = input.Rest();
  const FileLocation cacheFolder("/state/downloads/sha1");
  IndexedFileMarker marker;
  const bool parsed =
      FuzzExpecting<InvalidHexDigit, IllegalFileName, IllegalFileNameReserved>([&] {
        marker = ParseIndexedFileMarker(FuzzText(name), nid, cacheFolder);
      });
  if (parsed) {
    const std::string path = marker.cachedFile.Text().StdString();
    const std::string prefix = cacheFolder.Text().StdString() + "/";
    FUZZ_CHECK(path.starts_with(prefix) && path.size() > prefix.size() &&
               path.find('/', prefix.size()) == std::string::npos);
    FUZZ_CHECK(marker.cachedFile.Parent() == cacheFolder);
    FUZZ_CHECK(marker.digest.ToHexStdString().size() == 2 * marker.digest.Length());
  }
  return 0;
}
