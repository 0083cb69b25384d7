// Download target texts from children and the parent (the DownloadRequest protocol): only
// NotADownloadRequestTarget leaves the parser, with a reason (what a child is answered), a parsed
// target is of exactly one kind and formats, and a formatted text that parses again formats to
// itself.
#include <cstdint>
#include <optional>
#include <string>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "fuzz/FuzzStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<DownloadRequestTarget> target;
  try {
    target = ParseDownloadRequestTarget(FuzzText(text));
  } catch (const NotADownloadRequestTarget& refused) {
    FUZZ_CHECK(!refused.Reason().IsEmpty());
    FUZZ_CHECK(refused.Message().StdString() ==
               "Not a download request target: " + refused.Reason().StdString());
    return 0;
  } catch (...) {
    FuzzUnexpectedException();
  }
  FUZZ_CHECK(int(target->IsURLRequest()) + int(target->IsIndexed()) + int(target->IsDynamic()) ==
             1);
  const std::string formatted = FormatDownloadRequestTarget(*target).Text().StdString();
  std::optional<DownloadRequestTarget> again;
  if (FuzzExpecting<NotADownloadRequestTarget>(
          [&] { again = ParseDownloadRequestTarget(FuzzText(formatted)); })) {
    FUZZ_CHECK(FormatDownloadRequestTarget(*again).Text().StdString() == formatted);
  }
  return 0;
}
