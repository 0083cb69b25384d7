// Registration requests of clients and child relays: the first line of the input is the query, the
// next five the values of the parsed "x-tarvok-itclient-" headers. Parsing never fails on a query,
// writing the forwarded registration never fails, and the forwarded query read as a request is
// forwarded again unchanged (adapters whose zone holds a separator of their text form aside).
#include <string>
#include <string_view>

#include "Relay/ClientRegister/RegistrationKeywords.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr UText<UTF8> kHeaders[] = {kDeploymentSerialNumberHeader, kRegisterSignatureHeader,
                                    kRegisterMACListHeader, kRegisterHardwareInfoHeader,
                                    kRegisterHardwareTypeHeader};

bool ZonesRoundTrip(const RegistrationRequest& request) {
  for (const WakeOnLANAdapterInfo& adapter : request.adapters) {
    if (adapter.address.Zone().View().find_first_of("/_") != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string url =
      "/cgi-bin/qzenterprise/ClientRegister.exe?" + std::string(input.TakeUntil('\n'));
  HTTPHeaderMap headers;
  for (const UText<UTF8> name : kHeaders) {
    const std::string_view value = input.TakeUntil('\n');
    headers.Add(name, UText<UTF8>(value));
  }
  const RegistrationRequest request = ParseRegistrationRequest(url, headers);
  const CopiedUString<UTF8> forwarded = BuildForwardedRegistration(request);
  if (!ZonesRoundTrip(request)) {
    return 0;
  }
  const RegistrationRequest again = ParseRegistrationRequest(
      ConcatenateText("/cgi-bin/qzenterprise/ClientRegister.exe?", forwarded), HTTPHeaderMap());
  FUZZ_CHECK(BuildForwardedRegistration(again).Text() == forwarded.Text());
  FUZZ_CHECK(again.adapters.size() == request.adapters.size());
  return 0;
}
