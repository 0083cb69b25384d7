/*
 * Collects name and value pairs into one query text and hands it to the bound builder on request.
 * Appending a parameter escapes both parts first and then goes through the raw pair append, so the
 * joining rule lives in one place. The target does not change until ApplyToURL.
 */
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"

namespace {

CopiedUString<UTF8> EncodeParameterText(UText<UTF8> text) {
  CopiedUString<UTF8> encoded = URLEncodeText(text, URLQueryParameterChars());
  // Blanks become "+" only after escaping; done earlier, the new "+" would itself be escaped to
  // "%2b" and read back as a plus sign.
  std::replace(encoded.begin(), encoded.end(), ' ', '+');
  return encoded;
}

}  // namespace

URLEncodedData::URLEncodedData(URLBuilder& target, UText<UTF8> initialQuery)
    : text_(initialQuery), target_(&target) {}

URLBuilder& URLEncodedData::ApplyToURL() {
  VYD_REQUIRE(target_ != nullptr);
  return target_->SetQuery(text_);
}

URLEncodedData& AppendURLParameter(URLEncodedData& query, UText<UTF8> name, UText<UTF8> value) {
  return AppendQueryPair(query, EncodeParameterText(name), EncodeParameterText(value));
}

URLEncodedData& AppendQueryPair(URLEncodedData& query, UText<UTF8> name, UText<UTF8> value) {
  // An initial query counts as content too: "a=1" followed by (b, 2) gives "a=1&b=2".
  if (!query.text_.IsEmpty()) {
    query.text_.AppendText("&");
  }
  query.text_.AppendText(name);
  query.text_.AppendText("=");
  query.text_.AppendText(value);
  return query;
}
