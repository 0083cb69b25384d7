// The proxy texts an administrator writes into the settings: a proxy cut into server and port, a
// legacy "[user[:password]@]host[:port]" value, a list of proxy authentication methods, and the
// proxy text with credentials built from them. The input is one text.
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/ProxySetup.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool Quiet(UText<UTF8>) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A refused list logs its requirement failure; nobody needs those lines here.
  static const FoundationLog::Functions previous = FoundationLog::Install({Quiet, nullptr});
  (void)previous;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const UText<UTF8> text(bytes.data(), bytes.data() + bytes.size());

  // The port is a piece of the text after its last ":".
  const ProxyServerAndPort split = SplitProxyServerAndPort(text);
  FUZZ_CHECK(bytes.find(split.port.Text().View()) != std::string_view::npos);
  FUZZ_CHECK(split.port.Text().View().find(':') == std::string_view::npos);

  const LegacyProxyValue legacy = ParseLegacyProxyValue(text);
  FUZZ_CHECK(legacy.password.has_value() <= legacy.user.has_value());
  SplitProxyServerAndPort(legacy.host);

  FuzzExpecting<RequirementFailure>([&] { ProxyAuthenticationMethods(text); });

  // The credentials are escaped: the built text has exactly the "@" that separates them.
  const CopiedUString<UTF8> withCredentials = FormatProxyCredentialURL(text, text, "proxy:1");
  FUZZ_CHECK(withCredentials.Text().View().find('@') == withCredentials.Length() - 8);
  return 0;
}
