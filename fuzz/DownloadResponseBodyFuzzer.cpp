// DownloadRequest replies from the parent: only the reply line's failures and the number and
// digest parsers' leave the reader, and what was read writes back into a reply that reads the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzStreams.h"

namespace {

std::vector<std::string> Lines(const std::vector<DownloadResponse>& responses) {
  std::vector<std::string> lines;
  for (const DownloadResponse& response : responses) {
    lines.push_back(FormatDownloadResponse(response).Text().StdString());
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<DownloadResponse> read;
  if (!FuzzExpecting<NotADownloadResponse, NotANumeral, NumeralTooLarge,
                     OpenSSLBadHashValueAlgorithm, InvalidHexDigit>([&] {
        ConstDataReader reader(FuzzText(bytes));
        read = ReadDownloadResponses(reader);
      })) {
    return 0;
  }
  for (const DownloadResponse& response : read) {
    FUZZ_CHECK(response.status == 0 || response.status == 1);
    FUZZ_CHECK(response.hash.has_value() || response.actionID.has_value());
  }
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadResponses(read, receiver);
  std::vector<DownloadResponse> again;
  // A digest too long for its algorithm's value is dropped on reading: such a line may not come
  // back, but nothing else may fail.
  if (FuzzExpecting<NotADownloadResponse>([&] {
        ConstDataReader reader(FuzzText(body));
        again = ReadDownloadResponses(reader);
      })) {
    FUZZ_CHECK(Lines(again) == Lines(read));
  }
  return 0;
}
