/*
 * Splits a semicolon-separated text into digest names and compares or extends such lists. Parsing
 * accepts unknown names as they are; only appending checks them. Comparison goes by NID, so
 * different spellings of one digest match.
 */
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"

#include <string_view>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

DigestAlgorithmList DigestAlgorithmListParser::Parse(UText<UTF8> text) {
  DigestAlgorithmList names;
  std::string_view rest = TrimWhitespace(text).View();
  while (!rest.empty()) {
    const std::size_t separator = rest.find(';');
    // Without a separator the position is npos, and substr then takes all that is left.
    std::string_view name = rest.substr(0, separator);
    while (name.ends_with(' ')) {
      name.remove_suffix(1);
    }
    names.emplace_back(UText<UTF8>(name));
    // For "sha256 ; sha1" the first name loses its blank and the rest becomes "sha1", whose own
    // pass leaves the rest empty and ends the loop.
    rest = separator == std::string_view::npos
               ? std::string_view()
               : TrimWhitespace(UText<UTF8>(rest.substr(separator + 1))).View();
  }
  return names;
}

bool SameDigestAlgorithmLists(const DigestAlgorithmList& a, const DigestAlgorithmList& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (DigestNIDFromName(a[i]) != DigestNIDFromName(b[i])) {
      return false;
    }
  }
  return true;
}

void AppendDigestAlgorithmName(DigestAlgorithmList& list, UText<UTF8> name) {
  if (!IsKnownHashAlgorithmName(name)) {
    throw InvalidHashAlgorithmName(name);
  }
  list.emplace_back(name);
}
