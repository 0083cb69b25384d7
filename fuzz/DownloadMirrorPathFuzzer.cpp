// Request paths below the download mirror: nothing leaves the parser, each kind has exactly its
// parts, and no path that ends in "/" (a folder) names a download.
#include <cstdint>
#include <string_view>

#include "Relay/Downloads/Targets/DownloadMirrorPath.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "fuzz/FuzzStreams.h"

namespace {

// A request path is parsed against a mirror prefix, and the parts it offers are then compared with
// the kind it reports. Has turns an accessor into a yes or no: true when the part is returned,
// false when it throws NoSuchDownloadURLComponent.
template <class Part>
bool Has(Part part) {
  return FuzzExpecting<NoSuchDownloadURLComponent>(part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const bool ownPrefix = input.TakeByte() % 2 == 1;
  const std::string_view prefix = ownPrefix ? input.TakeUntil('\n') : "/qzmirror/downloads";
  const std::string_view requestPath = input.Rest();
  // Called outside FuzzExpecting, since no exception is acceptable here, whatever the prefix.
  const DownloadMirrorPath path = ParseDownloadMirrorPath(FuzzText(requestPath), FuzzText(prefix));
  FUZZ_CHECK(!requestPath.ends_with('/') || path.Kind() == DownloadMirrorPathKind::kNotADownloadPath);
  // An absent ID throws before the inner check is reached, so only an ID that is present must be
  // nonzero.
  const bool action = Has([&] { FUZZ_CHECK(path.ActionID() != 0); });
  const bool index = Has([&] { path.Index(); });
  const bool hash = Has([&] { FUZZ_CHECK(!path.Hash().IsEmpty()); });
  switch (path.Kind()) {
    case DownloadMirrorPathKind::kNotADownloadPath:
      FUZZ_CHECK(!action && !index && !hash);
      break;
    case DownloadMirrorPathKind::kActionDownloadList:
      FUZZ_CHECK(action && !index && !hash);
      break;
    case DownloadMirrorPathKind::kIndexedDownload:
      FUZZ_CHECK(action && index && !hash);
      break;
    case DownloadMirrorPathKind::kDigestDownload:
      FUZZ_CHECK(!action && !index && hash);
      break;
  }
  return 0;
}
