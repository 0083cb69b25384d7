// The credentials of an "Authorization: Basic" header. Never fails; the user holds no ":", and the
// credentials written again as Base64 of "user:password" read back the same. The input is the
// text after "Basic ".
#include <string>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/Server/BasicAuthorization.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  const std::optional<BasicCredentials> credentials = ParseBasicAuthorization(text);
  if (!credentials.has_value()) {
    return 0;
  }
  const std::string user = credentials->user.Text().StdString();
  FUZZ_CHECK(user.find(':') == std::string::npos);
  const std::string password(credentials->password.begin(), credentials->password.end());
  const std::string plain = user + ":" + password;
  Base64Encoder encoder;
  const std::string encoded = FilterToString(UText<UTF8>(plain), encoder);
  const std::optional<BasicCredentials> again = ParseBasicAuthorization(UText<UTF8>(encoded));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->user.Text() == credentials->user.Text());
  FUZZ_CHECK(again->password == credentials->password);
  return 0;
}
