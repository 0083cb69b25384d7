// What a gather mirror request carries, from any client: the first line is the request URL, the
// rest its head fields ("name: value" lines). The command is one of the four the plug-in knows,
// the query reads or fails with the number parser's documented failures, and the header fields
// are copies of what was sent.
#include <string>

#include "Relay/GatherService/GatherMirror/VYDGatherMirrorPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t lineEnd = bytes.find('\n');
  const std::string url = bytes.substr(0, lineEnd);
  HTTPHeaderMap headers;
  for (std::size_t at = lineEnd; at != std::string::npos && at < bytes.size();) {
    const std::size_t start = at + 1;
    at = bytes.find('\n', start);
    const std::string line = bytes.substr(start, at == std::string::npos ? at : at - start);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos && colon > 0) {
      headers.Add(UText<UTF8>(line.substr(0, colon)), UText<UTF8>(line.substr(colon + 2)));
    }
  }

  const std::string command = GatherMirrorCommand(UText<UTF8>(url)).Text().StdString();
  FUZZ_CHECK(command == "-vydgather" || command.size() == 8 || command.size() == 12);
  FuzzExpecting<NotANumeral, NumeralTooLarge>(
      [&] { ReadGatherMirrorQuery(UText<UTF8>(url)); });
  const GatherRequestHeaders read = ReadGatherRequestHeaders(headers);
  FUZZ_CHECK(read.userAgent.Text() == headers.FindFirst("User-Agent"));
  return 0;
}
