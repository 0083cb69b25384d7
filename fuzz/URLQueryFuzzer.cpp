// Query texts of request URLs: the pairs of ParseURLQuery, their decoding, and the masked form of
// the URL that logs and the request log show. The masked URL keeps everything before the query
// but the password of the user information, which becomes "XXXXX", and read back it gives the same
// pairs with every secret value replaced by "XXXXX" (checked when no pair holds "%", which the
// encoder lets pass as an escape already made). The input is the URL.
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool HoldsPercent(const std::vector<URLQueryPair>& pairs) {
  for (const URLQueryPair& pair : pairs) {
    if (pair.first.Text().View().find('%') != std::string_view::npos ||
        pair.second.Text().View().find('%') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The URL from its start up to `end` as the masked form shows it: the password of the user
// information (after its first ":") replaced by "XXXXX".
std::string MaskedBefore(UText<UTF8> url, const URLInfo& info, const char* end) {
  if (info.HasUserInfo()) {
    const UText<UTF8> userInfo = info.UserInfo();
    const std::string_view user = userInfo.View();
    const std::size_t colon = user.find(':');
    if (colon != std::string_view::npos) {
      return std::string(url.begin(), userInfo.begin() + colon + 1) + "XXXXX" +
             std::string(userInfo.end(), end);
    }
  }
  return std::string(url.begin(), end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> url(reinterpret_cast<const char*>(data),
                        reinterpret_cast<const char*>(data) + size);
  const CopiedUString<UTF8> masked = MaskedRequestURL(url);
  const URLInfo original(url);
  if (!original.HasQuery()) {
    FUZZ_CHECK(masked.Text().View() == MaskedBefore(url, original, url.end()));
    return 0;
  }
  const UText<UTF8> query = original.Query();
  const std::string before = MaskedBefore(url, original, query.begin());
  FUZZ_CHECK(masked.Text().View().substr(0, before.size()) == before);

  std::vector<URLQueryPair> expected = ParseURLQuery(query);
  for (URLQueryPair& pair : expected) {
    if (IsSecretParameterName(pair.first)) {
      pair.second = UText<UTF8>("XXXXX");
    }
  }
  const URLInfo rewritten(masked.Text());
  FUZZ_CHECK(rewritten.HasQuery());
  const std::string_view maskedQuery = rewritten.Query().View();
  FUZZ_CHECK(maskedQuery.find_first_of("\r\n") == std::string_view::npos);
  if (HoldsPercent(expected)) {
    return 0;
  }
  // A last pair without name and value ("=") writes as "=", which reads back as nothing.
  if (!expected.empty() && expected.back().first.IsEmpty() && expected.back().second.IsEmpty()) {
    expected.pop_back();
  }
  FUZZ_CHECK(ParseURLQuery(rewritten.Query()) == expected);
  return 0;
}
