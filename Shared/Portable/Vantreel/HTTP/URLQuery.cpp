/*
 * Splits a query into decoded pairs in the order of the text, keeping duplicates. The split works
 * on the raw bytes and each part is decoded afterwards, so an escaped "&" or "=" stays data and
 * cannot break up a pair.
 */
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"

namespace {

bool IsPairSeparator(char byte) { return byte == '&' || byte == ';'; }

}  // namespace

std::vector<URLQueryPair> ParseURLQuery(UText<UTF8> query) {
  std::vector<URLQueryPair> pairs;
  const char* nameBegin = query.begin();
  const char* equals = nullptr;  // the "=" of the pair being read, once seen
  for (const char* p = query.begin(); p != query.end(); ++p) {
    if (IsPairSeparator(*p)) {
      // Here the "=" alone decides: "=&" yields a pair of two empty texts, while a lone "=" at the
      // end of the query yields none.
      if (equals != nullptr) {
        pairs.push_back({DecodeQueryComponent(UText<UTF8>(nameBegin, equals)),
                         DecodeQueryComponent(UText<UTF8>(equals + 1, p))});
      }
      nameBegin = p + 1;
      equals = nullptr;
    } else if (*p == '=' && equals == nullptr) {
      // Later "=" bytes belong to the value: "a=b=c" gives (a, "b=c").
      equals = p;
    }
  }
  // Without "=" the rest is all name, and the value becomes the empty range at the end.
  const char* nameEnd = equals != nullptr ? equals : query.end();
  const char* valueBegin = equals != nullptr ? equals + 1 : query.end();
  if (nameEnd != nameBegin || valueBegin != query.end()) {
    pairs.push_back({DecodeQueryComponent(UText<UTF8>(nameBegin, nameEnd)),
                     DecodeQueryComponent(UText<UTF8>(valueBegin, query.end()))});
  }
  return pairs;
}

CopiedUString<UTF8> DecodeQueryComponent(UText<UTF8> text) {
  if (std::find(text.begin(), text.end(), '+') == text.end()) {
    return URLDecodeTextComplete(text);
  }
  CopiedUString<UTF8> blanks(text);
  // Plus signs go first; after decoding, a "+" that came from "%2b" could not be told from one
  // that means a blank.
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return URLDecodeTextComplete(blanks.Text());
}
