// Request URLs of the download status plug-in: only MirrorDownloadError leaves the command lookup,
// the retry parser and the retry base; a parsed action ID (0 included) reads back from the retry
// link the status page writes for it, and the escaped base can never close an attribute or open a
// tag.
#include <cstdint>
#include <string>
#include <string_view>

#include "Relay/Downloads/Status/Errors.h"
#include "Relay/Downloads/Status/MirrorRequestURL.h"
#include "fuzz/FuzzStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const UText<UTF8> url = FuzzText(input.Rest());
  const MirrorCommand command = FindMirrorCommand(url);
  FUZZ_CHECK(command <= MirrorCommand::kInvalid);
  FuzzExpecting<MirrorDownloadError>([&] {
    const std::uint32_t actionID = ParseRetryActionID(url);
    const std::string link = "/VYDMirrorRequest.exe/-retry?id=" + std::to_string(actionID);
    FUZZ_CHECK(ParseRetryActionID(UText<UTF8>(link)) == actionID);
  });
  const auto retryBase = MirrorRetryBase(url);
  const std::string_view base = retryBase.Text().View();
  FUZZ_CHECK(base.find_first_of("<>\"") == std::string_view::npos);
  return 0;
}
